# Peers of the colour-reduction benchmark: libimagequant and ImageMagick's
# quantiser through MagickCore.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MAGICKCORE REQUIRED MagickWand)
target_include_directories(${name} PRIVATE ${MAGICKCORE_INCLUDE_DIRS})
target_compile_options(${name} PRIVATE ${MAGICKCORE_CFLAGS_OTHER})
target_link_libraries(${name} PRIVATE imagequant ${MAGICKCORE_LIBRARIES})
