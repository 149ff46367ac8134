brannox_fuzz(wiring ${CMAKE_CURRENT_LIST_DIR}/fuzz/markers_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
