# The pool's start as a person waits for it, through app::Main in-process: the menu's first render
# of a 20-agent project (also with an origin that never answers) and `run --all` until every
# courier holds its poll. Needs the fake platform of brannox_testing.
if(TARGET brannox_testing)
  add_executable(menu_bench ${CMAKE_CURRENT_LIST_DIR}/menu_bench.cpp)
  target_link_libraries(menu_bench PRIVATE brannox_core brannox_testing benchmark::benchmark)
endif()
