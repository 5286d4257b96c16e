# Packet buffers and the WireGuard device with its peer table.
if(NOT TARGET kor_wg)
  return()
endif()
set(KOR_IFACE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kor_iface STATIC ${KOR_IFACE_DIR}/korvane_pbuf.cc ${KOR_IFACE_DIR}/korvane_iface.cc)
target_include_directories(kor_iface PUBLIC ${KOR_IFACE_DIR})
target_link_libraries(kor_iface PUBLIC kor_wg kor_callout kor_program kor)

if(KOR_TESTS)
  kor_add_test(korvane_pbuf_test SOURCES ${KOR_IFACE_DIR}/korvane_pbuf_test.cc LIBS kor_iface)
  kor_add_test(korvane_iface_test SOURCES ${KOR_IFACE_DIR}/korvane_iface_test.cc LIBS kor_iface)
endif()
