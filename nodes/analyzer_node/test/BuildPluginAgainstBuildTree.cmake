# ctest script: builds the example plug-in against the build tree's package configuration, as
# one does who builds the library without installing it (-DAnalyzer_DIR=<its build folder>),
# and checks that the module links the library built here.
# Arguments: CONFIG_DIR (the build folder of the library), SOURCE_DIR, WORK_DIR, LIBRARY.
# A folder of this run's own under WORK_DIR: two runs at once must not remove each other's files.
string(TIMESTAMP now "%s")
string(RANDOM LENGTH 8 run)
set(WORK_DIR ${WORK_DIR}/${now}-${run})
file(REMOVE_RECURSE ${WORK_DIR})
# The example project as it ships; every public header is built against the installation already.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/example -B ${WORK_DIR} -G Ninja -DAnalyzer_DIR=${CONFIG_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
  message(FATAL_ERROR "configure against the build tree failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result)
  message(FATAL_ERROR "build against the build tree failed:\n${output}")
endif()
# Linked with the library of this build tree, not one installed elsewhere.
file(STRINGS ${WORK_DIR}/build.ninja link_lines REGEX "libAnalyzer")
string(FIND "${link_lines}" "${LIBRARY}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the example does not link ${LIBRARY}:\n${link_lines}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
