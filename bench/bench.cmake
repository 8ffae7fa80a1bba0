find_package(benchmark REQUIRED)

# One benchmark program per file in bench/.
file(GLOB KRAVIK_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(source ${KRAVIK_BENCHES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kravik_platform_script kravik_core benchmark::benchmark benchmark::benchmark_main)
endforeach()
