brannox_fuzz(jsonx ${CMAKE_CURRENT_LIST_DIR}/fuzz/decode_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
