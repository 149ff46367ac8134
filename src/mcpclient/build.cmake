brannox_fuzz(mcpclient ${CMAKE_CURRENT_LIST_DIR}/fuzz/answer_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
