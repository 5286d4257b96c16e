# The Windows installer in the build tree (target korvane_msi, part of the
# default build): korvane-<version>-win64.msi from packaging/win32/korvane.wxs
# with wixl (Debian's package wixl, from msitools), beside the zip. wixl
# takes its files by names relative to the .wxs: they are staged with it
# in msi/. Without wixl the package is not made, with a note.
find_program(KOR_WIXL wixl)
set(KOR_MSI ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64.msi)
set(KOR_MSI_DIR ${PROJECT_BINARY_DIR}/msi)
set(KOR_WXS ${PROJECT_SOURCE_DIR}/packaging/win32/korvane.wxs)
# korvane's own licence is the tree's LICENSE; the others are those of the zip.
set(KOR_MSI_TEXTS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${KOR_ZIP_LICENSES})
if(KOR_WIXL)
  add_custom_command(OUTPUT ${KOR_MSI}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KOR_MSI_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_MSI_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:korvane> ${KOR_WXS} ${KOR_MSI_TEXTS}
      ${KOR_MSI_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${KOR_MINGW_COPYRIGHT} ${KOR_MSI_DIR}/mingw-w64-runtime-COPYRIGHT.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${KOR_MSI_DIR}
      ${KOR_WIXL} -a x64 -o ${KOR_MSI} -D Version=${PROJECT_VERSION} korvane.wxs
    DEPENDS korvane ${KOR_WXS} ${KOR_MSI_TEXTS} ${KOR_MINGW_COPYRIGHT}
    COMMENT "Installer ${KOR_MSI}"
    VERBATIM)
  add_custom_target(korvane_msi ALL DEPENDS ${KOR_MSI})
else()
  message(STATUS "wixl not found: no installer (apt-get install wixl)")
endif()
