# jsonx decode and encode against nlohmann::ordered_json on the same bytes (nlohmann is used here only).
find_package(nlohmann_json 3 REQUIRED)
add_executable(jsonx_bench ${CMAKE_CURRENT_LIST_DIR}/jsonx_bench.cpp)
target_link_libraries(jsonx_bench PRIVATE brannox_core benchmark::benchmark nlohmann_json::nlohmann_json)
