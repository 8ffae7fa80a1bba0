# The built-in font table is generated at build time from two bitmap fonts
# of the build machine (Debian packages xfonts-terminus and xfonts-base) by
# tools/fontgen.cpp; the repository holds the generator, not the glyphs.

find_package(ZLIB REQUIRED)

set(KRAVIK_FONT_DIR /usr/share/fonts/X11/misc)
set(KRAVIK_FONT_TERMINUS ${KRAVIK_FONT_DIR}/ter-u12n_unicode.pcf.gz CACHE FILEPATH
    "Terminus 12 px Unicode font (package xfonts-terminus)")
set(KRAVIK_FONT_FIXED ${KRAVIK_FONT_DIR}/6x13.pcf.gz CACHE FILEPATH
    "misc-fixed 6x13 Unicode font (package xfonts-base)")

foreach(fontfile ${KRAVIK_FONT_TERMINUS} ${KRAVIK_FONT_FIXED})
  if(NOT EXISTS ${fontfile})
    message(FATAL_ERROR
      "Font file ${fontfile} not found. The font table is generated from "
      "Terminus 12 px (package xfonts-terminus) and misc-fixed 6x13 (package "
      "xfonts-base): install them, or set KRAVIK_FONT_TERMINUS and "
      "KRAVIK_FONT_FIXED to the files.")
  endif()
endforeach()

add_executable(kravik_fontgen ${CMAKE_SOURCE_DIR}/tools/fontgen.cpp)
target_link_libraries(kravik_fontgen PRIVATE ZLIB::ZLIB)

set(KRAVIK_FONT_SOURCE ${CMAKE_BINARY_DIR}/generated/rawfont.cpp)
add_custom_command(
  OUTPUT ${KRAVIK_FONT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kravik_fontgen ${KRAVIK_FONT_TERMINUS} ${KRAVIK_FONT_FIXED} ${KRAVIK_FONT_SOURCE}
  DEPENDS kravik_fontgen ${KRAVIK_FONT_TERMINUS} ${KRAVIK_FONT_FIXED}
  COMMENT "Generating the font table from ${KRAVIK_FONT_TERMINUS} and ${KRAVIK_FONT_FIXED}"
  VERBATIM)
list(APPEND KRAVIK_GENERATED_SOURCES ${KRAVIK_FONT_SOURCE})
