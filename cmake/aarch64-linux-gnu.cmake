# Cross build for linux/arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch -dev packages
# (libsodium-dev:arm64), which live beside the build machine's own under
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config must read the arm64 .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Header-only packages (nlohmann-json) and the compiler's own search paths
# are shared; libraries come only from the arm64 directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
