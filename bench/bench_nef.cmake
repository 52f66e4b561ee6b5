# Peers of the NEF benchmark: LibRaw used directly (the processing dcraw_emu
# runs) and the dcraw_emu program itself; the test file comes from the tests'
# raw-file generator, the decoding from the browse-library component.
pkg_check_modules(BENCH_LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/nef_writer.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_LIBRAW JPEG::JPEG)
target_compile_definitions(${name} PRIVATE TIV_COMPONENT_DIR="${TIV_COMPONENT_DIR}")
add_dependencies(${name} tiv_nkbrowse)
