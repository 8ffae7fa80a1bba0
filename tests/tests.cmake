find_package(GTest REQUIRED)
include(GoogleTest)

# One test program per file in tests/unit, each linked with the core and
# the scripted platform backend.
file(GLOB KRAVIK_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
foreach(source ${KRAVIK_UNIT_TESTS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/tests/unit/testutil.cpp)
  target_link_libraries(${name} PRIVATE kravik_platform_script kravik_render kravik_core kravik_png GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KRAVIK_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
  # Tests that run the audio thread against the main thread carry the label
  # "threads"; the test command also runs them under ThreadSanitizer.
  if(name MATCHES "_thread_test$")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threads)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endforeach()
