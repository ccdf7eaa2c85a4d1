# Project-wide compile settings and the one-target-per-folder helpers.

add_library(zelkor_options INTERFACE)
target_compile_options(zelkor_options INTERFACE -Wall -Wextra)
target_compile_definitions(zelkor_options INTERFACE SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
if(ZELKOR_SANITIZE)
  target_compile_options(zelkor_options INTERFACE -fsanitize=${ZELKOR_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(zelkor_options INTERFACE -fsanitize=${ZELKOR_SANITIZE})
  target_compile_definitions(zelkor_options INTERFACE ZELKOR_SANITIZED=1)
  if(ZELKOR_SANITIZE MATCHES "address")
    target_compile_definitions(zelkor_options INTERFACE ZELKOR_ASAN=1)
  endif()
  if(ZELKOR_SANITIZE MATCHES "thread")
    target_compile_definitions(zelkor_options INTERFACE ZELKOR_TSAN=1)
  endif()
endif()

# The include root of the calling folder: its top-level folder (core/, devices/, nodes/,
# tools/), so that "devices/usb_device/UsbDevice.h" is included as "usb_device/UsbDevice.h"
# and a nested folder's header as "kez_device/protocol/ByteBuffer.h".
function(zelkor_include_root out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(${out} ${CMAKE_SOURCE_DIR}/${top} PARENT_SCOPE)
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt (each one target).
function(zelkor_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zelkor_add_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds every *.cpp of the calling folder into a position-independent static
# library (an interface library when there is none), with the folder's parent as
# include root: headers are included as "<folder>/<Header>.h". A test/ folder
# becomes <name>_tests (GoogleTest, each test its own ctest entry) and a bench/
# folder becomes <name>_bench (Google Benchmark). A testing/ folder becomes
# <name>_testing (see zelkor_add_testing).
function(zelkor_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  zelkor_include_root(include_root)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC zelkor_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE zelkor_options ${ARG_DEPS})
  endif()
  zelkor_add_testing(${name})
  zelkor_add_tests(${name} DEPS ${ARG_TEST_DEPS})
  zelkor_add_bench(${name})
endfunction()

# Test support that a folder offers to its own tests and to the folders above it: the
# calling folder's testing/*.cpp and headers become <name>_testing (an interface library
# when it holds headers only), included as "<folder>/testing/<Header>.h". It links <name>,
# GoogleTest and the shared test support of zelkor_base; <name>_tests links it.
function(zelkor_add_testing name)
  if(NOT ZELKOR_BUILD_TESTS OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  set(deps ${name} GTest::gmock GTest::gtest)
  if(NOT name STREQUAL "zelkor_base")
    list(APPEND deps zelkor_base_testing)
  endif()
  if(srcs)
    add_library(${name}_testing STATIC ${srcs})
    target_link_libraries(${name}_testing PUBLIC ${deps})
  else()
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${deps})
  endif()
endfunction()

# Tests of <name> from the calling folder's test/*.cpp; linked with the test main
# that sets logging up once per process, and with <name>_testing when there is one.
function(zelkor_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT ZELKOR_BUILD_TESTS OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/test)
    return()
  endif()
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT test_srcs)
    return()
  endif()
  add_executable(${name}_tests ${test_srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} zelkor_test_main GTest::gmock)
  if(TARGET ${name}_testing)
    target_link_libraries(${name}_tests PRIVATE ${name}_testing)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

function(zelkor_add_bench name)
  if(NOT ZELKOR_BUILD_BENCHMARKS OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/bench)
    return()
  endif()
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT bench_srcs)
    return()
  endif()
  add_executable(${name}_bench ${bench_srcs})
  target_link_libraries(${name}_bench PRIVATE ${name} zelkor_bench_main benchmark::benchmark)
endfunction()
