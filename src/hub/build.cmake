brannox_fuzz(hub ${CMAKE_CURRENT_LIST_DIR}/fuzz/frames_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
