# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work). The Windows libraries built by scripts/build-windows.sh sit in one prefix,
# given as QUILL_WINDEPS_PREFIX (cache variable or environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT QUILL_WINDEPS_PREFIX AND DEFINED ENV{QUILL_WINDEPS_PREFIX})
    set(QUILL_WINDEPS_PREFIX $ENV{QUILL_WINDEPS_PREFIX})
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILL_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${QUILL_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows builds' .pc files only, never the machine's Linux ones.
if(QUILL_WINDEPS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} ${QUILL_WINDEPS_PREFIX}/lib/pkgconfig)
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Test programs (and gtest's discovery) run under Wine.
find_program(QUILL_WINE wine)
if(QUILL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILL_WINE})
endif()
