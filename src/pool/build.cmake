brannox_fuzz(pool ${CMAKE_CURRENT_LIST_DIR}/fuzz/inputs_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
