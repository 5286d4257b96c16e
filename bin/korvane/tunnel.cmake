# The program: entry, the tunnel main loop and the Linux adapter.
add_executable(korvane ${CMAKE_CURRENT_LIST_DIR}/korvane_main.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_tunnel.cc ${CMAKE_CURRENT_LIST_DIR}/posix/korvane_entry.cc)
target_link_libraries(korvane PRIVATE kor_tasks kor_band kor_iface kor_net kor_program
  kor_callout kor)
