brannox_fuzz(doctor_handshake ${CMAKE_CURRENT_LIST_DIR}/fuzz/handshake_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)
