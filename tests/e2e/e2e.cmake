# End-to-end tests: the real player in a private X server, driven with
# xdotool, its window captured and compared pixel by pixel, its sound
# captured through SDL's disk audio driver.
find_package(X11 REQUIRED)

add_executable(xclose ${CMAKE_SOURCE_DIR}/tests/e2e/xclose.c)
target_link_libraries(xclose PRIVATE X11::X11)

# Draws the screens the harness compares the window with.
add_executable(drawscreen ${CMAKE_SOURCE_DIR}/tests/e2e/drawscreen.cpp)
target_link_libraries(drawscreen PRIVATE kravik_platform_script kravik_core kravik_png)

# Finds an exported song inside an audio capture.
add_executable(pcmfind ${CMAKE_SOURCE_DIR}/tests/e2e/pcmfind.cpp)

set(KRAVIK_E2E_ENV
  "KRAVIK=$<TARGET_FILE:kravik>"
  "XCLOSE=$<TARGET_FILE:xclose>"
  "DRAWSCREEN=$<TARGET_FILE:drawscreen>"
  "PCMFIND=$<TARGET_FILE:pcmfind>"
  "SHARED_MIDI=${CMAKE_SOURCE_DIR}/../shared/midi")
if(TARGET kravik-render)
  list(APPEND KRAVIK_E2E_ENV "KRAVIK_RENDER=$<TARGET_FILE:kravik-render>")
endif()

file(GLOB KRAVIK_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_e2e.sh)
foreach(script ${KRAVIK_E2E_TESTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME ${name} COMMAND bash ${script})
  set_tests_properties(${name} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 600
                       ENVIRONMENT "${KRAVIK_E2E_ENV}")
endforeach()
