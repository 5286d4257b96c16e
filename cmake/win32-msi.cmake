# The Windows installer in the build tree (target korvane_msi, part of the
# default build): korvane-<version>-win64.msi from packaging/win32/korvane.wxs
# with wixl (Debian's package wixl, from msitools), beside the zip. wixl
# takes its files by names relative to the .wxs: they are staged with it
# in msi/. Without wixl the package is not made, with a note.
find_program(KOR_WIXL wixl)
set(KOR_WXS ${PROJECT_SOURCE_DIR}/packaging/win32/korvane.wxs)
# korvane's own licence is the tree's LICENSE; the others are those of the zip.
set(KOR_MSI_TEXTS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  ${KOR_ZIP_LICENSES})

# kor_add_msi(<target> <program target> <package> <staging folder>) builds
# the package around the program, installed as korvane.exe.
function(kor_add_msi target program msi dir)
  add_custom_command(OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${KOR_WXS} ${KOR_MSI_TEXTS} ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${program}> ${dir}/korvane.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${KOR_MINGW_COPYRIGHT} ${dir}/mingw-w64-runtime-COPYRIGHT.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${dir}
      ${KOR_WIXL} -a x64 -o ${msi} -D Version=${PROJECT_VERSION} korvane.wxs
    DEPENDS ${program} ${KOR_WXS} ${KOR_MSI_TEXTS} ${KOR_MINGW_COPYRIGHT}
    COMMENT "Installer ${msi}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${msi})
endfunction()

if(KOR_WIXL)
  kor_add_msi(korvane_msi korvane ${PROJECT_BINARY_DIR}/korvane-${PROJECT_VERSION}-win64.msi
    ${PROJECT_BINARY_DIR}/msi)
  # The same package around the program the runs under wine use (the IP
  # Helper calls wine lacks answered in it), for the service's end-to-end
  # run; the product's package above is checked by its tables.
  if(TARGET korvane_wine)
    kor_add_msi(korvane_wine_msi korvane_wine
      ${PROJECT_BINARY_DIR}/tests/win32/korvane-wine-${PROJECT_VERSION}-win64.msi
      ${PROJECT_BINARY_DIR}/tests/win32/msi-wine)
  endif()
else()
  message(STATUS "wixl not found: no installer (apt-get install wixl)")
endif()
