# Settings of every Windows build (cross-built with
# cmake/toolchain-mingw64.cmake): the Windows 10 API in its wide-character
# form, and GoogleTest built from Debian's source package for the tests that
# run under wine (tests/win32). The program's own unit tests and benchmarks
# are Linux builds.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
set(KOR_BENCH OFF)

if(KOR_TESTS)
  enable_testing()
  # GoogleTest from Debian's source package, only the library itself.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -Wno-error)
endif()
