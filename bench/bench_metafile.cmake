# Peers of the metafile benchmark: librsvg (on cairo) for the SVG, libwmf's
# gd device for the WMF.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
execute_process(COMMAND libwmf-config --cflags OUTPUT_VARIABLE BENCH_WMF_CFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND libwmf-config --libs OUTPUT_VARIABLE BENCH_WMF_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT BENCH_WMF_LIBS)
  message(FATAL_ERROR "libwmf-config is missing: install libwmf-dev")
endif()
separate_arguments(BENCH_WMF_CFLAGS)
separate_arguments(BENCH_WMF_LIBS)
target_compile_options(${name} PRIVATE ${BENCH_WMF_CFLAGS})
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_RSVG ${BENCH_WMF_LIBS})
