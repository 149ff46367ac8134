brannox_fuzz(term_panes ${CMAKE_CURRENT_LIST_DIR}/fuzz/panes_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/panes_corpus)
