# One MCP tool call against the fake platform, beside a reused libcurl handle (its answer also read
# with nlohmann, used here only) and the curl command making the same request.
# The fake platform lives in brannox_testing, which exists only with BRANNOX_TESTS.
if(TARGET brannox_testing)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(mcpclient_bench ${CMAKE_CURRENT_LIST_DIR}/mcpclient_bench.cpp)
  target_link_libraries(mcpclient_bench PRIVATE brannox_core brannox_testing benchmark::benchmark
                                        nlohmann_json::nlohmann_json)
endif()
