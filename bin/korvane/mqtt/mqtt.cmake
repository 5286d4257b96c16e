# The MQTT client of the event channel.
add_library(kor_mqtt STATIC mqtt_pack.cc mqtt_client.cc mqtt_net.cc)
target_include_directories(kor_mqtt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kor_mqtt PUBLIC kor_net kor)  # kor_net: bounded name resolution

if(KOR_TESTS)
  # Packets, queue and client against a scripted peer on loopback.
  kor_add_test(mqtt_test SOURCES mqtt_test.cc mqtt_peer_test.cc LIBS kor_mqtt)
  target_include_directories(mqtt_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/mqtt)
  # The client against a real mosquitto broker started by the test.
  kor_add_test(mqtt_broker_test SOURCES mqtt_broker_test.cc LIBS kor_mqtt
    LABELS integration TIMEOUT 120)
  target_include_directories(mqtt_broker_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/mqtt)
endif()

if(KOR_FUZZ)
  # Lands beside the other fuzz targets, where the fuzz runner looks.
  kor_add_fuzz(fuzz_mqtt SOURCES ${PROJECT_SOURCE_DIR}/tests/mqtt/fuzz_mqtt.cc LIBS kor_mqtt kor)
  set_target_properties(fuzz_mqtt PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/fuzz)
endif()
