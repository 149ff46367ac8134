add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE benchmark::benchmark)
target_compile_definitions(startup_bench PRIVATE BRANNOX_BINARY="$<TARGET_FILE:brannox>")
add_dependencies(startup_bench brannox)
