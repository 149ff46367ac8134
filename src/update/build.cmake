brannox_fuzz(update_manifest ${CMAKE_CURRENT_LIST_DIR}/fuzz/manifest_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/manifest_corpus)
brannox_fuzz(update_sums ${CMAKE_CURRENT_LIST_DIR}/fuzz/sums_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/sums_corpus)
brannox_fuzz(update_versions ${CMAKE_CURRENT_LIST_DIR}/fuzz/versions_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/versions_corpus)
