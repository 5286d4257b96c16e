# The WireGuard protocol engine: handshakes, cookies, keypairs, replay window
# and transport sealing on top of the primitives (kor_crypto).
if(NOT TARGET kor_crypto)
  return()
endif()
set(KOR_WG_DIR ${CMAKE_CURRENT_LIST_DIR})


# The device's peer table is the data plane's: the engine finds peers and
# local indexes through the three calls wireguard.h names, which the peer
# index of the data plane (kor_peer_index, iface/) supplies at the final
# link. The tests here link it too; the interop test against a second
# implementation is tests/wg's.
add_library(kor_wg STATIC ${KOR_WG_DIR}/wireguard.cc ${KOR_WG_DIR}/wireguard_cookie.cc
  ${KOR_WG_DIR}/wireguard_kdf.cc)
target_include_directories(kor_wg PUBLIC ${KOR_WG_DIR})
target_link_libraries(kor_wg PUBLIC kor_crypto kor)

if(KOR_TESTS)
  kor_add_test(wireguard_test
    SOURCES ${KOR_WG_DIR}/wireguard_test.cc
    LIBS kor_wg kor_peer_index)
  kor_add_test(wireguard_cookie_test
    SOURCES ${KOR_WG_DIR}/wireguard_cookie_test.cc
    LIBS kor_wg kor_peer_index)
endif()

if(KOR_BENCH)
  # Full handshakes per second and transport throughput. Not a test.
  add_executable(wg_bench ${KOR_WG_DIR}/wireguard_bench.cc)
  target_link_libraries(wg_bench PRIVATE kor_wg kor_peer_index benchmark::benchmark)
endif()
