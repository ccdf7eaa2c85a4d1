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
if(ZELKOR_BUILD_TESTS)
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
add_library(zelkor_stacktrace INTERFACE)
target_compile_definitions(zelkor_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
target_link_libraries(zelkor_stacktrace INTERFACE Boost::headers backtrace ${CMAKE_DL_LIBS})
