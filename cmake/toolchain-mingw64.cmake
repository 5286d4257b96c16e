# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-thread
# flavour: the win32-thread one has no std::mutex). Programs are linked
# statically, so a test runs under wine without any runtime DLL beside it.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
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

# Tests run through wine; CTest prefixes every test command with this.
find_program(KOR_WINE wine)
if(KOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOR_WINE})
endif()
