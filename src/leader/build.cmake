brannox_fuzz(leader ${CMAKE_CURRENT_LIST_DIR}/fuzz/control_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
