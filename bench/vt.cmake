# vt_bench: vt::Screen::Write against libvterm with its screen layer, on the same generated streams.
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
add_executable(vt_bench ${CMAKE_CURRENT_LIST_DIR}/vt_bench.cpp)
target_link_libraries(vt_bench PRIVATE brannox_core benchmark::benchmark PkgConfig::VTERM)
