# The built-in font table, generated at build time from two bitmap fonts of
# the build machine (Debian packages xfonts-terminus and xfonts-base) by
# tools/fontgen.cpp; the repository holds the generator, not the glyphs.
# Sets KRAVIK_FONT_SOURCE to the generated source.
#
# A Windows or web build runs no generator of its own: it takes the table
# from a native build of the same tree, named by KRAVIK_HOST_GENERATED.

if(WIN32 OR EMSCRIPTEN)
  if(NOT KRAVIK_HOST_GENERATED OR NOT EXISTS "${KRAVIK_HOST_GENERATED}")
    message(FATAL_ERROR
      "A Windows or web build takes the generated font table from a native build: set "
      "KRAVIK_HOST_GENERATED to its generated/rawfont.cpp (scripts/windows and scripts/web do this).")
  endif()
  set(KRAVIK_FONT_SOURCE ${KRAVIK_HOST_GENERATED})
  return()
endif()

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

set(KRAVIK_FONT_SOURCE ${CMAKE_BINARY_DIR}/generated/rawfont.cpp)
add_custom_command(
  OUTPUT ${KRAVIK_FONT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kravik_fontgen ${KRAVIK_FONT_TERMINUS} ${KRAVIK_FONT_FIXED} ${KRAVIK_FONT_SOURCE}
  DEPENDS kravik_fontgen ${KRAVIK_FONT_TERMINUS} ${KRAVIK_FONT_FIXED}
  COMMENT "Generating the font table from ${KRAVIK_FONT_TERMINUS} and ${KRAVIK_FONT_FIXED}"
  VERBATIM)
