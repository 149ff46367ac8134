# termd_bench: the terminal daemon's attached output stream against a tmux pane with a client.
add_executable(termd_bench ${CMAKE_CURRENT_LIST_DIR}/termd_bench.cpp)
target_link_libraries(termd_bench PRIVATE brannox_core benchmark::benchmark)
target_include_directories(termd_bench PRIVATE ${PROJECT_SOURCE_DIR})
