brannox_fuzz(manual ${CMAKE_CURRENT_LIST_DIR}/fuzz/clean_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
