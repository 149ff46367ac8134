# The MCP stdio bridge (`brannox mcp`) beside a minimal Node.js stdio→HTTP forwarder and the same
# forwarder in C over libcurl (the start-up floor of any libcurl client), all against
# the fake platform on loopback; and the bridge's memory and threads under hostile loads.
if(TARGET brannox_testing AND TARGET brannox)
  add_executable(curl_forwarder ${CMAKE_CURRENT_LIST_DIR}/curl_forwarder.c)
  target_link_libraries(curl_forwarder PRIVATE PkgConfig::CURL)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
  target_compile_definitions(bridge_bench PRIVATE BRANNOX_BINARY="$<TARGET_FILE:brannox>"
                             BRANNOX_FORWARDER="${CMAKE_CURRENT_LIST_DIR}/mcp_forwarder.mjs"
                             BRANNOX_CURL_FORWARDER="$<TARGET_FILE:curl_forwarder>")
  add_dependencies(bridge_bench brannox curl_forwarder)
endif()
