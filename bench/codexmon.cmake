# codexmon_bench: one scan of Codex's rollout files, the typical check and the worst one.
add_executable(codexmon_bench ${CMAKE_CURRENT_LIST_DIR}/codexmon_bench.cpp)
target_link_libraries(codexmon_bench PRIVATE brannox_core benchmark::benchmark)
target_include_directories(codexmon_bench PRIVATE ${PROJECT_SOURCE_DIR})
