# The program's resources and its MSI package. The project's version (project() in the top
# CMakeLists.txt) feeds both; tests build a second program and package of a higher version with
# the same functions.

find_program(TALLOWGATE_WINDMC x86_64-w64-mingw32-windmc REQUIRED)
find_program(TALLOWGATE_WIXL wixl REQUIRED)

set(TALLOWGATE_APP_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/app)
set(TALLOWGATE_WXS ${CMAKE_CURRENT_LIST_DIR}/../packaging/Tallowgate.wxs)
set(TALLOWGATE_HOST_MANIFEST_FILE ${CMAKE_CURRENT_LIST_DIR}/../packaging/native-messaging-host.json)

# tallowgate_add_program_resources(TARGET VERSION)
# Adds the version resource (VERSION as x.y.z.0), the application manifest and the event message
# table to an executable.
function(tallowgate_add_program_resources target version)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  file(MAKE_DIRECTORY ${out})
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "version '${version}' is not major.minor.patch")
  endif()
  list(JOIN parts "," commas)
  set(TALLOWGATE_FILE_VERSION "${version}.0")
  set(TALLOWGATE_FILE_VERSION_COMMAS "${commas},0")
  set(TALLOWGATE_MANIFEST_FILE ${out}/Tallowgate.exe.manifest)
  configure_file(${TALLOWGATE_APP_SOURCE_DIR}/Tallowgate.exe.manifest.in ${TALLOWGATE_MANIFEST_FILE} @ONLY)
  configure_file(${TALLOWGATE_APP_SOURCE_DIR}/Tallowgate.rc.in ${out}/Tallowgate.rc @ONLY)
  add_custom_command(
    OUTPUT ${out}/event_messages.rc ${out}/MSG00409.bin ${out}/event_messages.h
    COMMAND ${TALLOWGATE_WINDMC} -r ${out} -h ${out} ${TALLOWGATE_APP_SOURCE_DIR}/event_messages.mc
    DEPENDS ${TALLOWGATE_APP_SOURCE_DIR}/event_messages.mc
    COMMENT "Compiling the event message table for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/Tallowgate.rc)
  set_source_files_properties(${out}/Tallowgate.rc PROPERTIES
    OBJECT_DEPENDS "${out}/event_messages.rc;${out}/MSG00409.bin;${TALLOWGATE_MANIFEST_FILE}"
    INCLUDE_DIRECTORIES ${out})
endfunction()

# tallowgate_add_package(TARGET VERSION version PROGRAM exe-target VENDOR_LIBRARY path
#                        PRODUCT_NAME name OUTPUT file.msi [ALL]
#                        [SIGNING_PKCS12 file [SIGNING_PASSWORD_FILE file]])
# Builds an MSI from packaging/Tallowgate.wxs: the program (whatever its output name) is shipped
# as Tallowgate.exe, the vendor library as WinDataCollect.dll, beside the host manifest. With a
# certificate, the program is signed before it goes into the package and the package last.
function(tallowgate_add_package target)
  cmake_parse_arguments(ARG "ALL" "VERSION;PROGRAM;VENDOR_LIBRARY;PRODUCT_NAME;OUTPUT;SIGNING_PKCS12;SIGNING_PASSWORD_FILE"
                        "VENDOR_DEPENDS" ${ARGN})
  # wixl takes file sources relative to its working directory only (an absolute one fails), so
  # the files are staged beside it under the names they are installed with.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}_stage)
  get_filename_component(output_directory ${ARG_OUTPUT} DIRECTORY)
  tallowgate_signing_commands(sign_program ${stage}/Tallowgate.exe "${ARG_SIGNING_PKCS12}" "${ARG_SIGNING_PASSWORD_FILE}")
  tallowgate_signing_commands(sign_package ${ARG_OUTPUT} "${ARG_SIGNING_PKCS12}" "${ARG_SIGNING_PASSWORD_FILE}")
  set(signing_depends)
  if(ARG_SIGNING_PKCS12)
    set(signing_depends ${ARG_SIGNING_PKCS12} ${ARG_SIGNING_PASSWORD_FILE} ${TALLOWGATE_SIGN_SCRIPT})
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    # A failed build leaves no earlier (perhaps unsigned) package at the output path.
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${output_directory}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_PROGRAM}> ${stage}/Tallowgate.exe
    ${sign_program}
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_VENDOR_LIBRARY} ${stage}/WinDataCollect.dll
    COMMAND ${CMAKE_COMMAND} -E copy ${TALLOWGATE_HOST_MANIFEST_FILE} ${stage}/native-messaging-host.json
    COMMAND ${TALLOWGATE_WIXL} -a x64
            -D Version=${ARG_VERSION} -D ProductName=${ARG_PRODUCT_NAME}
            -D ProgramFile=${target}_stage/Tallowgate.exe -D VendorLibrary=${target}_stage/WinDataCollect.dll
            -D HostManifest=${target}_stage/native-messaging-host.json
            -o ${ARG_OUTPUT} ${TALLOWGATE_WXS}
    ${sign_package}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${ARG_PROGRAM} ${ARG_VENDOR_DEPENDS} ${TALLOWGATE_WXS} ${TALLOWGATE_HOST_MANIFEST_FILE} ${signing_depends}
    COMMENT "Building ${ARG_OUTPUT}"
    VERBATIM)
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
  else()
    add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
  endif()
endfunction()
