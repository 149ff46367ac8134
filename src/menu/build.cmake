brannox_fuzz(menu ${CMAKE_CURRENT_LIST_DIR}/fuzz/menu_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
