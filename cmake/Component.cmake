# Shared compile settings for the project's own code.
add_library(movra_options INTERFACE)
target_compile_options(movra_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s string code at -O2 and above, and
# false -Wmismatched-new-delete on Asio's coroutine frames (their class-specific operator new
# recycles memory through a thread cache) once calls are inlined (both fixed in g++ 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(movra_options INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
endif()
if(MOVRA_WERROR)
  target_compile_options(movra_options INTERFACE -Werror)
endif()
target_include_directories(movra_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

# movra_component(NAME [CONCURRENT] [SOURCES files...] [DEPS targets...] [TEST_DEPS targets...])
# Builds src/<NAME>/*.cpp (without *_test.cpp) into movra_<NAME>, and the folder's
# *_test.cpp files into the test executable <NAME>_test.
function(movra_component name)
  cmake_parse_arguments(ARG "CONCURRENT" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  endif()
  add_library(movra_${name} STATIC ${srcs})
  target_link_libraries(movra_${name} PUBLIC movra_options ${ARG_DEPS})
  if(MOVRA_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE movra_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      # Tests of components with their own threads also run under ThreadSanitizer.
      set(label unit)
      if(ARG_CONCURRENT)
        set(label concurrent)
      endif()
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label})
    endif()
  endif()
endfunction()
