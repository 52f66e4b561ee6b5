# Peers of the goals table: FreeImage, libjpeg-turbo and giflib.
find_package(JPEG REQUIRED)
target_link_libraries(${name} PRIVATE freeimage JPEG::JPEG gif)
