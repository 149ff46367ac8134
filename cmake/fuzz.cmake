# brannox_fuzz(<name> <target.cpp> <corpus folder>)
#
# Every parser of outside input has a libFuzzer target, LLVMFuzzerTestOneInput in <target.cpp>:
# - in the test build it is linked with a replay driver and ctest runs every seed of the corpus
#   through it (test <name>_fuzz_replay);
# - in a clang build with BRANNOX_FUZZ=ON (scripts/fuzz.sh) it is the real fuzzer <name>_fuzz,
#   and `ninja <name>_fuzz_run` fuzzes a copy of the corpus for BRANNOX_FUZZ_SECONDS.
set(BRANNOX_FUZZ_SECONDS 60 CACHE STRING "How long each <name>_fuzz_run target fuzzes")

function(brannox_fuzz name target_source corpus)
  if(BRANNOX_FUZZ)
    add_executable(${name}_fuzz ${target_source})
    target_link_libraries(${name}_fuzz PRIVATE brannox_core)
    target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    set(work ${PROJECT_BINARY_DIR}/fuzz_work/${name})
    # Fuzzes over a copy of the seeds, so the corpus in the source tree only changes by hand.
    add_custom_target(${name}_fuzz_run
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}/corpus
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${corpus} ${work}/corpus
      COMMAND $<TARGET_FILE:${name}_fuzz> -max_total_time=${BRANNOX_FUZZ_SECONDS} -max_len=65536
              -rss_limit_mb=2048 -artifact_prefix=${work}/ ${work}/corpus
      DEPENDS ${name}_fuzz
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      USES_TERMINAL
      VERBATIM)
  elseif(BRANNOX_TESTS)
    # One replay driver object for every target, compiled once.
    if(NOT TARGET brannox_fuzz_replay_main)
      add_library(brannox_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    endif()
    add_executable(${name}_fuzz_replay ${target_source})
    target_link_libraries(${name}_fuzz_replay PRIVATE brannox_fuzz_replay_main brannox_core)
    target_include_directories(${name}_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
    add_test(NAME ${name}_fuzz_replay COMMAND ${name}_fuzz_replay ${corpus})
    set_tests_properties(${name}_fuzz_replay PROPERTIES TIMEOUT 120)
  endif()
endfunction()
