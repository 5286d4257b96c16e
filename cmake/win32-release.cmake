# The Windows release zip in the build tree (target korvane_zip, part of
# the default build): korvane.exe, the README, korvane's licence (LICENSE)
# and the license texts of what is linked into it statically: OpenSSL, Jansson, and mingw-w64's start-up
# code and thread library (its Debian copyright file).
set(KOR_ZIP_DIR ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64)
set(KOR_ZIP ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64.zip)
set(KOR_ZIP_LICENSES ${KOR_WIN_DEPS_PREFIX}/share/licenses/OpenSSL-LICENSE.txt
  ${KOR_WIN_DEPS_PREFIX}/share/licenses/Jansson-LICENSE.txt)
set(KOR_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-common/copyright)
add_custom_command(OUTPUT ${KOR_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:korvane> ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/LICENSE ${KOR_ZIP_LICENSES} ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${KOR_MINGW_COPYRIGHT} ${KOR_ZIP_DIR}/mingw-w64-runtime-COPYRIGHT.txt
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KOR_ZIP} --format=zip -- korvane-${PROJECT_VERSION}-win64
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS korvane ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${KOR_ZIP_LICENSES}
    ${KOR_MINGW_COPYRIGHT}
  COMMENT "Release zip ${KOR_ZIP}"
  VERBATIM)
add_custom_target(korvane_zip ALL DEPENDS ${KOR_ZIP})
