# cmake -D OBJDUMP=... -D ALLOWED=windows-system-dlls.txt -P check-vendor-imports.cmake -- DLL...
#
# Fails, naming each one, when a DLL to be shipped imports a DLL that Windows does not have in
# System32 and that is not among the DLLs shipped with it. A library built against a runtime that
# only a developer's machine has loads there and fails with DLL_LOAD_FAILED everywhere else.
# The import table is read from the file, never by loading it: Wine ships DLLs that Windows does
# not. objdump lists the import table only; delay-loaded imports are not checked.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/arguments.cmake)

tallowgate_script_arguments(files)
if(NOT files)
  message(FATAL_ERROR "check-vendor-imports: no DLL given")
endif()
set(shipped_names)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  string(TOLOWER "${name}" name)
  list(APPEND shipped_names "${name}")
endforeach()

# The allow-list as regular expressions: "*" matches any run of characters.
file(STRINGS "${ALLOWED}" patterns REGEX "^[^#]")
set(allowed_expressions)
foreach(pattern IN LISTS patterns)
  string(TOLOWER "${pattern}" pattern)
  string(REPLACE "." "\\." pattern "${pattern}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  list(APPEND allowed_expressions "^${pattern}$")
endforeach()

set(failures)
foreach(file IN LISTS files)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" RESULT_VARIABLE result OUTPUT_VARIABLE headers ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "check-vendor-imports: cannot read the import table of ${file}: ${error}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  get_filename_component(file_name "${file}" NAME)
  set(missing)
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" import "${import}")
    string(STRIP "${import}" import)
    string(TOLOWER "${import}" lower)
    set(found OFF)
    if(lower IN_LIST shipped_names)
      set(found ON)
    endif()
    foreach(expression IN LISTS allowed_expressions)
      if(lower MATCHES "${expression}")
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      list(APPEND missing "${import}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " names)
    list(APPEND failures "${file_name} imports ${names}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "; " text)
  message(FATAL_ERROR
    "The vendor library needs DLLs that Windows does not ship in System32: ${text}. "
    "Give the build those DLLs in TALLOWGATE_VENDOR_LIBRARY_DEPENDENCIES to install them beside "
    "the library, or ship a library built without them.")
endif()
