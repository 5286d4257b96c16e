# The tunnel's start-up and end, the task thread and the band's event
# subscription (target kor_tasks).
add_library(kor_tasks STATIC ${CMAKE_CURRENT_LIST_DIR}/korvane_start.cc
  ${CMAKE_CURRENT_LIST_DIR}/korvane_tasks.cc ${CMAKE_CURRENT_LIST_DIR}/korvane_mqtt.cc)
target_include_directories(kor_tasks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kor_tasks PUBLIC kor_band kor_mqtt kor_stun kor_callout kor_program kor
  kor_status_report kor_tun)

if(KOR_TESTS)
  set(KOR_TASKS_TEST_DIR ${PROJECT_SOURCE_DIR}/tests/tasks)
  # The task thread's rules through the tick seam and replaced work; the
  # start-up order; the real thread against the MQTT lock (also under
  # ThreadSanitizer).
  kor_add_test(korvane_tasks_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvane_tasks_test.cc LIBS kor_tasks)
  # The event channel against a real mosquitto broker: events, a refusing,
  # closed and silent broker, the 30 s retry through the tick seam.
  kor_add_test(korvane_mqtt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvane_mqtt_test.cc ${KOR_TASKS_TEST_DIR}/tasks_test_util.cc
      ${PROJECT_SOURCE_DIR}/tests/band/band_test_util.cc
    LIBS kor_tasks LABELS integration TIMEOUT 180)
  target_include_directories(korvane_mqtt_test PRIVATE ${KOR_TASKS_TEST_DIR}
    ${PROJECT_SOURCE_DIR}/tests/band ${PROJECT_SOURCE_DIR}/tests/mqtt)
  # Events end to end: enrollment through the control service, the real
  # start-up and task thread, fetches seen in the service's request log; and
  # the start-up of the built program as a user meets it.
  kor_add_test(tasks_events_test
    SOURCES ${KOR_TASKS_TEST_DIR}/tasks_events_test.cc ${KOR_TASKS_TEST_DIR}/tasks_test_util.cc
      ${PROJECT_SOURCE_DIR}/tests/band/band_test_util.cc
    LIBS kor_tasks LABELS integration TIMEOUT 240)
  target_include_directories(tasks_events_test PRIVATE ${KOR_TASKS_TEST_DIR}
    ${PROJECT_SOURCE_DIR}/tests/band)
  add_dependencies(tasks_events_test korvane)
endif()
