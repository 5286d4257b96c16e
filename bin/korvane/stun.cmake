# NAT discovery: the classic STUN client (target kor_stun).

set(KOR_STUN_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KOR_STUN_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/../../tests/stun)

add_library(kor_stun STATIC
  ${KOR_STUN_DIR}/korvane_stun_client.cc
  ${KOR_STUN_DIR}/korvane_stun_client_msg.cc
  ${KOR_STUN_DIR}/korvane_stun_client_sock.cc)
target_include_directories(kor_stun PUBLIC ${KOR_STUN_DIR})
target_link_libraries(kor_stun PUBLIC kor_net kor kor_program)

if(KOR_TESTS)
  # Wire format by bytes and the socket operations on loopback.
  kor_add_test(korvane_stun_client_msg_test
    SOURCES ${KOR_STUN_DIR}/korvane_stun_client_msg_test.cc
    LIBS kor_stun LABELS unit TIMEOUT 60)
  # The test sequence against a scripted server on loopback.
  kor_add_test(korvane_stun_client_test
    SOURCES ${KOR_STUN_DIR}/korvane_stun_client_test.cc ${KOR_STUN_TESTS_DIR}/stun_script_server.cc
    LIBS kor_stun LABELS unit TIMEOUT 60)
  target_include_directories(korvane_stun_client_test PRIVATE ${KOR_STUN_TESTS_DIR})

  # One NAT test run from inside a network namespace, for the topology test.
  add_executable(stunc_probe ${KOR_STUN_TESTS_DIR}/stunc_probe.cc)
  target_link_libraries(stunc_probe PRIVATE kor_stun)

  # stund across namespace topologies (root, nftables, stund).
  kor_add_test(stun_nat_test
    SOURCES ${KOR_STUN_TESTS_DIR}/stun_nat_test.cc
    LIBS kor_stun LABELS integration TIMEOUT 60)
  add_dependencies(stun_nat_test stunc_probe)
  target_compile_definitions(stun_nat_test PRIVATE STUNC_PROBE_PATH="$<TARGET_FILE:stunc_probe>")
endif()
