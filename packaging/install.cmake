# Installation: `cmake --install <build> [--prefix <dir>]` puts the program
# into <prefix>/bin and, on Linux, the systemd unit and its system user into
# <prefix>/lib/systemd/system and <prefix>/lib/sysusers.d (both directories
# can be given: KOR_SYSTEMD_UNITDIR, KOR_SYSUSERSDIR).
include(GNUInstallDirs)

if(TARGET korvane)
  install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(UNIX AND NOT APPLE)
  set(KOR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
      "Where the systemd unit goes (relative: under the install prefix)")
  set(KOR_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
      "Where the service's system user is declared (relative: under the install prefix)")
  # The unit names the installed program by its full path.
  set(KOR_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.service
                 ${PROJECT_BINARY_DIR}/packaging/korvane.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/korvane.service
          DESTINATION ${KOR_SYSTEMD_UNITDIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvane.sysusers
          DESTINATION ${KOR_SYSUSERSDIR} RENAME korvane.conf)
endif()

if(KOR_TESTS AND TARGET korvane AND UNIX AND NOT APPLE)
  kor_add_test(install_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_test.cc TIMEOUT 180)
  target_compile_definitions(install_test PRIVATE KOR_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KOR_BINARY_DIR="${PROJECT_BINARY_DIR}" KOR_INSTALL_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}")
  add_dependencies(install_test korvane)
endif()
