# The Windows build without OpenSSL and Jansson (KOR_WIN32_PARTIAL), included
# by the top-level CMakeLists.txt in place of its usual body: libkor, the
# program's parts that need neither library, the Windows adapter and their
# tests, run under wine through CMAKE_CROSSCOMPILING_EMULATOR.

include(${PROJECT_SOURCE_DIR}/cmake/win32.cmake)

add_subdirectory(${PROJECT_SOURCE_DIR}/lib/libkor ${PROJECT_BINARY_DIR}/lib/libkor)
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/win32 ${PROJECT_BINARY_DIR}/tests/win32)
