# The fuzz target and its replay program live under src/vt/fuzz (kept out of brannox_core).
if(BRANNOX_TESTS)
  set(vt_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)

  # (a) Every seed of the corpus through the fuzz target, built with the project compiler, under ctest.
  add_executable(vt_fuzz_replay ${vt_fuzz_dir}/screen_fuzz.cpp ${vt_fuzz_dir}/replay_main.cpp)
  target_link_libraries(vt_fuzz_replay PRIVATE brannox_core)
  add_test(NAME vt_fuzz_replay COMMAND vt_fuzz_replay ${vt_fuzz_dir}/corpus)
  set_tests_properties(vt_fuzz_replay PROPERTIES TIMEOUT 120)

  # (b) The libFuzzer build, with clang, on demand only: `ninja vt_fuzz` and `ninja vt_fuzz_run`.
  find_program(BRANNOX_CLANGXX NAMES clang++ clang++-14)
  if(BRANNOX_CLANGXX)
    set(vt_fuzz_sources
        ${vt_fuzz_dir}/screen_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/screen.cpp ${CMAKE_CURRENT_LIST_DIR}/edit.cpp
        ${CMAKE_CURRENT_LIST_DIR}/parse.cpp ${CMAKE_CURRENT_LIST_DIR}/width.cpp)
    set(vt_fuzz_bin ${PROJECT_BINARY_DIR}/fuzz/vt_screen_fuzz)
    set(vt_fuzz_work ${PROJECT_BINARY_DIR}/vt_fuzz_work)
    set(BRANNOX_VT_FUZZ_SECONDS 60 CACHE STRING "How long vt_fuzz_run fuzzes Screen::Write")
    add_custom_command(
      OUTPUT ${vt_fuzz_bin}
      COMMAND ${BRANNOX_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${PROJECT_SOURCE_DIR}/src ${vt_fuzz_sources} -o ${vt_fuzz_bin}
      DEPENDS ${vt_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/screen.h ${CMAKE_CURRENT_LIST_DIR}/width.h
      COMMENT "Building the vt libFuzzer target with clang"
      VERBATIM)
    add_custom_target(vt_fuzz DEPENDS ${vt_fuzz_bin})
    # Fuzzes over a copy of the seeds, so the corpus in the source tree only changes by hand.
    add_custom_target(vt_fuzz_run
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${vt_fuzz_work}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${vt_fuzz_work}/corpus
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${vt_fuzz_dir}/corpus ${vt_fuzz_work}/corpus
      COMMAND ${vt_fuzz_bin} -max_total_time=${BRANNOX_VT_FUZZ_SECONDS} -max_len=8192
              -artifact_prefix=${vt_fuzz_work}/ ${vt_fuzz_work}/corpus
      DEPENDS vt_fuzz
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      USES_TERMINAL
      VERBATIM)
  endif()
endif()
