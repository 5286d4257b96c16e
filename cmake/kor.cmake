# Shared compile settings and the helpers every directory uses.

# Warnings are errors in CI and development builds (KOR_WERROR=ON, as
# scripts/test.sh sets it); a user's or a packager's build with another
# compiler release only reports them.
option(KOR_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(KOR_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
endif()

if(KOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KOR_SANITIZED=1)
endif()
if(KOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KOR_FUZZ needs clang (CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KOR_SANITIZED=1 KOR_FUZZING=1)
endif()
if(KOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KOR_SANITIZED=1)
endif()

# kor_add_test(NAME SOURCES a.cc b.cc LIBS lib... [LABELS unit|integration]
#              [TIMEOUT s])
# One GoogleTest executable, its cases registered with CTest one by one.
# "unit" tests need nothing but the build and also run under the
# sanitizers; "integration" tests start real servers or need root.
function(kor_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kor_testsupport GTest::gtest GTest::gtest_main)
  # GCC 12 at -O3 reports overlapping copies inside std::string's
  # operator+(const char*, std::string&&) that cannot happen (the
  # library's insert into a fresh string); tests build strings that way
  # everywhere. Later releases no longer report it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "KOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};KOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()


# kor_add_fuzz(NAME SOURCES a.cc LIBS lib...): one libFuzzer target; all of
# them build with the target fuzz_all.
function(kor_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${name})
endfunction()
