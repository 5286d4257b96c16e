# Addresses, sockets, TLS and the HTTPS client.
add_library(kor_net STATIC vss.cc vsock.cc)
if(WIN32)
  target_sources(kor_net PRIVATE win32/vsock_wait.cc)
else()
  target_sources(kor_net PRIVATE posix/vsock_wait.cc)
endif()
target_include_directories(kor_net PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kor_net PUBLIC kor)
if(KOR_WIN32_PARTIAL)
  # No OpenSSL for this build: addresses and sockets only.
  return()
endif()
target_sources(kor_net PRIVATE vssl.cc vhttps.cc)
target_link_libraries(kor_net PUBLIC OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  target_sources(kor_net PRIVATE win32/vssl_roots.cc)
  target_link_libraries(kor_net PUBLIC crypt32)
else()
  target_sources(kor_net PRIVATE posix/vssl_roots.cc)
endif()

if(KOR_TESTS AND NOT WIN32)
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
  # The connect time-out against a namespace that drops SYNs (root, nft);
  # the limit on lookups left running, against a late name server there.
  add_executable(vss_probe ${PROJECT_SOURCE_DIR}/tests/net/vss_probe.cc)
  target_link_libraries(vss_probe PRIVATE kor_net)
  kor_add_test(kor_net_netns_test
    SOURCES vsock_netns_test.cc vss_netns_test.cc
    LIBS kor_net
    LABELS integration
    TIMEOUT 60)
  add_dependencies(kor_net_netns_test vss_probe)
  target_compile_definitions(kor_net_netns_test PRIVATE VSS_PROBE_PATH="$<TARGET_FILE:vss_probe>")
endif()
