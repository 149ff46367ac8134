# The release download beside curl, and the doctor's report on a project of 10 agents.
if(TARGET brannox_testing)
  add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
  target_link_libraries(update_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
  target_include_directories(update_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
