# The courier's delivery path on a real tmux pane, beside a bare send-keys loop.
# The fake platform lives in brannox_testing, which exists only with BRANNOX_TESTS.
if(TARGET brannox_testing)
  add_executable(cycle_bench ${CMAKE_CURRENT_LIST_DIR}/cycle_bench.cpp)
  target_link_libraries(cycle_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
