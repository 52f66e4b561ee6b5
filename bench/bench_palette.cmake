# Peers of the palette benchmark: libimagequant (OpenMP, held to one thread)
# and ImageMagick's quantiser through MagickCore; the photograph in bench/data.
find_package(PkgConfig REQUIRED)
find_package(OpenMP REQUIRED)
pkg_check_modules(MAGICKCORE_P REQUIRED MagickWand)
target_include_directories(${name} PRIVATE ${MAGICKCORE_P_INCLUDE_DIRS})
target_compile_options(${name} PRIVATE ${MAGICKCORE_P_CFLAGS_OTHER})
target_link_libraries(${name} PRIVATE imagequant ${MAGICKCORE_P_LIBRARIES} OpenMP::OpenMP_CXX)
target_compile_definitions(${name} PRIVATE TIV_BENCH_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
