# Project-wide compile settings and the one-target-per-folder helpers.

# The sanitizer builds (clang, see scripts/build.sh) compile with line tables only, which is
# all their reports need. AddressSanitizer with UBSan compiles at -O0: UBSan's checks make -O1
# take about twice the compile time (59 s against 28 s for the recorder's first unit), while
# the tests, the emulated instrument's paced streams included, take about as long. The fuzz
# build (also AddressSanitizer with UBSan) compiles at -O1: a fuzz target runs for as long as
# it is given, and at -O1 it tries two and a half times the inputs a second (the JSON settings
# target: 8,800 against 3,500).
# ThreadSanitizer compiles at -O1, as it is made for: at -O0 every local variable becomes
# a memory access that it checks.
set(ZELKOR_SANITIZER_CODEGEN "-g1" CACHE STRING "Debug information of the sanitizer builds")
if(ZELKOR_SANITIZE MATCHES "address" AND NOT ZELKOR_FUZZ)
  set(zelkor_sanitizer_optimisation -O0)
else()
  set(zelkor_sanitizer_optimisation -O1)
endif()

add_library(zelkor_options INTERFACE)
# Warnings fail the build only with g++, the plain build's compiler: clang (the sanitizer and
# fuzz builds) warns of what third-party headers do, RapidJSON's comparisons among them.
target_compile_options(zelkor_options INTERFACE -Wall -Wextra
                                                $<$<AND:$<BOOL:${ZELKOR_WERROR}>,$<CXX_COMPILER_ID:GNU>>:-Werror>)
target_compile_definitions(zelkor_options INTERFACE SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
if(ZELKOR_SANITIZE)
  # They come after the build type's flags, so they win.
  separate_arguments(zelkor_sanitizer_codegen UNIX_COMMAND "${ZELKOR_SANITIZER_CODEGEN}")
  # A target may ask for its own optimisation (the ZELKOR_SANITIZER_OPTIMISATION property).
  set(own_optimisation $<TARGET_PROPERTY:ZELKOR_SANITIZER_OPTIMISATION>)
  target_compile_options(zelkor_options INTERFACE -fsanitize=${ZELKOR_SANITIZE} -fno-omit-frame-pointer
                                                  ${zelkor_sanitizer_codegen}
                                                  $<IF:$<BOOL:${own_optimisation}>,${own_optimisation},${zelkor_sanitizer_optimisation}>)
  target_link_options(zelkor_options INTERFACE -fsanitize=${ZELKOR_SANITIZE})
  target_compile_definitions(zelkor_options INTERFACE ZELKOR_SANITIZED=1)
  if(ZELKOR_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Debian 12's RapidJSON hands a zero significand to __builtin_clz when it reads a zero with
    # a negative exponent ("0e-23"); every JSON reader meets it, and this check cannot be left
    # out by file. What the ignore list names is left out by file.
    target_compile_options(zelkor_options INTERFACE -fno-sanitize=builtin
                                                    -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/sanitizer-ignorelist.txt)
  endif()
  if(ZELKOR_SANITIZE MATCHES "address")
    target_compile_definitions(zelkor_options INTERFACE ZELKOR_ASAN=1)
    # In the test programs' own code (set-up, GoogleTest's matchers), which runs little but
    # is most of what the build compiles, every memory access is still checked, by a call
    # into the run-time in place of the check written out inline: at -O0, where every local
    # variable is an access, such a unit compiles in about a tenth less time. The code under
    # test keeps the inline checks: with calls it runs a third slower.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZELKOR_FUZZ)
      target_compile_options(zelkor_options INTERFACE
                             $<$<BOOL:$<TARGET_PROPERTY:ZELKOR_TEST_PROGRAM>>:--param=asan-instrumentation-with-call-threshold=0>)
    endif()
    # UBSan's data for every check gives a test program millions of relative relocations,
    # which as a position-independent program it would apply at every start (a third of it).
    target_link_options(zelkor_options INTERFACE
                        $<$<AND:$<BOOL:$<TARGET_PROPERTY:ZELKOR_TEST_PROGRAM>>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-no-pie>)
  endif()
  if(ZELKOR_SANITIZE MATCHES "thread")
    target_compile_definitions(zelkor_options INTERFACE ZELKOR_TSAN=1)
    # The test programs' own code (set-up, GoogleTest's matchers) is most of what the build
    # compiles and little of what runs; at -O0 it compiles in a sixth less time. The code
    # under test keeps -O1.
    if(NOT ZELKOR_FUZZ)
      target_compile_options(zelkor_options INTERFACE $<$<BOOL:$<TARGET_PROPERTY:ZELKOR_TEST_PROGRAM>>:-O0>)
    endif()
  endif()
else()
  # The test programs' own code (set-up, GoogleTest's matchers) compiles at -O0 in half the
  # time of -O2; the code under test keeps the build type's optimisation.
  target_compile_options(zelkor_options INTERFACE $<$<BOOL:$<TARGET_PROPERTY:ZELKOR_TEST_PROGRAM>>:-O0>)
  # Line tables only (after the build type's -g, so it wins) cut a quarter of the compile time;
  # the CI asks for them, as stack traces and test reports need nothing more.
  if(ZELKOR_DEBUG_INFO STREQUAL "lines")
    target_compile_options(zelkor_options INTERFACE -g1)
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

# zelkor_add_library(<name> [TESTS_ON_ONE_THREAD] [SOURCE_DIRS <sub-folders>...] [DEPS <targets>...]
#                   [TEST_DEPS <targets>...] [FUZZ_DEPS <targets>...] [SANITIZER_SHARDS <n>])
#
# Builds every *.cpp of the calling folder (and of each SOURCE_DIRS sub-folder, for a
# target whose sources are split by concern) into a position-independent static
# library (an interface library when there is none), with the folder's parent as
# include root: headers are included as "<folder>/<Header>.h". A test/ folder
# becomes <name>_tests (GoogleTest, each suite its own ctest entry), a bench/
# folder becomes <name>_bench (Google Benchmark), a testing/ folder becomes
# <name>_testing (see zelkor_add_testing), and each fuzz/*.cpp a fuzz target
# (see zelkor_add_fuzz_targets). TESTS_ON_ONE_THREAD: neither the code nor its tests start a
# thread, so ThreadSanitizer has nothing to check there; its build leaves those tests out.
# SANITIZER_SHARDS: see zelkor_add_tests.
function(zelkor_add_library name)
  cmake_parse_arguments(ARG "TESTS_ON_ONE_THREAD" "SANITIZER_SHARDS" "SOURCE_DIRS;DEPS;TEST_DEPS;FUZZ_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  zelkor_include_root(include_root)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    zelkor_precompile_headers(${name} library)
    zelkor_unity_build(${name})
    target_include_directories(${name} PUBLIC ${include_root})
    target_link_libraries(${name} PUBLIC zelkor_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE zelkor_options ${ARG_DEPS})
  endif()
  zelkor_add_testing(${name})
  if(NOT (ARG_TESTS_ON_ONE_THREAD AND ZELKOR_SANITIZE MATCHES "thread"))
    zelkor_add_tests(${name} DEPS ${ARG_TEST_DEPS} SANITIZER_SHARDS ${ARG_SANITIZER_SHARDS})
  endif()
  zelkor_add_bench(${name})
  zelkor_add_fuzz_targets(${name} DEPS ${ARG_FUZZ_DEPS})
endfunction()

# Test support that a folder offers to its own tests and to the folders above it: the
# calling folder's testing/*.cpp and headers become <name>_testing (an interface library
# when it holds headers only), included as "<folder>/testing/<Header>.h". It links <name>,
# GoogleTest and the shared test support of zelkor_base; <name>_tests links it. Some
# benchmarks build on it too: without the tests it is defined for them, and built only
# where a benchmark links it.
function(zelkor_add_testing name)
  # A testing/ folder with a CMakeLists.txt of its own is a target of its own.
  if(NOT (ZELKOR_BUILD_TESTS OR ZELKOR_BUILD_BENCHMARKS) OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing
     OR EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testing/CMakeLists.txt)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  set(deps ${name} GTest::gmock GTest::gtest)
  if(NOT name STREQUAL "zelkor_base")
    list(APPEND deps zelkor_base_testing)
  endif()
  if(srcs)
    add_library(${name}_testing STATIC ${srcs})
    zelkor_unity_build(${name}_testing)
    target_link_libraries(${name}_testing PUBLIC ${deps})
    if(NOT ZELKOR_BUILD_TESTS)
      set_target_properties(${name}_testing PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${deps})
  endif()
endfunction()

# Tests of <name> from the calling folder's test/*.cpp; linked with the test main
# that sets logging up once per process, and with <name>_testing when there is one.
# SANITIZER_SHARDS n: the sanitizer builds run the program as n ctest tests, each a GoogleTest
# shard of it, so that a long program spreads over the cores and each part keeps within its
# time-out.
function(zelkor_add_tests name)
  cmake_parse_arguments(ARG "" "SANITIZER_SHARDS" "DEPS" ${ARGN})
  if(NOT ARG_SANITIZER_SHARDS)
    set(ARG_SANITIZER_SHARDS 1)
  endif()
  if(NOT ZELKOR_BUILD_TESTS OR NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/test)
    return()
  endif()
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT test_srcs)
    return()
  endif()
  add_executable(${name}_tests ${test_srcs})
  set_target_properties(${name}_tests PROPERTIES ZELKOR_TEST_PROGRAM ON)
  zelkor_unity_build(${name}_tests)
  zelkor_precompile_headers(${name}_tests test)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPS} zelkor_test_main GTest::gmock)
  if(TARGET ${name}_testing)
    target_link_libraries(${name}_tests PRIVATE ${name}_testing)
  endif()
  # Death tests end a process on one thread by design: ThreadSanitizer has nothing to say of
  # them, and each one starts the program again, which is slow under it. AddressSanitizer keeps
  # those of zelkor_base, whose code is the dying process's own (the failed check's record, its
  # stack trace, the crash handler); elsewhere a death test shows that a contract check fires,
  # as the plain build does, on a path the other tests run whole. Each costs a second of CPU
  # under it (a new process, its run-time, its logging set up, the debug information read for
  # the trace): elsewhere they took about a fifth of its tests' CPU.
  set(filter "*")
  if(ZELKOR_SANITIZE MATCHES "thread" OR (ZELKOR_SANITIZE MATCHES "address" AND NOT name STREQUAL "zelkor_base"))
    set(filter "-*DeathTest.*")
  endif()
  zelkor_add_test_suites(${name}_tests FILTER "${filter}" LABELS ${name} TIMEOUT 300
                         SHARDS ${ARG_SANITIZER_SHARDS})
endfunction()

# One ctest test per GoogleTest suite of <target>, named after the suite, which runs the
# suite's tests in one process (--gtest_filter=<suite>.*). A test per test would start the
# program some 1,400 times. The sanitizer builds run each program whole, as one test named
# after it: there a start costs half a second to a second (ThreadSanitizer's set-up, the
# relocations of UBSan's data), and some 30 programs still spread over the cores. The
# suites are listed when ctest starts, after the program was built (again whenever it is
# newer than the list). SHARDS n splits a whole program into n tests, GoogleTest's shards.
function(zelkor_add_test_suites target)
  cmake_parse_arguments(ARG "" "FILTER;LABELS;TIMEOUT;SHARDS" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(whole_program OFF)
  if(ZELKOR_SANITIZE)
    set(whole_program ON)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(program "$<TARGET_FILE:${target}>")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "\
if(NOT EXISTS \"${program}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"${base}_suites.cmake\" OR
   NOT \"${base}_suites.cmake\" IS_NEWER_THAN \"${program}\" OR
   NOT \"${base}_suites.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
  set(TEST_PROGRAM \"${program}\")
  set(TEST_FILTER \"${ARG_FILTER}\")
  set(TEST_WHOLE_PROGRAM ${whole_program})
  set(TEST_LABELS \"${ARG_LABELS}\")
  set(TEST_TIMEOUT ${ARG_TIMEOUT})
  set(TEST_SHARDS ${ARG_SHARDS})
  set(SUITES_FILE \"${base}_suites.cmake\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/ListTestSuites.cmake\")
endif()
include(\"${base}_suites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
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
  zelkor_unity_build(${name}_bench)
  zelkor_precompile_headers(${name}_bench bench)
  target_link_libraries(${name}_bench PRIVATE ${name} zelkor_bench_main benchmark::benchmark)
  zelkor_add_bench_smoke(${name}_bench)
endfunction()

# A smoke run of a benchmark program as a test: every benchmark once, one short repetition
# each, so that none of them rots unnoticed. Only where the tests are built too (the plain
# build; the sanitizer builds leave the benchmarks out).
function(zelkor_add_bench_smoke target)
  if(NOT ZELKOR_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${target}_smoke COMMAND ${target} --benchmark_min_time=0 --benchmark_repetitions=1)
  set_tests_properties(${target}_smoke PROPERTIES LABELS "bench_smoke" TIMEOUT 600)
endfunction()

# ---- Build time: unity builds ----------------------------------------------------------------
#
# A source file spends most of its compile time in the headers it shares with its neighbours
# (the standard library, GoogleTest's templates, the project's own headers) and in the
# templates they instantiate. Compiled thirty-two to a unit, the libraries, the test support,
# the tests and the benchmarks take a fifth less compiler time than sixteen to a unit (on two
# cores, the plain build 960 s of CPU against 1,210 s, AddressSanitizer's 590 s against 800 s),
# and sixty-four to a unit gain nothing more; the largest unit under AddressSanitizer takes
# 1.4 GB. The price: names at file scope (anonymous namespaces included) must differ between
# the files of one target; what several files share goes in a header of the folder.
option(ZELKOR_UNITY_BUILD "Compile each library's and each test program's files thirty-two to a unit" ON)
set(ZELKOR_UNITY_BATCH_SIZE 32 CACHE STRING "Files to a unit of the unity build")

function(zelkor_unity_build target)
  if(ZELKOR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELKOR_UNITY_BATCH_SIZE})
  endif()
endfunction()

# ---- Build time: precompiled third-party headers ------------------------------------------
#
# Every translation unit parses the same heavy third-party headers (a test's is about 150,000
# lines, most of them GoogleTest, spdlog, fmt and the standard library). Each kind of target
# (library, test, bench, fuzz: the corpus replays) reuses one precompiled header, built once by a small target of its
# own with the same settings: the libraries are position independent, the programs not, and
# gcc only takes a precompiled header made with the same flags and macros. A target whose
# settings differ still builds correctly: gcc then reads the headers as text.
option(ZELKOR_PRECOMPILED_HEADERS "Precompile the heavy third-party headers" ON)

set(ZELKOR_PCH_HEADERS_library
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
    <optional> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h> <spdlog/spdlog.h> <spdlog/sinks/base_sink.h> <rapidjson/document.h> <gsl/span>)
set(ZELKOR_PCH_HEADERS_test ${ZELKOR_PCH_HEADERS_library} <gtest/gtest.h> <gmock/gmock.h> <random>
    <condition_variable> <future>)
set(ZELKOR_PCH_HEADERS_bench ${ZELKOR_PCH_HEADERS_library} <benchmark/benchmark.h> <random>)
set(ZELKOR_PCH_HEADERS_fuzz ${ZELKOR_PCH_HEADERS_library})

function(zelkor_precompile_headers target kind)
  if(NOT ZELKOR_PRECOMPILED_HEADERS)
    return()
  endif()
  set(provider zelkor_pch_${kind})
  if(NOT TARGET ${provider})
    set(source ${CMAKE_BINARY_DIR}/zelkor_pch/${kind}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Builds the precompiled header that the ${kind} targets reuse.\n")
    endif()
    add_library(${provider} STATIC ${source})
    # The settings every target of the kind gets through zelkor_base.
    target_link_libraries(${provider} PRIVATE zelkor_options fmt::fmt spdlog::spdlog zelkor_rapidjson
                          zelkor_stacktrace zelkor_date Microsoft.GSL::GSL)
    if(kind STREQUAL "library")
      set_target_properties(${provider} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    elseif(kind STREQUAL "test")
      target_link_libraries(${provider} PRIVATE GTest::gmock GTest::gtest)
      set_target_properties(${provider} PROPERTIES ZELKOR_TEST_PROGRAM ON)
    elseif(kind STREQUAL "bench")
      target_link_libraries(${provider} PRIVATE benchmark::benchmark)
    elseif(kind STREQUAL "fuzz")
      # The corpus replays: test programs without GoogleTest.
      set_target_properties(${provider} PROPERTIES ZELKOR_TEST_PROGRAM ON)
    endif()
    target_precompile_headers(${provider} PRIVATE ${ZELKOR_PCH_HEADERS_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${provider})
endfunction()

# ---- Fuzz targets ---------------------------------------------------------------------------
#
# Every fuzz/<Name>.cpp of a folder is one fuzz target, <library>_<name>_fuzz (the file name
# in snake case), defining extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t); it
# is linked with the folder's library and FUZZ_DEPS, and with cmake/fuzz/FuzzInitialize.cpp
# (compiled once for all), which sets logging up quietly before the first input. Its corpus is fuzz/corpus/<Name>/:
# small inputs made by hand from the format, plus every crash ever found.
#   - ZELKOR_FUZZ=ON (clang only, see scripts/fuzz.sh): the targets are libFuzzer programs,
#     and all code is compiled for coverage; nothing else is built.
#   - otherwise (every other build with tests): each target is linked with a small driver that
#     feeds it each file of its corpus, as the ctest test <target>_corpus, so a fixed crash
#     stays fixed under every sanitizer.
if(ZELKOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELKOR_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(zelkor_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
# The list scripts/fuzz.sh reads: "<target> <corpus folder>" per line. Gathered while the
# folders are configured and written once at the end, whole, through a file of this configure's
# own renamed into place: a configure that runs beside another (fuzz runs started side by side)
# then neither lists a target twice nor leaves a reader a list half written.
set(ZELKOR_FUZZ_LIST ${CMAKE_BINARY_DIR}/zelkor_fuzz_targets.txt)
set_property(GLOBAL PROPERTY ZELKOR_FUZZ_LIST_LINES "")
function(zelkor_write_fuzz_list)
  get_property(lines GLOBAL PROPERTY ZELKOR_FUZZ_LIST_LINES)
  string(RANDOM LENGTH 12 tag)
  set(part ${ZELKOR_FUZZ_LIST}.${tag}.part)
  file(WRITE ${part} "${lines}")
  file(RENAME ${part} ${ZELKOR_FUZZ_LIST})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zelkor_write_fuzz_list)

function(zelkor_add_fuzz_targets name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  # The parsers run on one thread: ThreadSanitizer builds leave the corpus replays out.
  if(NOT fuzz_srcs OR NOT (ZELKOR_FUZZ OR ZELKOR_BUILD_TESTS) OR ZELKOR_SANITIZE MATCHES "thread")
    return()
  endif()
  if(NOT ZELKOR_FUZZ AND NOT TARGET zelkor_fuzz_replay)
    add_library(zelkor_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/cmake/fuzz/ReplayMain.cpp)
    target_link_libraries(zelkor_fuzz_replay PUBLIC zelkor_options)
  endif()
  # Compiled once for every target; an object library, because libFuzzer only looks the
  # function up weakly, which would not take it out of a static library.
  if(NOT TARGET zelkor_fuzz_initialize)
    add_library(zelkor_fuzz_initialize OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz/FuzzInitialize.cpp)
    target_link_libraries(zelkor_fuzz_initialize PRIVATE zelkor_base)
  endif()
  foreach(src IN LISTS fuzz_srcs)
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" snake "${stem}")
    string(TOLOWER "${name}_${snake}_fuzz" target)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    target_link_libraries(${target} PRIVATE ${name} ${ARG_DEPS} zelkor_fuzz_initialize)
    if(ZELKOR_FUZZ)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND_STRING PROPERTY ZELKOR_FUZZ_LIST_LINES "${target} ${corpus}\n")
    else()
      # A corpus replay is a test program: its own code compiles as the tests' does.
      set_target_properties(${target} PROPERTIES ZELKOR_TEST_PROGRAM ON)
      zelkor_precompile_headers(${target} fuzz)
      target_link_libraries(${target} PRIVATE zelkor_fuzz_replay)
      add_test(NAME ${target}_corpus COMMAND ${target} ${corpus})
      set_tests_properties(${target}_corpus PROPERTIES LABELS "fuzz_corpus;${name}" TIMEOUT 300)
    endif()
  endforeach()
endfunction()
