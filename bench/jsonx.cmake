# jsonx decode and encode against nlohmann::ordered_json, and its checking modes against simdjson's
# validating parse, on the same bytes (both peers are used here only).
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
add_executable(jsonx_bench ${CMAKE_CURRENT_LIST_DIR}/jsonx_bench.cpp)
target_link_libraries(jsonx_bench PRIVATE brannox_core benchmark::benchmark nlohmann_json::nlohmann_json
                      simdjson::simdjson)
