# The event channel's session state machine against a scripted broker, the
# STUN test sequence steered by crafted answers, and the peer-set update fed
# from fuzzed configurations.
kor_add_fuzz(fuzz_mqtt_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mqtt_client.cc
  LIBS kor_tasks)
kor_add_fuzz(fuzz_stun_sequence SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stun_sequence.cc
  LIBS kor_stun)
if(TARGET kor_iface_harness)
  kor_add_fuzz(fuzz_peers_update SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_peers_update.cc
    LIBS kor_peers kor_iface_harness kor_band)
endif()
# The network watch's netlink parser (Linux only).
if(NOT WIN32)
  kor_add_fuzz(fuzz_netwatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_netwatch.cc LIBS kor_tasks)
  target_include_directories(fuzz_netwatch PRIVATE ${PROJECT_SOURCE_DIR}/bin/korvane/posix)
endif()
