brannox_fuzz(registry_record ${CMAKE_CURRENT_LIST_DIR}/fuzz/record_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
