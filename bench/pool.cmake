# A pool of 20 long-polling couriers on real tmux: its idle cost (memory, threads, CPU, wake-ups)
# and a burst of 200 messages. The fake platform lives in brannox_testing, which exists only with
# BRANNOX_TESTS.
if(TARGET brannox_testing)
  add_executable(tmux_counter ${CMAKE_CURRENT_LIST_DIR}/tmux_counter.c)
  target_link_options(tmux_counter PRIVATE -static)
  add_executable(pool_bench ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cpp)
  target_link_libraries(pool_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
  target_compile_definitions(pool_bench PRIVATE BRANNOX_TMUX_COUNTER="$<TARGET_FILE:tmux_counter>")
  add_dependencies(pool_bench tmux_counter)
endif()
