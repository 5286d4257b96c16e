# Constant time, checked by valgrind: the secrets are marked undefined, so
# any branch or memory index that depends on them is reported as an error.
if(TARGET kor_crypto_ct)
  find_program(KOR_VALGRIND valgrind)
  add_executable(crypto_ct ${CMAKE_CURRENT_LIST_DIR}/crypto_ct.cc)
  target_link_libraries(crypto_ct PRIVATE kor_crypto_ct)
  if(KOR_VALGRIND)
    add_test(NAME crypto_ct_valgrind
      COMMAND ${KOR_VALGRIND} --error-exitcode=1 -q $<TARGET_FILE:crypto_ct>)
    # The check has teeth: a comparison that exits early on a secret byte
    # must make valgrind fail the run.
    add_test(NAME crypto_ct_valgrind_catches_leak
      COMMAND ${KOR_VALGRIND} --error-exitcode=1 -q $<TARGET_FILE:crypto_ct> leaky)
    set_tests_properties(crypto_ct_valgrind PROPERTIES LABELS integration TIMEOUT 300)
    set_tests_properties(crypto_ct_valgrind_catches_leak PROPERTIES
      LABELS integration TIMEOUT 120
      PASS_REGULAR_EXPRESSION "Conditional jump or move depends on uninitialised value")
  endif()
endif()
