# One library per layer folder. A layer's include root holds its own folder
# and nothing else, and a library sees only the roots of the layers it links
# to: an include of a layer above it, or of one it does not link, fails to
# compile.
#
#   kravik_layer(NAME FOLDER SOURCES ... [LINKS layer-libraries ...])
function(kravik_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;LINKS")
  add_library(${name} STATIC ${arg_SOURCES})
  kravik_layer_root(${name} ${folder})
  target_link_libraries(${name} PUBLIC ${arg_LINKS})
endfunction()

# Gives target the include root of folder: a folder in the build tree with
# a link to the source folder in it, so that "folder/name.h" resolves there.
function(kravik_layer_root target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
