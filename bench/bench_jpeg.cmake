# FreeImage and libjpeg itself as the peers for JPEG decoding.
find_package(JPEG REQUIRED)
target_link_libraries(${name} PRIVATE freeimage JPEG::JPEG)
