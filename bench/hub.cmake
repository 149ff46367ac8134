# The push wake path beside the long-poll wake, both against the fakes of brannox_testing.
if(TARGET brannox_testing)
  add_executable(hub_bench ${CMAKE_CURRENT_LIST_DIR}/hub_bench.cpp)
  target_link_libraries(hub_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
