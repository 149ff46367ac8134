# as --managed through app::Main: the delay from the courier's listening line to the attach.
if(TARGET brannox_testing)
  add_executable(managed_bench ${CMAKE_CURRENT_LIST_DIR}/managed_bench.cpp)
  target_link_libraries(managed_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
