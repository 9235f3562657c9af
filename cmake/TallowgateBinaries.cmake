# How everything built for Windows is compiled and linked: hardened, and the same bytes from the
# same sources wherever the tree lies and whenever it is built. Included before any target.

# Stack canaries in every function with an array or an address-taken local, and checked copies
# where the compiler knows the buffer size (MinGW-w64's libssp, linked statically with the
# rest). The flag is needed on the link line too, or __stack_chk_fail stays unresolved.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
add_compile_definitions($<$<COMPILE_LANGUAGE:C,CXX>:_FORTIFY_SOURCE=2>)
add_link_options(-fstack-protector-strong)

# ASLR (with 64-bit entropy) and DEP, stated even though binutils sets them today: a change of
# default must not quietly turn them off.
add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)

# No link time in the PE header; no build folder in the file names the compiler embeds; a DLL's
# default image base not derived from the path it is written to.
add_link_options(LINKER:--no-insert-timestamp LINKER:--disable-auto-image-base)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")

find_program(TALLOWGATE_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)

# tallowgate_strip_program(TARGET)
# Ships the program without symbols or debug sections, and keeps them beside it as
# <program>.debug, which the program names in a GNU debuglink for debuggers and crash analysis.
# objcopy stamps the current time into the PE header unless SOURCE_DATE_EPOCH says otherwise.
function(tallowgate_strip_program target)
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${TALLOWGATE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping ${target}, its symbols kept beside it in a .debug copy"
    VERBATIM)
endfunction()
