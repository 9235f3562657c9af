# cmake -D BUILD_DIRECTORY=... -D TARGET=... -D PACKAGE=... -D EXPECTED=text -D NAMED=list
#       -D NOT_NAMED=list -P expect-refused-build.cmake
# Passes when building TARGET fails, says EXPECTED, names every one of NAMED and none of NOT_NAMED,
# and leaves no PACKAGE behind.
cmake_minimum_required(VERSION 3.25)

file(REMOVE "${PACKAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIRECTORY}" --target "${TARGET}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
set(said "${output}${error}")
# CMake wraps long messages: one line per message makes the names findable wherever they fell.
string(REGEX REPLACE "\n +" " " said "${said}")

set(problems)
if(result EQUAL 0)
  list(APPEND problems "the build succeeded")
endif()
if(EXISTS "${PACKAGE}")
  list(APPEND problems "${PACKAGE} was written")
endif()
string(FIND "${said}" "${EXPECTED}" at)
if(at EQUAL -1)
  list(APPEND problems "the build did not say \"${EXPECTED}\"")
endif()
foreach(name IN LISTS NAMED)
  string(FIND "${said}" "${name}" at)
  if(at EQUAL -1)
    list(APPEND problems "${name} is not named")
  endif()
endforeach()
foreach(name IN LISTS NOT_NAMED)
  string(FIND "${said}" "${name}" at)
  if(NOT at EQUAL -1)
    list(APPEND problems "${name} is named")
  endif()
endforeach()
if(problems)
  list(JOIN problems "; " text)
  message(FATAL_ERROR "${text}\nThe build said:\n${said}")
endif()
message(STATUS "refused as expected")
