brannox_fuzz(agentcfg ${CMAKE_CURRENT_LIST_DIR}/fuzz/load_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
brannox_fuzz(agentcfg_origin ${CMAKE_CURRENT_LIST_DIR}/fuzz/origin_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/origin_corpus)
