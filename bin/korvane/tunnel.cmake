# The program: entry, the tunnel main loop and the Linux adapter.
set(KOR_TUNNEL_DIR ${CMAKE_CURRENT_LIST_DIR})

# The adapter: a TUN device on Linux, the Wintun adapter and its bridge on
# Windows; the entry point takes the platform's arguments.
if(WIN32)
  add_library(kor_tun STATIC ${KOR_TUNNEL_DIR}/win32/korvane_tun.cc
    ${KOR_TUNNEL_DIR}/win32/korvane_wintun.cc ${KOR_TUNNEL_DIR}/win32/korvane_wintun_settings.cc
    ${KOR_TUNNEL_DIR}/win32/korvane_stop.cc ${KOR_TUNNEL_DIR}/win32/korvane_udp_batch.cc)
  target_include_directories(kor_tun PUBLIC ${KOR_TUNNEL_DIR} ${KOR_TUNNEL_DIR}/win32
    ${PROJECT_SOURCE_DIR}/lib/libkor/win32)
  target_link_libraries(kor_tun PUBLIC kor_program kor iphlpapi user32)
  set(KOR_ENTRY_SOURCES ${KOR_TUNNEL_DIR}/win32/korvane_entry.cc ${KOR_TUNNEL_DIR}/win32/korvane.rc)
  include(${KOR_TUNNEL_DIR}/win32/service.cmake)
else()
  add_library(kor_tun STATIC ${KOR_TUNNEL_DIR}/posix/korvane_tun.cc
    ${KOR_TUNNEL_DIR}/posix/korvane_udp.cc ${KOR_TUNNEL_DIR}/posix/korvane_out.cc
    ${KOR_TUNNEL_DIR}/posix/korvane_stop.cc)
  target_include_directories(kor_tun PUBLIC ${KOR_TUNNEL_DIR} ${KOR_TUNNEL_DIR}/posix)
  find_package(Threads REQUIRED)
  target_link_libraries(kor_tun PUBLIC kor_program kor Threads::Threads)
  set(KOR_ENTRY_SOURCES ${KOR_TUNNEL_DIR}/posix/korvane_entry.cc)
endif()

# What the main loop calls: start-up and task thread, the data plane (packet
# paths, timers, peer-set update), the adapter.
set(KOR_TUNNEL_LIBS kor_status kor_tasks kor_band kor_iface kor_net kor_program kor_callout kor_tun kor)
if(TARGET kor_peers)
  list(PREPEND KOR_TUNNEL_LIBS kor_peers)
endif()
if(TARGET kor_service)
  list(PREPEND KOR_TUNNEL_LIBS kor_service)
endif()

add_executable(korvane ${KOR_TUNNEL_DIR}/korvane_main.cc
  ${KOR_TUNNEL_DIR}/korvane_tunnel.cc ${KOR_ENTRY_SOURCES})
target_link_libraries(korvane PRIVATE ${KOR_TUNNEL_LIBS})
if(WIN32)
  target_include_directories(korvane PRIVATE ${KOR_VERSION_RC_DIR})
  # Shipped stripped; its debug data stays beside it in the build tree
  # (korvane.exe.debug, linked by name) for the analysis of a crash report.
  add_custom_command(TARGET korvane POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:korvane> $<TARGET_FILE:korvane>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
      --add-gnu-debuglink=$<TARGET_FILE:korvane>.debug $<TARGET_FILE:korvane>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:korvane>
    VERBATIM)
endif()

if(KOR_TESTS AND NOT WIN32)
  # A real TUN device in a namespace of its own (root; skipped otherwise).
  kor_add_test(korvane_tun_test SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel/korvane_tun_test.cc
    LIBS kor_tun LABELS integration TIMEOUT 60)
  # The wait for a first configuration, through the tick and pause seams.
  kor_add_test(korvane_tunnel_wait_test
    SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel/korvane_tunnel_wait_test.cc
      ${KOR_TUNNEL_DIR}/korvane_tunnel.cc
    LIBS ${KOR_TUNNEL_LIBS})
  target_include_directories(korvane_tunnel_wait_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/tunnel)
  # The built program's tunnel as a process: signals, the wait for a
  # configuration, adapter failures (root, namespaces, the control service).
  kor_add_test(korvane_tunnel_test SOURCES ${PROJECT_SOURCE_DIR}/tests/tunnel/korvane_tunnel_test.cc
    LABELS integration TIMEOUT 240)
  add_dependencies(korvane_tunnel_test korvane)
endif()
