brannox_fuzz(courierlog ${CMAKE_CURRENT_LIST_DIR}/fuzz/courierlog_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
