# The player for Windows, cross-compiled with MinGW-w64: kravik.exe, linked
# statically (C and C++ runtimes, threads, SDL2), so it runs on a bare
# Windows. The top-level CMakeLists.txt includes this file instead of its
# own targets when the target system is Windows; scripts/windows drives the
# whole build.
#
# Needed on the command line:
#   CMAKE_TOOLCHAIN_FILE    cmake/mingw-i686.cmake or cmake/mingw-x86_64.cmake
#   SDL2_DIR                lib/cmake/SDL2 of a static SDL2 built for the target
#   KRAVIK_HOST_GENERATED   the generated sources of a native build of this
#                           tree (the font table): their generators run on the
#                           build machine, not on Windows.

if(NOT KRAVIK_HOST_GENERATED)
  message(FATAL_ERROR
    "A Windows build takes its generated sources (the font table) from a native "
    "build: set KRAVIK_HOST_GENERATED to the files in its generated/ folder "
    "(scripts/windows does this).")
endif()
foreach(generated ${KRAVIK_HOST_GENERATED})
  if(NOT EXISTS ${generated})
    message(FATAL_ERROR "Generated source ${generated} not found: build the native tree first.")
  endif()
endforeach()

find_package(Threads REQUIRED)
find_package(SDL2 REQUIRED CONFIG)

# The core, as in the native build: everything that needs no window.
file(GLOB KRAVIK_CORE_SOURCES CONFIGURE_DEPENDS
  app/*.cpp song/*.cpp text/*.cpp view/*.cpp)
list(FILTER KRAVIK_CORE_SOURCES EXCLUDE REGEX "/app/(main|platform_[a-z0-9]+|audiostart)\\.cpp$")
add_library(kravik_core STATIC ${KRAVIK_CORE_SOURCES} ${KRAVIK_HOST_GENERATED})
target_include_directories(kravik_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kravik_core PUBLIC Threads::Threads)

# The program: the Win32 window backend, the audio start on SDL2. A console
# program: the window hides the console it may have been started from.
add_executable(kravik app/main.cpp app/platform_win32.cpp app/audiostart.cpp)
target_link_libraries(kravik PRIVATE kravik_core SDL2::SDL2-static comdlg32 gdi32 user32)
target_link_options(kravik PRIVATE -static -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
# A 32-bit build may use 4 GiB of address space on 64-bit Windows, not 2.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(kravik PRIVATE -Wl,--large-address-aware)
endif()
