# Cross build of the Windows executable with Debian's mingw-w64 (posix thread
# flavour, so std::thread and std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRAMEND_WINDOWS_DEPS)

set(MIRAMEND_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIRAMEND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRAMEND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRAMEND_MINGW_TRIPLE}-windres)

# The target's libraries: mingw's own and the static dependencies built by
# scripts/build-windows-deps.sh (passed as MIRAMEND_WINDOWS_DEPS).
set(CMAKE_FIND_ROOT_PATH /usr/${MIRAMEND_MINGW_TRIPLE})
if(DEFINED MIRAMEND_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MIRAMEND_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${MIRAMEND_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC checks format(printf) attributes against the Microsoft printf here,
# while the program formats with mingw's C99 printf (%zu, %llu); the Linux
# build checks the same formats.
# GCC 12 of mingw-w64 also reports false -Wrestrict overlaps inside
# libstdc++'s string code when optimising.
set(CMAKE_CXX_FLAGS_INIT "-Wno-format -Wno-restrict")

# Static libraries only, and a self-contained executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs of the build (tests) run under Wine.
find_program(MIRAMEND_WINE NAMES wine wine64)
if(MIRAMEND_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRAMEND_WINE})
endif()

# pkg-config must see the target's .pc files only.
if(DEFINED MIRAMEND_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${MIRAMEND_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(OPENSSL_ROOT_DIR ${MIRAMEND_WINDOWS_DEPS})
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
