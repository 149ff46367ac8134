brannox_fuzz(agentcfg ${CMAKE_CURRENT_LIST_DIR}/fuzz/load_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
