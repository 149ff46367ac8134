brannox_fuzz(mediatool_arguments ${CMAKE_CURRENT_LIST_DIR}/fuzz/arguments_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
