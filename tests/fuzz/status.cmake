# The status file, read the way korvane -s reads it.
kor_add_fuzz(fuzz_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_status.cc LIBS kor_status)
