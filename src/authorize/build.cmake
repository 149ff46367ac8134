brannox_fuzz(authorize ${CMAKE_CURRENT_LIST_DIR}/fuzz/answers_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)

# The tests read back the TOML that the install completion has wiring write.
function(brannox_authorize_toml)
  if(TARGET authorize_test)
    target_link_libraries(authorize_test PRIVATE tomlplusplus::tomlplusplus)
  endif()
endfunction()
cmake_language(DEFER CALL brannox_authorize_toml)
