# The WireGuard protocol engine: handshakes, cookies, keypairs, replay window
# and transport sealing on top of the primitives (kor_crypto).
if(NOT TARGET kor_crypto)
  return()
endif()
set(KOR_WG_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kor_wg STATIC ${KOR_WG_DIR}/wireguard.cc ${KOR_WG_DIR}/wireguard_cookie.cc
  ${KOR_WG_DIR}/wireguard_kdf.cc ${KOR_WG_DIR}/../iface/korvane_peer_index.cc)
target_include_directories(kor_wg PUBLIC ${KOR_WG_DIR} ${KOR_WG_DIR}/.. ${KOR_WG_DIR}/../iface)
target_link_libraries(kor_wg PUBLIC kor_crypto kor_callout kor)

if(KOR_TESTS)
  kor_add_test(wireguard_test
    SOURCES ${KOR_WG_DIR}/wireguard_test.cc
    LIBS kor_wg)
  kor_add_test(wireguard_cookie_test
    SOURCES ${KOR_WG_DIR}/wireguard_cookie_test.cc
    LIBS kor_wg)
  # A second, independent implementation of the handshake (Python) talks to
  # ours through the wire format in both roles.
  kor_add_test(wireguard_interop_test
    SOURCES ${KOR_WG_DIR}/../../../tests/wg/wireguard_interop_test.cc
    LIBS kor_wg
    LABELS integration
    TIMEOUT 60)
endif()

if(KOR_BENCH)
  # Full handshakes per second and transport throughput. Not a test.
  add_executable(wg_bench ${KOR_WG_DIR}/wireguard_bench.cc)
  target_link_libraries(wg_bench PRIVATE kor_wg benchmark::benchmark)
endif()
