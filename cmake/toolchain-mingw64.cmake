# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-thread
# flavour: the win32-thread one has no std::mutex). Programs are linked
# statically, so a test runs under wine without any runtime DLL beside it.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     -DKOR_WIN_DEPS_PREFIX=$(scripts/build-win-deps.sh)
#
# KOR_WIN_DEPS_PREFIX (or the variable of that name in the environment) is
# the prefix with OpenSSL and Jansson for Windows that
# scripts/build-win-deps.sh makes; with it the whole program builds, without
# it only the parts that need neither (KOR_WIN32_PARTIAL).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KOR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT KOR_WIN_DEPS_PREFIX AND DEFINED ENV{KOR_WIN_DEPS_PREFIX})
  set(KOR_WIN_DEPS_PREFIX "$ENV{KOR_WIN_DEPS_PREFIX}")
endif()
if(KOR_WIN_DEPS_PREFIX)
  # Searched like the mingw root; pkg-config sees only this prefix, never the
  # build machine's own libraries.
  list(APPEND CMAKE_FIND_ROOT_PATH ${KOR_WIN_DEPS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KOR_WIN_DEPS_PREFIX})
  set(OPENSSL_ROOT_DIR ${KOR_WIN_DEPS_PREFIX})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ENV{PKG_CONFIG_LIBDIR} ${KOR_WIN_DEPS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Tests run through wine; CTest prefixes every test command with this.
find_program(KOR_WINE wine)
if(KOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOR_WINE})
endif()
