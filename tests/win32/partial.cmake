# The Windows build without OpenSSL and Jansson (KOR_WIN32_PARTIAL), included
# by the top-level CMakeLists.txt in place of its usual body: libkor, the
# program's parts that need neither library, the Windows adapter and their
# tests, run under wine through CMAKE_CROSSCOMPILING_EMULATOR.

add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)

if(KOR_TESTS)
  enable_testing()
  # GoogleTest from Debian's source package, only the library itself.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  target_compile_options(gtest PRIVATE -Wno-error)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/lib/libkor ${PROJECT_BINARY_DIR}/lib/libkor)
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/win32 ${PROJECT_BINARY_DIR}/tests/win32)
