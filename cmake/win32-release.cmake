# The Windows release zip in the build tree (target korvane_zip, part of
# the default build): korvane.exe, the README and the license texts of the
# two libraries linked into it statically.
set(KOR_ZIP_DIR ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64)
set(KOR_ZIP ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64.zip)
set(KOR_ZIP_LICENSES ${KOR_WIN_DEPS_PREFIX}/share/licenses/OpenSSL-LICENSE.txt
  ${KOR_WIN_DEPS_PREFIX}/share/licenses/Jansson-LICENSE.txt)
add_custom_command(OUTPUT ${KOR_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:korvane> ${PROJECT_SOURCE_DIR}/README.md
    ${KOR_ZIP_LICENSES} ${KOR_ZIP_DIR}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${KOR_ZIP} --format=zip -- korvane-${PROJECT_VERSION}-win64
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  DEPENDS korvane ${PROJECT_SOURCE_DIR}/README.md ${KOR_ZIP_LICENSES}
  COMMENT "Release zip ${KOR_ZIP}"
  VERBATIM)
add_custom_target(korvane_zip ALL DEPENDS ${KOR_ZIP})
