# Peers of the Targa benchmark: FreeImage's reader and writer, and stb_image
# and stb_image_write compiled into the benchmark from libstb-dev's headers.
target_link_libraries(${name} PRIVATE freeimage)
target_include_directories(${name} PRIVATE /usr/include)
