# Peers of the PCX benchmark: FreeImage's PCX reader (it writes no PCX) and
# ImageMagick's reader and writer through MagickCore.
target_link_libraries(${name} PRIVATE freeimage)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MAGICKWAND REQUIRED MagickWand)
target_include_directories(${name} PRIVATE ${MAGICKWAND_INCLUDE_DIRS})
target_compile_options(${name} PRIVATE ${MAGICKWAND_CFLAGS_OTHER})
target_link_libraries(${name} PRIVATE ${MAGICKWAND_LIBRARIES})
