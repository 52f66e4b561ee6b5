# Peers of the PSD benchmark: FreeImage and stb_image (merged image only).
target_link_libraries(${name} PRIVATE freeimage stb)
target_include_directories(${name} PRIVATE /usr/include/stb)
