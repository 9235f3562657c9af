# The program's resources and its MSI package. The project's version (project() in the top
# CMakeLists.txt) feeds both; tests build a second program and package of a higher version with
# the same functions.

find_program(TALLOWGATE_WINDMC x86_64-w64-mingw32-windmc REQUIRED)
find_program(TALLOWGATE_WIXL wixl REQUIRED)
find_program(TALLOWGATE_MSIBUILD msibuild REQUIRED)
find_program(TALLOWGATE_MSIINFO msiinfo REQUIRED)
find_program(TALLOWGATE_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
find_program(TALLOWGATE_WINDRES x86_64-w64-mingw32-windres REQUIRED)

set(TALLOWGATE_APP_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../src/app)
set(TALLOWGATE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(TALLOWGATE_WXS ${TALLOWGATE_PACKAGING_DIR}/Tallowgate.wxs)
set(TALLOWGATE_HOST_MANIFEST_FILE ${TALLOWGATE_PACKAGING_DIR}/native-messaging-host.json)
set(TALLOWGATE_SYSTEM_DLLS ${TALLOWGATE_PACKAGING_DIR}/windows-system-dlls.txt)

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
#                        [VENDOR_DEPENDS targets-or-files...] [VENDOR_LIBRARY_DEPENDENCIES dlls...]
#                        PRODUCT_NAME name OUTPUT file.msi [RELEASE] [ALL]
#                        [SIGNING_PKCS12 file [SIGNING_PASSWORD_FILE file]])
# Builds an MSI from packaging/Tallowgate.wxs: the program (whatever its output name) is shipped
# as Tallowgate.exe, the vendor library as WinDataCollect.dll and each of
# VENDOR_LIBRARY_DEPENDENCIES under its own name beside it, with the host manifest. For a RELEASE
# the vendor library's imports are checked first. The steps, in order: stage the files (the
# program signed when a certificate is given), check the vendor library (RELEASE), wixl, finish
# the database, sign the package (with a certificate).
function(tallowgate_add_package target)
  cmake_parse_arguments(ARG "ALL;RELEASE"
                        "VERSION;PROGRAM;VENDOR_LIBRARY;PRODUCT_NAME;OUTPUT;SIGNING_PKCS12;SIGNING_PASSWORD_FILE"
                        "VENDOR_DEPENDS;VENDOR_LIBRARY_DEPENDENCIES" ${ARGN})
  # wixl takes file sources relative to its working directory only (an absolute one fails), so
  # the files are staged beside it under the names they are installed with.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target}_stage)
  get_filename_component(output_directory ${ARG_OUTPUT} DIRECTORY)

  # One component per DLL shipped beside the vendor library, in include files for the wxs.
  set(components "<Include>\n")
  set(references "<Include>\n")
  set(copy_dependencies)
  set(vendor_files ${stage}/WinDataCollect.dll)
  set(finish_files TallowgateExe=${stage}/Tallowgate.exe WinDataCollectDll=${stage}/WinDataCollect.dll)
  set(count 0)
  foreach(dependency IN LISTS ARG_VENDOR_LIBRARY_DEPENDENCIES)
    get_filename_component(name "${dependency}" NAME)
    string(TOLOWER "${name}" lower)
    if(lower MATCHES "^(tallowgate\\.exe|windatacollect\\.dll|native-messaging-host\\.json)$")
      message(FATAL_ERROR "${dependency}: a DLL beside the vendor library cannot take the name of a packaged file")
    endif()
    math(EXPR count "${count} + 1")
    string(APPEND components
      "  <Component Id=\"VendorDependency${count}\" Guid=\"*\" Win64=\"yes\">\n"
      "    <File Id=\"VendorDependency${count}\" Name=\"${name}\" Source=\"${target}_stage/${name}\" KeyPath=\"yes\" />\n"
      "  </Component>\n")
    string(APPEND references "  <ComponentRef Id=\"VendorDependency${count}\" />\n")
    list(APPEND copy_dependencies COMMAND ${CMAKE_COMMAND} -E copy ${dependency} ${stage}/${name})
    list(APPEND vendor_files ${stage}/${name})
    list(APPEND finish_files VendorDependency${count}=${stage}/${name})
  endforeach()
  string(APPEND components "</Include>\n")
  string(APPEND references "</Include>\n")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_dependencies.wxi "${components}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_dependency_refs.wxi "${references}")

  set(check_vendor_library)
  if(ARG_RELEASE)
    set(check_vendor_library
      COMMAND ${CMAKE_COMMAND} -D OBJDUMP=${TALLOWGATE_OBJDUMP} -D ALLOWED=${TALLOWGATE_SYSTEM_DLLS}
              -P ${TALLOWGATE_PACKAGING_DIR}/check-vendor-imports.cmake -- ${vendor_files})
  endif()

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
    ${copy_dependencies}
    COMMAND ${CMAKE_COMMAND} -E copy ${TALLOWGATE_HOST_MANIFEST_FILE} ${stage}/native-messaging-host.json
    ${check_vendor_library}
    COMMAND ${CMAKE_COMMAND} -D OUTPUT=${ARG_OUTPUT} -P ${TALLOWGATE_PACKAGING_DIR}/run-wixl.cmake --
            ${TALLOWGATE_WIXL} -a x64
            -D Version=${ARG_VERSION} -D ProductName=${ARG_PRODUCT_NAME}
            -D ProgramFile=${target}_stage/Tallowgate.exe -D VendorLibrary=${target}_stage/WinDataCollect.dll
            -D VendorDependencies=${target}_dependencies.wxi -D VendorDependencyRefs=${target}_dependency_refs.wxi
            -D HostManifest=${target}_stage/native-messaging-host.json
            -o ${ARG_OUTPUT} ${TALLOWGATE_WXS}
    COMMAND ${CMAKE_COMMAND} -D MSI=${ARG_OUTPUT} -D MSIBUILD=${TALLOWGATE_MSIBUILD} -D MSIINFO=${TALLOWGATE_MSIINFO}
            -D WINDRES=${TALLOWGATE_WINDRES}
            -P ${TALLOWGATE_PACKAGING_DIR}/finish-package.cmake -- ${finish_files}
    # Last of all: nothing may change the database after it is signed.
    ${sign_package}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${ARG_PROGRAM} ${ARG_VENDOR_DEPENDS} ${ARG_VENDOR_LIBRARY_DEPENDENCIES} ${TALLOWGATE_WXS}
            ${TALLOWGATE_HOST_MANIFEST_FILE} ${TALLOWGATE_PACKAGING_DIR}/arguments.cmake
            ${TALLOWGATE_PACKAGING_DIR}/check-vendor-imports.cmake ${TALLOWGATE_SYSTEM_DLLS}
            ${TALLOWGATE_PACKAGING_DIR}/run-wixl.cmake ${TALLOWGATE_PACKAGING_DIR}/finish-package.cmake
            ${signing_depends}
    COMMENT "Building ${ARG_OUTPUT}"
    VERBATIM)
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
  else()
    add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
  endif()
endfunction()
