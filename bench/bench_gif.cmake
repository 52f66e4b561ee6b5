# Peers of the GIF benchmark: giflib, and stb_image compiled into the
# benchmark itself from libstb-dev's header.
target_link_libraries(${name} PRIVATE gif)
