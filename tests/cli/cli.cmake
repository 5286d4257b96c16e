kor_add_test(cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cc LABELS integration)
add_dependencies(cli_test korvane)
