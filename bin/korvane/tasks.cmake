# The tunnel's start-up and end, the task thread and the band's event
# subscription (target kor_tasks).
add_library(kor_tasks STATIC ${CMAKE_CURRENT_LIST_DIR}/korvane_start.cc)
target_include_directories(kor_tasks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kor_tasks PUBLIC kor_band kor_mqtt kor_stun kor_callout kor_program kor)
