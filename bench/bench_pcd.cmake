# Peer of the Photo CD benchmark: ImageMagick's reader through MagickCore;
# our side loads the access-library component from the build's component
# folder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MAGICKWAND REQUIRED MagickWand)
target_include_directories(${name} PRIVATE ${MAGICKWAND_INCLUDE_DIRS})
target_compile_options(${name} PRIVATE ${MAGICKWAND_CFLAGS_OTHER})
target_link_libraries(${name} PRIVATE ${MAGICKWAND_LIBRARIES})
target_compile_definitions(${name} PRIVATE TIV_COMPONENT_DIR="${TIV_COMPONENT_DIR}")
add_dependencies(${name} tiv_components)
