brannox_fuzz(wake ${CMAKE_CURRENT_LIST_DIR}/fuzz/receiver_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
