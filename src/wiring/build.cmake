if(NOT TARGET tomlplusplus::tomlplusplus)
  find_package(tomlplusplus REQUIRED)
endif()
# The program parses each TOML file it is about to write with toml++ before writing it. Only
# syntax.cpp sees its headers (and their settings), so no other file's flags change.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/syntax.cpp PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_COMPILE_OPTIONS>")
target_link_libraries(brannox_core INTERFACE $<LINK_ONLY:tomlplusplus::tomlplusplus>)
brannox_fuzz(wiring ${CMAKE_CURRENT_LIST_DIR}/fuzz/markers_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus)

# The tests and the fuzz target read every TOML file that wiring writes back with toml++.
function(brannox_wiring_toml)
  foreach(t wiring_test wiring_fuzz wiring_fuzz_replay)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE tomlplusplus::tomlplusplus)
    endif()
  endforeach()
endfunction()
# wiring_test is made after the package fragments are read.
cmake_language(DEFER CALL brannox_wiring_toml)
