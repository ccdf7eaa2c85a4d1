# Third-party packages, all from Debian 12 (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Microsoft.GSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
# The test support that some benchmarks use builds on GoogleTest.
if(ZELKOR_BUILD_TESTS OR ZELKOR_BUILD_BENCHMARKS)
  find_package(GTest REQUIRED)
endif()
if(ZELKOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Header-only packages whose CMake config is missing or awkward in Debian get an
# interface target of our own, included as SYSTEM so their warnings stay theirs.
if(NOT TARGET zelkor_rapidjson)
  add_library(zelkor_rapidjson INTERFACE)
  target_include_directories(zelkor_rapidjson SYSTEM INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
  target_compile_definitions(zelkor_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)
endif()

find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(zelkor_date INTERFACE)
target_include_directories(zelkor_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})

# Stack traces: Boost.Stacktrace over gcc's libbacktrace, which resolves function, file and line.
# Its header sits in gcc's private include folder, which g++ searches and clang does not; clang
# gets a copy of just that header (not the whole folder: gcc's own intrinsics live there too),
# and without gcc, Boost's addr2line backend.
# The dynamic loader's library as a target: the project's own targets link targets only.
add_library(zelkor_dl INTERFACE)
target_link_libraries(zelkor_dl INTERFACE ${CMAKE_DL_LIBS})

add_library(zelkor_stacktrace INTERFACE)
target_link_libraries(zelkor_stacktrace INTERFACE Boost::headers zelkor_dl)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_definitions(zelkor_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
  target_link_libraries(zelkor_stacktrace INTERFACE backtrace)
else()
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE zelkor_gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND gcc -print-file-name=libbacktrace.a OUTPUT_VARIABLE zelkor_gcc_backtrace
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${zelkor_gcc_include}/backtrace.h" AND EXISTS "${zelkor_gcc_backtrace}")
    file(COPY "${zelkor_gcc_include}/backtrace.h" "${zelkor_gcc_include}/backtrace-supported.h"
         DESTINATION "${CMAKE_BINARY_DIR}/zelkor_backtrace_include")
    target_include_directories(zelkor_stacktrace SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/zelkor_backtrace_include")
    target_compile_definitions(zelkor_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
    target_link_libraries(zelkor_stacktrace INTERFACE "${zelkor_gcc_backtrace}")
  else()
    target_compile_definitions(zelkor_stacktrace INTERFACE BOOST_STACKTRACE_USE_ADDR2LINE)
  endif()
endif()
