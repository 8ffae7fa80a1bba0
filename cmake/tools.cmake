# The offline renderer: the player's reader, synthesiser, frame renderer and
# WAV writer behind a command line, linked with the headless backend so that
# it runs without a display.
add_executable(kravik-render tools/render.cpp app/platform_headless.cpp app/platform_posix.cpp)
target_link_libraries(kravik-render PRIVATE kravik_render kravik_core kravik_png)
install(TARGETS kravik-render RUNTIME DESTINATION bin)
