# cmake -D MSI=file.msi -D MSIBUILD=... -D MSIINFO=... -D WINDRES=...
#       -P finish-package.cmake -- FILE_ID=staged-file...
#
# Completes the database wixl built from Tallowgate.wxs with what wixl cannot write (the comment
# at the top of Tallowgate.wxs says what and why). FILE_ID=staged-file names each shipped PE file
# by its File table key; those with a version resource become versioned files.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/arguments.cmake)

# The rows of one table as lists of fields ("|" between fields), without msiinfo's three header
# lines (column names, column types, table name and keys).
function(read_rows table out)
  execute_process(COMMAND "${MSIINFO}" export "${MSI}" ${table}
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "finish-package: cannot read the ${table} table of ${MSI}: ${error}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(FILTER lines EXCLUDE REGEX "^$")
  list(SUBLIST lines 3 -1 lines)
  set(rows)
  foreach(line IN LISTS lines)
    string(REPLACE "\t" "|" line "${line}")
    list(APPEND rows "${line}")
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

function(field row index out)
  string(REPLACE "|" ";" fields "${row}|")
  list(GET fields ${index} value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# VERSION and LANGUAGE of a file's version resource (languages as Windows Installer lists them,
# decimal, comma-separated); both empty when the file has none.
function(read_file_version file version_out language_out)
  set(version "")
  set(languages)
  execute_process(COMMAND "${WINDRES}" -i "${file}" -O rc
                  RESULT_VARIABLE result OUTPUT_VARIABLE resources ERROR_VARIABLE error)
  if(NOT result EQUAL 0 AND NOT error MATCHES "no resource")
    message(FATAL_ERROR "finish-package: cannot read the resources of ${file}: ${error}")
  endif()
  set(number "([0-9]+)[ \t]*,[ \t]*")
  if(resources MATCHES "\n[ \t]*FILEVERSION[ \t]+${number}${number}${number}([0-9]+)")
    set(version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
    # Pairs of language and code page.
    if(resources MATCHES "VALUE \"Translation\",([x0-9A-Fa-f, \t]+)")
      string(REPLACE "," ";" pairs "${CMAKE_MATCH_1}")
      set(is_language ON)
      foreach(value IN LISTS pairs)
        string(STRIP "${value}" value)
        if(is_language)
          math(EXPR value "${value}")
          list(APPEND languages ${value})
          set(is_language OFF)
        else()
          set(is_language ON)
        endif()
      endforeach()
    endif()
  endif()
  list(JOIN languages "," language)
  set(${version_out} "${version}" PARENT_SCOPE)
  set(${language_out} "${language}" PARENT_SCOPE)
endfunction()

set(queries)

# Versioned files carry version and language, and no hash: Windows Installer compares a versioned
# file by version, and a hash would make it an unversioned one.
tallowgate_script_arguments(files)
foreach(entry IN LISTS files)
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "finish-package: '${entry}' is not FILE_ID=file")
  endif()
  set(file_id "${CMAKE_MATCH_1}")
  read_file_version("${CMAKE_MATCH_2}" version language)
  if(version)
    list(APPEND queries
      "UPDATE `File` SET `Version` = '${version}', `Language` = '${language}' WHERE `File` = '${file_id}'"
      "DELETE FROM `MsiFileHash` WHERE `File_` = '${file_id}'")
  endif()
endforeach()

# Every service is vital: one that cannot be installed fails the installation.
read_rows(ServiceInstall services)
foreach(row IN LISTS services)
  field("${row}" 0 key)
  field("${row}" 5 error_control)
  math(EXPR error_control "${error_control} | 32768")
  list(APPEND queries "UPDATE `ServiceInstall` SET `ErrorControl` = ${error_control} WHERE `ServiceInstall` = '${key}'")
endforeach()

# A range from one version to the same version includes it. Every column of an Upgrade row is
# part of its key, so the row is written again.
read_rows(Upgrade upgrades)
foreach(row IN LISTS upgrades)
  field("${row}" 0 code)
  field("${row}" 1 minimum)
  field("${row}" 2 maximum)
  field("${row}" 3 language)
  field("${row}" 4 attributes)
  field("${row}" 5 remove)
  field("${row}" 6 property)
  math(EXPR maximum_included "${attributes} & 512")
  if(minimum AND minimum STREQUAL maximum AND maximum_included EQUAL 0)
    math(EXPR attributes "${attributes} | 768")
    list(APPEND queries
      "DELETE FROM `Upgrade` WHERE `ActionProperty` = '${property}'"
      "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Language`, `Attributes`, `Remove`, `ActionProperty`) VALUES ('${code}', '${minimum}', '${maximum}', '${language}', ${attributes}, '${remove}', '${property}')")
  endif()
endforeach()

# Restart after 5 s on the first and second failure, nothing on the third, the count reset after
# a day; the flag makes a stop with an error exit code count as a failure too. Type 3170: an
# executable run from a directory (34), deferred (0x400) as LocalSystem (0x800), its exit code
# ignored (0x40): a service without failure actions is better than no service. Only when the
# service's component is installed, between InstallServices (5800) and StartServices (5900).
set(sc "\"[System64Folder]sc.exe\"")
set(failure_actions
  "SetServiceFailureActions|${sc} failure OrlennTallowgate reset= 86400 actions= restart/5000/restart/5000//0|5810"
  "SetServiceFailureFlag|${sc} failureflag OrlennTallowgate 1|5820")
foreach(action IN LISTS failure_actions)
  field("${action}" 0 name)
  field("${action}" 1 command)
  field("${action}" 2 sequence)
  list(APPEND queries
    "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('${name}', 3170, 'TallowgateFolder', '${command}')"
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('${name}', '$Program=3', ${sequence})")
endforeach()

set(arguments)
foreach(query IN LISTS queries)
  list(APPEND arguments -q "${query}")
endforeach()
execute_process(COMMAND "${MSIBUILD}" "${MSI}" ${arguments} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
string(STRIP "${output}${error}" said)
if(NOT result EQUAL 0 OR NOT said STREQUAL "")
  file(REMOVE "${MSI}")
  message(FATAL_ERROR "finish-package: msibuild (exit ${result}) said:\n${said}")
endif()
