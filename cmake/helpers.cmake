# tovrel_library(NAME [DEPS ...]): a static library from NAME/src/*.cpp with public headers in NAME/include.
function(tovrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${TOVREL_WARNINGS})
endfunction()

# tovrel_tests(NAME DIR [DEPS ...]): one GoogleTest program from DIR/*_test.cpp (and DIR/support/*.cpp), linked
# with GoogleTest's main and DEPS (tovrel-test-support and GTest::gmock only where named), each test
# registered with CTest.
function(tovrel_tests name dir)
  if(NOT TOVREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp" "${dir}/support/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${dir}")
  target_compile_options(${name} PRIVATE ${TOVREL_WARNINGS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
