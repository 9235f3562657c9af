# How everything built for Windows is compiled and linked: the same bytes from the same sources,
# wherever the tree lies and whenever it is built. Included before any target.

# No link time in the PE header; no build folder in the file names the compiler embeds; a DLL's
# default image base not derived from the path it is written to.
add_link_options(LINKER:--no-insert-timestamp LINKER:--disable-auto-image-base)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.;-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")
