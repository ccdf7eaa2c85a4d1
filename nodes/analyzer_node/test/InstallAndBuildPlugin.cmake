# ctest script: installs the Analyzer component into a scratch prefix, checks what was
# installed, builds the installed example plug-in against it outside the project tree,
# and runs the host tests of the example on that module and the installed library.
# Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, DATADIR, SOVERSION, BUILD_TYPE,
# HOST_TESTS (the tests' binary).
# A folder of this run's own under WORK_DIR: two runs at once must not remove each other's files.
string(TIMESTAMP now "%s")
string(RANDOM LENGTH 8 run)
set(WORK_DIR ${WORK_DIR}/${now}-${run})
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component Analyzer --prefix ${prefix}
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "install failed: ${result}")
endif()
foreach(required include/Analyzer/Analyzer.h include/Analyzer/SimulationChannelDescriptor.h
                 ${LIBDIR}/libAnalyzer.so ${LIBDIR}/libAnalyzer.so.${SOVERSION}
                 ${LIBDIR}/cmake/Analyzer/AnalyzerConfig.cmake ${LIBDIR}/cmake/Analyzer/AnalyzerConfigVersion.cmake
                 ${DATADIR}/Analyzer/example/CMakeLists.txt ${DATADIR}/Analyzer/example/PulseAnalyzer.cpp)
  if(NOT EXISTS ${prefix}/${required})
    message(FATAL_ERROR "not installed: ${required}")
  endif()
endforeach()

# The installed headers are the public ones, and no test seam is among them or in them.
file(GLOB installed_headers RELATIVE ${prefix}/include/Analyzer ${prefix}/include/Analyzer/*)
file(GLOB public_headers RELATIVE ${SOURCE_DIR}/include/Analyzer ${SOURCE_DIR}/include/Analyzer/*)
if(NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers: ${installed_headers}; the public ones: ${public_headers}")
endif()
foreach(header IN LISTS installed_headers)
  file(READ ${prefix}/include/Analyzer/${header} content)
  if(content MATCHES "Zelkor::Testing|namespace Testing|AccountingHook")
    message(FATAL_ERROR "the installed ${header} declares a test seam")
  endif()
endforeach()

# Outside a debug build the debug information lives apart from the library.
if(NOT BUILD_TYPE STREQUAL "Debug")
  execute_process(COMMAND readelf -S -W ${prefix}/${LIBDIR}/libAnalyzer.so.${SOVERSION} OUTPUT_VARIABLE sections
                  RESULT_VARIABLE result)
  if(result OR sections MATCHES "\\.debug_info" OR NOT sections MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "the installed library still carries its debug information (or has no debug link)")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/test/out_of_tree -B ${WORK_DIR}/build -G Ninja
                        -DCMAKE_PREFIX_PATH=${prefix}
                        -DEXAMPLE_DIR=${prefix}/${DATADIR}/Analyzer/example
                RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "configure failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2 RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "build failed: ${result}")
endif()

# A host loads the module as a plug-in author ships it: decodes, discards frames, exports.
# The host and the module both use the installed library.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR}
                        ZELKOR_ANALYZER_EXAMPLE_PLUGIN=${WORK_DIR}/build/example/libPulseAnalyzer.so
                        ${HOST_TESTS} --gtest_filter=ExamplePlugin.*:ExampleExport.*
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
  message(FATAL_ERROR "the example built against the installed SDK failed its host tests:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
