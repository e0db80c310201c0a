# Initial cache for a release build that runs on any Linux host:
#   cmake -C cmake/dist.cmake [-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake] ...
# Optimised, stripped, and linked fully static: a host reached over ssh may
# have another glibc, no libstdc++ of ours and no libsodium at all.
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(DUDAVE_TESTS OFF CACHE BOOL "")
set(DUDAVE_BENCH OFF CACHE BOOL "")
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/static.cmake CACHE FILEPATH "")
