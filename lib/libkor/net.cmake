# Addresses, sockets, TLS and the HTTPS client.
add_library(kor_net STATIC vss.cc vsock.cc vssl.cc vhttps.cc)
if(WIN32)
  message(FATAL_ERROR "kor_net: the socket wait has no win32 implementation yet")
else()
  target_sources(kor_net PRIVATE posix/vsock_wait.cc)
endif()
target_include_directories(kor_net PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kor_net PUBLIC kor OpenSSL::SSL OpenSSL::Crypto)

if(KOR_TESTS)
  # Addresses, loopback connections and the response parser fed from memory.
  kor_add_test(kor_net_test
    SOURCES vss_test.cc vsock_test.cc vhttps_parse_test.cc
      ${PROJECT_SOURCE_DIR}/tests/net/tls_fixture.cc
    LIBS kor_net)
  target_include_directories(kor_net_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/net)
  # TLS and HTTPS against a scripted local TLS server (python3, openssl).
  kor_add_test(kor_tls_test
    SOURCES vssl_test.cc vhttps_test.cc ${PROJECT_SOURCE_DIR}/tests/net/tls_fixture.cc
    LIBS kor_net
    LABELS integration
    TIMEOUT 60)
  target_include_directories(kor_tls_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/net)
  # The connect time-out against a namespace that drops SYNs (root, nft).
  kor_add_test(kor_net_netns_test
    SOURCES vsock_netns_test.cc
    LIBS kor_net
    LABELS integration
    TIMEOUT 60)
endif()
