# Included at the end of project() by the release build (cmake/dist.cmake),
# after the platform defaults that it overrides.

# Libraries found by name (libsodium through pkg-config) resolve to their
# archives, never to a shared object the linker would then refuse.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# -static: no dynamic loader, no shared library. --fatal-warnings turns glibc's
# "Using 'getpwuid' in statically linked applications requires at runtime the
# shared libraries from the glibc version used for linking" into a failed
# build: a name service look-up, dlopen or iconv module would load files of
# the build machine's glibc on the foreign host.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -s -Wl,--gc-sections -Wl,--fatal-warnings")
add_compile_options(-ffunction-sections -fdata-sections)
