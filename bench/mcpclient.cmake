# One MCP tool call against the fake platform, beside the curl command making the same request.
# The fake platform lives in brannox_testing, which exists only with BRANNOX_TESTS.
if(TARGET brannox_testing)
  add_executable(mcpclient_bench ${CMAKE_CURRENT_LIST_DIR}/mcpclient_bench.cpp)
  target_link_libraries(mcpclient_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
