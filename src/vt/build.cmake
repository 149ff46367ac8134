brannox_fuzz(vt ${CMAKE_CURRENT_LIST_DIR}/fuzz/screen_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
