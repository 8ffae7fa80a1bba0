# The libFuzzer target for the MIDI reader: arbitrary bytes are read as a
# MIDI file from memory. Needs clang; the core is compiled with coverage
# instrumentation so that the fuzzer can steer through the reader.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "KRAVIK_FUZZ needs clang (the compiler is ${CMAKE_CXX_COMPILER_ID}): no fuzz targets")
  return()
endif()

target_compile_options(kravik_core PRIVATE -fsanitize=fuzzer-no-link)

add_executable(midi_fuzz ${CMAKE_CURRENT_LIST_DIR}/midi_fuzz.cpp)
target_compile_options(midi_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(midi_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(midi_fuzz PRIVATE kravik_platform_script kravik_core)
