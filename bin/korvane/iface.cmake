# Packet buffers, the WireGuard device with its peer table, the packet paths
# and the peer timer (kor_iface); the peer-set update and the statistics
# line, which read the band configuration (kor_peers).
#
# The adapter (korvane_tunnel_iface_write, _close) is left to the final link:
# the program links its real adapter, the tests the capturing stand-in of
# tests/iface.
if(NOT TARGET kor_wg)
  return()
endif()
set(KOR_IFACE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KOR_IFACE_TESTS ${PROJECT_SOURCE_DIR}/tests/iface)

add_library(kor_iface STATIC ${KOR_IFACE_DIR}/korvane_pbuf.cc ${KOR_IFACE_DIR}/korvane_iface.cc
  ${KOR_IFACE_DIR}/korvane_paths.cc ${KOR_IFACE_DIR}/korvane_timers.cc)
target_include_directories(kor_iface PUBLIC ${KOR_IFACE_DIR})
target_link_libraries(kor_iface PUBLIC kor_wg kor_callout kor_program kor)

add_library(kor_peers STATIC ${KOR_IFACE_DIR}/korvane_peers.cc)
target_include_directories(kor_peers PUBLIC ${KOR_IFACE_DIR})
target_link_libraries(kor_peers PUBLIC kor_iface kor_band)

if(KOR_TESTS OR KOR_BENCH OR KOR_FUZZ)
  # Devices on loopback sockets driven like the main loop drives them, a
  # small relay, the adapter stand-in that captures what is delivered.
  add_library(kor_iface_harness STATIC ${KOR_IFACE_TESTS}/iface_harness.cc)
  target_include_directories(kor_iface_harness PUBLIC ${KOR_IFACE_TESTS})
  target_link_libraries(kor_iface_harness PUBLIC kor_iface kor)
endif()

if(KOR_TESTS)
  kor_add_test(korvane_pbuf_test SOURCES ${KOR_IFACE_DIR}/korvane_pbuf_test.cc LIBS kor_iface)
  kor_add_test(korvane_iface_test SOURCES ${KOR_IFACE_DIR}/korvane_iface_test.cc
    LIBS kor_iface kor_iface_harness)
  kor_add_test(korvane_paths_test SOURCES ${KOR_IFACE_DIR}/korvane_paths_test.cc
    LIBS kor_iface_harness)
  kor_add_test(korvane_timers_test SOURCES ${KOR_IFACE_DIR}/korvane_timers_test.cc
    LIBS kor_iface_harness)
  kor_add_test(korvane_peers_test
    SOURCES ${KOR_IFACE_DIR}/korvane_peers_test.cc ${PROJECT_SOURCE_DIR}/tests/band/band_test_util.cc
    LIBS kor_peers kor_iface_harness)
  target_include_directories(korvane_peers_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/band)
  # A relay on port 82 (root): two devices without a direct path, and a
  # session moving from a cut direct path to the relay.
  kor_add_test(korvane_relay_test SOURCES ${KOR_IFACE_DIR}/korvane_relay_test.cc
    LIBS kor_iface_harness LABELS integration TIMEOUT 60)
endif()

if(KOR_BENCH)
  # route -> seal -> send and receive -> open -> deliver through two
  # devices, against OpenSSL's AEAD on the same bytes. Not a test.
  add_executable(korvane_dataplane_bench ${KOR_IFACE_DIR}/korvane_dataplane_bench.cc)
  target_link_libraries(korvane_dataplane_bench PRIVATE kor_iface_harness OpenSSL::Crypto)
  # The peer-set update and the lookups of the packet paths for bands of 1,
  # 1,000 and 10,000 peers. Not a test; it borrows the band test helpers.
  if(KOR_TESTS)
    add_executable(korvane_peers_bench ${KOR_IFACE_DIR}/korvane_peers_bench.cc
      ${PROJECT_SOURCE_DIR}/tests/band/band_test_util.cc)
    target_include_directories(korvane_peers_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/band)
    target_link_libraries(korvane_peers_bench PRIVATE kor_peers kor_iface_harness kor_testsupport
      GTest::gtest)
  endif()
endif()
