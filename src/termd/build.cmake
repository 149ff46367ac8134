brannox_fuzz(termd ${CMAKE_CURRENT_LIST_DIR}/fuzz/request_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
