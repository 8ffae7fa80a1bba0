# Writes the dynamic list of what kravik-render's modules take from the
# program: every symbol they leave undefined, for the linker's
# --dynamic-list (a name the program does not define is passed over).
#
#   cmake -DNM=nm -DOUTPUT=modulesymbols.list "-DMODULES=a.so;b.so" -P modulesymbols.cmake
set(names)
foreach(module ${MODULES})
  execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${module}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} cannot list ${module}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    # "NAME[@VERSION] U": the name alone.
    if(line MATCHES "^([^ @]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(content "{\n")
foreach(name ${names})
  string(APPEND content "  ${name};\n")
endforeach()
string(APPEND content "};\n")
# Rewritten only when it changes, so that an unchanged list links nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${content}" @ONLY)
