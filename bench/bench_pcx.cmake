# Peer of the PCX benchmark: FreeImage's PCX reader (it writes no PCX).
target_link_libraries(${name} PRIVATE freeimage)
