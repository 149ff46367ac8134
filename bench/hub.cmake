# The push wake path beside the long-poll wake and beside pusher-js (from npm, into a scratch folder),
# against the fakes of brannox_testing.
if(TARGET brannox_testing)
  add_executable(hub_bench ${CMAKE_CURRENT_LIST_DIR}/hub_bench.cpp)
  target_link_libraries(hub_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
  # testing/child.h (the pusher-js child) names the helpers folder of the build.
  target_compile_definitions(hub_bench PRIVATE BRANNOX_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}"
                             BRANNOX_TEST_BINDIR="${PROJECT_BINARY_DIR}")
endif()
