# The Linux adapter's read path (virtio-net header, cutting) and write path
# (joining), the real code on a socket pair that stands in for the device.
if(TARGET kor_tun AND NOT WIN32)
  kor_add_fuzz(fuzz_tun SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tun.cc LIBS kor_tun kor)
endif()
