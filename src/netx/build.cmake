brannox_fuzz(netx_location ${CMAKE_CURRENT_LIST_DIR}/fuzz/location_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
