# Checks that kravik-render opens its modules: each one, with every symbol
# bound, as a run that asks for it does. The run stops at the song, which
# does not exist, before any output is written.
#
#   cmake -DPROGRAM=kravik-render "-DMODULES=kravik-video;kravik-soundfont" -DSTAMP=file -P modulecheck.cmake
set(song ${STAMP}.missing.mid)
file(REMOVE ${song} ${STAMP})
foreach(module ${MODULES})
  if(module STREQUAL "kravik-video")
    set(ask --video /dev/null)
  elseif(module STREQUAL "kravik-soundfont")
    # A font that is not there: the module is open once that is found out.
    set(ask --soundfont ${STAMP}.missing.sf2 --wav /dev/null)
  else()
    message(FATAL_ERROR "no way to open the module ${module}")
  endif()
  execute_process(COMMAND ${PROGRAM} -q ${ask} ${song} RESULT_VARIABLE status ERROR_VARIABLE said)
  if(status EQUAL 0 OR said MATCHES "is not available" OR NOT said MATCHES "^kravik-render: ")
    message(FATAL_ERROR "kravik-render cannot open ${module}.so (status ${status}): ${said}")
  endif()
endforeach()
file(TOUCH ${STAMP})
