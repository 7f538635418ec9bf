include(GoogleTest)

# veko_add_tests(GLOB_DIR <dir> LIBS <libs...>)
# Every <name>_test.cpp below <dir> becomes one test program. The label follows the file name:
#   *_test.cpp -> unit, *_itest.cpp -> integration, *_guitest.cpp -> gui, *_e2etest.cpp -> e2e.
# Test programs run with the build tree's resource folder unless a test sets its own.
function(veko_add_tests)
  cmake_parse_arguments(ARG "" "GLOB_DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${ARG_GLOB_DIR}/*_test.cpp ${ARG_GLOB_DIR}/*_itest.cpp
       ${ARG_GLOB_DIR}/*_guitest.cpp ${ARG_GLOB_DIR}/*_e2etest.cpp)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${ARG_GLOB_DIR}/support/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_itest$")
      set(label integration)
    elseif(name MATCHES "_guitest$")
      set(label gui)
    elseif(name MATCHES "_e2etest$")
      set(label e2e)
    else()
      set(label unit)
    endif()
    add_executable(${name} ${src} ${support})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ARG_GLOB_DIR})
    target_compile_definitions(${name} PRIVATE
      VEKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEKO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} ENVIRONMENT "VEKO_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEKO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
