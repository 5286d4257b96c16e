# The status file and its view (targets kor_status_report, kor_status).

# What other threads report: small and free of the data plane, so that the
# fetch, the task thread and the event channel link it without a cycle.
add_library(kor_status_report STATIC ${CMAKE_CURRENT_LIST_DIR}/korvane_status_report.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_status_text.cc)
target_include_directories(kor_status_report PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kor_status_report PUBLIC kor PkgConfig::JANSSON)

# The tunnel's writer and path-change lines, and the view of korvane -s.
add_library(kor_status STATIC ${CMAKE_CURRENT_LIST_DIR}/korvane_status.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_status_view.cc)
target_link_libraries(kor_status PUBLIC kor_status_report kor_peers kor_band kor_iface kor_stun
  kor_callout kor_program kor)

if(KOR_TESTS)
  # The file's writer; the Windows build runs the same test under wine
  # (tests/win32).
  kor_add_test(korvane_status_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvane_status_text_test.cc
    LIBS kor_status_report)
endif()

if(KOR_TESTS AND NOT WIN32 AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/korvane_status_test.cc)
  kor_add_test(korvane_status_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvane_status_test.cc
    LIBS kor_status kor_iface_harness)
endif()

if(KOR_BENCH AND NOT WIN32)
  # Packets per second through two devices with and without the status
  # callout writing its file. Not a test.
  add_executable(korvane_status_bench ${CMAKE_CURRENT_LIST_DIR}/bench/korvane_status_bench.cc)
  target_link_libraries(korvane_status_bench PRIVATE kor_status kor_iface_harness)
endif()
