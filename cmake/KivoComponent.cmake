# kivo_component(NAME DEPS ...): one static library per component folder.
# Sources are the .cpp files of the folder tree except *_test.cpp; the tests
# (*_test.cpp) form one GoogleTest binary NAME_tests registered with CTest.
function(kivo_component name)
  cmake_parse_arguments(KC "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${KC_DEPS})

  if(KIVO_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${KC_TEST_DEPS}
                          GTest::gtest GTest::gtest_main)
    # Tests find the shared fixture documents from the source tree's root,
    # not from __FILE__, which a compiler launcher may make relative.
    target_compile_definitions(${name}_tests PRIVATE KIVO_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
