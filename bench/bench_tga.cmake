# Peer of the Targa benchmark: FreeImage's Targa reader and writer.
target_link_libraries(${name} PRIVATE freeimage)
