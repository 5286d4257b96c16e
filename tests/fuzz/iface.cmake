# Datagrams into a device with live keys, with and without the relay header
# rule; authentic transport messages around fuzzed inner packets.
if(TARGET kor_iface_harness)
  kor_add_fuzz(fuzz_iface SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_iface.cc LIBS kor_iface_harness)
endif()
