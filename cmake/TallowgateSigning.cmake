# Authenticode signing of the program and the package, when the build is given a certificate:
#
#   cmake --preset default -DTALLOWGATE_SIGNING_PKCS12=/path/to/certificate.p12 \
#         [-DTALLOWGATE_TIMESTAMP_URL=http://timestamp.example/]
#   TALLOWGATE_SIGNING_PASSWORD=... cmake --build --preset default --target msi
#
# The password is read from the environment when the package is built and never enters the
# cache. Without a certificate nothing is signed.
set(TALLOWGATE_SIGNING_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file of the code-signing certificate; its password is taken from the environment variable TALLOWGATE_SIGNING_PASSWORD at build time")
set(TALLOWGATE_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signatures; empty for none")
set(TALLOWGATE_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/sign-authenticode.sh)
find_program(TALLOWGATE_OSSLSIGNCODE osslsigncode REQUIRED)

if(TALLOWGATE_SIGNING_PKCS12 AND NOT EXISTS "${TALLOWGATE_SIGNING_PKCS12}")
  message(FATAL_ERROR "TALLOWGATE_SIGNING_PKCS12: no file ${TALLOWGATE_SIGNING_PKCS12}")
endif()

# tallowgate_signing_commands(VARIABLE FILE PKCS12 PASSWORD_FILE)
# Sets VARIABLE to the COMMAND arguments of add_custom_command that sign FILE in place with
# PKCS12, or to nothing when PKCS12 is empty. PASSWORD_FILE is for throwaway test certificates
# only; empty means the password comes from TALLOWGATE_SIGNING_PASSWORD.
function(tallowgate_signing_commands variable file pkcs12 password_file)
  if(NOT pkcs12)
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()
  set(options)
  if(TALLOWGATE_TIMESTAMP_URL)
    list(APPEND options --timestamp-url ${TALLOWGATE_TIMESTAMP_URL})
  endif()
  if(password_file)
    list(APPEND options --password-file ${password_file})
  endif()
  set(${variable} COMMAND ${TALLOWGATE_SIGN_SCRIPT} ${options} ${pkcs12} ${PROJECT_NAME} ${file} PARENT_SCOPE)
endfunction()

# tallowgate_warn_unsigned(FILE)
# The vendor library is the vendor's to sign: say so at configure time when it carries no
# signature. A changed file configures the build again.
function(tallowgate_warn_unsigned file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(extracted ${CMAKE_BINARY_DIR}/CMakeFiles/vendor-library-signature.der)
  execute_process(COMMAND ${TALLOWGATE_OSSLSIGNCODE} extract-signature -in "${file}" -out ${extracted}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${extracted})
  if(NOT result EQUAL 0)
    message(WARNING "The vendor library ${file} carries no Authenticode signature: Windows and application "
                    "control policies will not trust it by its publisher. Ask the vendor for a signed build.")
  endif()
endfunction()
