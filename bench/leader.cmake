# leader_bench: one push socket fanned out to 20 follower processes, beside 20 processes holding a
# socket each; its child processes are the benchmark program itself.
if(TARGET brannox_testing)
  add_executable(leader_bench ${CMAKE_CURRENT_LIST_DIR}/leader_bench.cpp)
  target_link_libraries(leader_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
