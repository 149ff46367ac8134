brannox_fuzz(bridge_input ${CMAKE_CURRENT_LIST_DIR}/fuzz/input_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/input_corpus)
brannox_fuzz(bridge_merge ${CMAKE_CURRENT_LIST_DIR}/fuzz/merge_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/merge_corpus)
