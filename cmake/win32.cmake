# Settings of every Windows build (cross-built with
# cmake/toolchain-mingw64.cmake): the Windows 10 API in its wide-character
# form, and GoogleTest built from Debian's source package for the tests that
# run under wine (tests/win32). The program's own unit tests and benchmarks
# are Linux builds.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
# No path of the build machine in what is built: source and build folders
# as relative names in assertion texts and debug data.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>)
# The version resource's numbers (bin/korvane/win32/korvane.rc).
set(KOR_VERSION_RC_DIR ${PROJECT_BINARY_DIR}/generated)
file(WRITE ${KOR_VERSION_RC_DIR}/korvane_version_rc.h.in
  "#define KOR_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}\n"
  "#define KOR_VERSION_MINOR ${PROJECT_VERSION_MINOR}\n"
  "#define KOR_VERSION_PATCH ${PROJECT_VERSION_PATCH}\n"
  "#define KOR_VERSION_TEXT \"${PROJECT_VERSION}.0\"\n")
configure_file(${KOR_VERSION_RC_DIR}/korvane_version_rc.h.in
  ${KOR_VERSION_RC_DIR}/korvane_version_rc.h COPYONLY)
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
