# Band membership: enrollment and the band file, the configuration manager
# and its fetch, the UDP listen port (target kor_band).

add_library(kor_band STATIC
  korvane_enroll.cc korvane_confmgr.cc korvane_fetch.cc korvane_connmgr.cc
  korvane_bandfile.cc)
if(WIN32)
  target_sources(kor_band PRIVATE win32/korvane_bandfile.cc win32/korvane_replace_file.cc
    win32/korvane_ifaddrs_list.cc win32/korvane_machine.cc win32/korvane_claim.cc)
  target_include_directories(kor_band PRIVATE ${PROJECT_SOURCE_DIR}/lib/libkor/win32)
  target_link_libraries(kor_band PUBLIC iphlpapi)
else()
  target_sources(kor_band PRIVATE posix/korvane_bandfile.cc posix/korvane_ifaddrs_list.cc
    posix/korvane_service.cc posix/korvane_claim.cc)
endif()
target_include_directories(kor_band PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/wireguard)
target_link_libraries(kor_band PUBLIC kor_net kor_crypto kor_stun kor_iface kor_program kor
  kor_status_report PkgConfig::JANSSON)

if(KOR_TESTS AND NOT WIN32)
  set(KOR_BAND_TEST_HELPERS ${PROJECT_SOURCE_DIR}/tests/band/band_test_util.cc)
  kor_add_test(korvane_enroll_test
    SOURCES korvane_enroll_test.cc ${KOR_BAND_TEST_HELPERS} LIBS kor_band)
  kor_add_test(korvane_confmgr_test
    SOURCES korvane_confmgr_test.cc ${KOR_BAND_TEST_HELPERS} LIBS kor_band)
  kor_add_test(korvane_connmgr_test
    SOURCES korvane_connmgr_test.cc ${KOR_BAND_TEST_HELPERS} LIBS kor_band)
  foreach(t korvane_enroll_test korvane_confmgr_test korvane_connmgr_test)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/band)
  endforeach()

  # Against the control service of the test tree (a real TLS server).
  kor_add_test(band_service_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/band/band_service_test.cc ${KOR_BAND_TEST_HELPERS}
    LIBS kor_band LABELS integration TIMEOUT 120)
  kor_add_test(band_cli_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/band/band_cli_test.cc ${KOR_BAND_TEST_HELPERS}
    LIBS kor_band LABELS integration TIMEOUT 120)
  # Runs itself inside a network namespace (root; skipped otherwise).
  kor_add_test(band_ifaddrs_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/band/band_ifaddrs_test.cc ${KOR_BAND_TEST_HELPERS}
    LIBS kor_band LABELS integration TIMEOUT 60)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)  # test oracle only
  target_link_libraries(band_service_test PRIVATE PkgConfig::SODIUM)
  foreach(t band_service_test band_cli_test band_ifaddrs_test)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/band)
  endforeach()
  add_dependencies(band_cli_test korvane)
endif()
