brannox_fuzz(savetool_names ${CMAKE_CURRENT_LIST_DIR}/fuzz/names_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/names_corpus)
brannox_fuzz(savetool_arguments ${CMAKE_CURRENT_LIST_DIR}/fuzz/arguments_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/arguments_corpus)
brannox_fuzz(savetool_record ${CMAKE_CURRENT_LIST_DIR}/fuzz/record_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/record_corpus)
