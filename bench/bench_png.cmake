# Peers of the PNG benchmark: libpng used directly, libspng, stb_image.
target_link_libraries(${name} PRIVATE PNG::PNG spng stb)
target_include_directories(${name} PRIVATE /usr/include/stb)
