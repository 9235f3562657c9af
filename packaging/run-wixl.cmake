# cmake -D OUTPUT=file.msi -P run-wixl.cmake -- WIXL ARGUMENT...
#
# Runs wixl and fails on any warning as on an error: wixl exits 0 while it ignores attributes it
# does not know, so a warning is a package that is not what its source says.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/arguments.cmake)

tallowgate_script_arguments(command)
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
string(STRIP "${output}${error}" said)
if(NOT result EQUAL 0 OR NOT said STREQUAL "")
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "wixl (exit ${result}) said:\n${said}")
endif()
