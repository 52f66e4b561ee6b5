# Peers of the BMP benchmark: FreeImage, and stb_image compiled into the
# benchmark itself from libstb-dev's header.
target_link_libraries(${name} PRIVATE freeimage)
target_include_directories(${name} PRIVATE /usr/include)
