# Cross-building for 64-bit Windows with MinGW-w64 on Debian; the tests run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# KIVO_WINDOWS_PREFIX names the folder that holds the cross-built third-party libraries
# (tools/windows makes it); the compiler's own folder is searched after it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

# The -posix compilers: std::thread, std::mutex and friends need their thread model.
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT KIVO_WINDOWS_PREFIX AND DEFINED ENV{KIVO_WINDOWS_PREFIX})
  set(KIVO_WINDOWS_PREFIX $ENV{KIVO_WINDOWS_PREFIX})
endif()
set(KIVO_WINDOWS_PREFIX "${KIVO_WINDOWS_PREFIX}" CACHE PATH "Cross-built third-party libraries for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${KIVO_WINDOWS_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the import library of a DLL would make the program need that
# DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config reads the cross-built libraries' .pc files, never the build machine's.
if(KIVO_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${KIVO_WINDOWS_PREFIX}/lib/pkgconfig:${KIVO_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# The C and C++ runtimes and winpthread are linked in, so KiVo.exe needs only the DLLs
# that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest and the test discovery run the programs under Wine.
find_program(KIVO_WINE wine)
if(KIVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_WINE})
endif()
