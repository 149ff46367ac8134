brannox_fuzz(courier_state ${CMAKE_CURRENT_LIST_DIR}/fuzz/state_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/state_corpus)
brannox_fuzz(courier_screen ${CMAKE_CURRENT_LIST_DIR}/fuzz/screen_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/screen_corpus)
brannox_fuzz(courier_rollout ${CMAKE_CURRENT_LIST_DIR}/fuzz/rollout_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/rollout_corpus)
brannox_fuzz(courier_answer ${CMAKE_CURRENT_LIST_DIR}/fuzz/answer_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/answer_corpus)
