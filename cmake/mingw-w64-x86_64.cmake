# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model, which std::thread needs). Used by scripts/build-windows for the
# dependencies and for tavrin itself.
#
# TAVRIN_WINDOWS_DEPS names the prefix of the cross-built static libraries;
# it is searched together with the MinGW-w64 system root, and nothing of the
# build machine's own headers and libraries is ever picked up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects run this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(_tavrin_pc /usr/x86_64-w64-mingw32/lib/pkgconfig)
if(TAVRIN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TAVRIN_WINDOWS_DEPS}")
  set(_tavrin_pc "${TAVRIN_WINDOWS_DEPS}/lib/pkgconfig:${_tavrin_pc}")
endif()
# pkg-config must not offer the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${_tavrin_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static libraries only: the executable may need no DLL but Windows' own.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
