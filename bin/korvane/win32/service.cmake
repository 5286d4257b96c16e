# The Windows service (included by the program's CMakeLists.txt): its
# status and control handler, the log file and the event log entries in
# kor_service (tested under wine by tests/win32), its start-up and
# registration in the program itself, and the event source's message table,
# made by windmc from korvane_events.mc into the build tree.
set(KOR_EVENTS_DIR ${PROJECT_BINARY_DIR}/korvane_events)
find_program(KOR_WINDMC ${KOR_MINGW_PREFIX}-windmc REQUIRED)
add_custom_command(
  OUTPUT ${KOR_EVENTS_DIR}/korvane_events.h ${KOR_EVENTS_DIR}/korvane_events.rc
    ${KOR_EVENTS_DIR}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KOR_EVENTS_DIR}
  COMMAND ${KOR_WINDMC} -h ${KOR_EVENTS_DIR} -r ${KOR_EVENTS_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/korvane_events.mc
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/korvane_events.mc
  COMMENT "Event log messages (windmc)"
  VERBATIM)
add_custom_target(korvane_events DEPENDS ${KOR_EVENTS_DIR}/korvane_events.h
  ${KOR_EVENTS_DIR}/korvane_events.rc)

add_library(kor_service STATIC ${CMAKE_CURRENT_LIST_DIR}/korvane_service_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_logfile.cc ${CMAKE_CURRENT_LIST_DIR}/korvane_eventlog.cc)
add_dependencies(kor_service korvane_events)
target_include_directories(kor_service PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${KOR_EVENTS_DIR}
  ${PROJECT_SOURCE_DIR}/lib/libkor/win32)
target_link_libraries(kor_service PUBLIC kor_tasks kor_tun kor_program kor advapi32)

list(APPEND KOR_ENTRY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvane_service.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_service_install.cc ${KOR_EVENTS_DIR}/korvane_events.rc)
set_source_files_properties(${KOR_EVENTS_DIR}/korvane_events.rc PROPERTIES GENERATED TRUE)
