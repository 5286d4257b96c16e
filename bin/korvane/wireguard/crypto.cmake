# The WireGuard primitives (BLAKE2s, ChaCha20, Poly1305, the AEADs, X25519),
# the platform hooks, keys and base64: target kor_crypto.

set(KOR_CRYPTO_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KOR_CRYPTO_SOURCES
  ${KOR_CRYPTO_DIR}/crypto_mem.cc
  ${KOR_CRYPTO_DIR}/blake2s.cc
  ${KOR_CRYPTO_DIR}/chacha20.cc
  ${KOR_CRYPTO_DIR}/poly1305.cc
  ${KOR_CRYPTO_DIR}/chacha20poly1305.cc
  ${KOR_CRYPTO_DIR}/x25519.cc
  ${KOR_CRYPTO_DIR}/wireguard_platform.cc)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  # The vector paths carry their own target attributes; the CPU is asked at
  # run time before they are used.
  list(APPEND KOR_CRYPTO_SOURCES
    ${KOR_CRYPTO_DIR}/chacha20_avx2.cc
    ${KOR_CRYPTO_DIR}/chacha20_avx512.cc
    ${KOR_CRYPTO_DIR}/poly1305_avx2.cc
    ${KOR_CRYPTO_DIR}/poly1305_ifma.cc
    ${KOR_CRYPTO_DIR}/blake2s_simd.cc
    ${KOR_CRYPTO_DIR}/blake2s_avx512.cc
    ${KOR_CRYPTO_DIR}/x25519_mulx.cc)
endif()
add_library(kor_crypto STATIC ${KOR_CRYPTO_SOURCES})
target_include_directories(kor_crypto PUBLIC ${KOR_CRYPTO_DIR})
target_link_libraries(kor_crypto PUBLIC kor)
# Whole-program speed of every packet depends on these few functions.
target_compile_options(kor_crypto PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
# The scalar BLAKE2s is four chains of one-cycle operations on more live
# words than there are registers: GCC's scheduler before register
# allocation, kept in check by register pressure, orders it for the ALUs.
set_source_files_properties(${KOR_CRYPTO_DIR}/blake2s.cc PROPERTIES COMPILE_OPTIONS
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-fschedule-insns;-fsched-pressure>")

if(KOR_TESTS)
  # Differential oracles, for the tests only: the product never links them.
  pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
  set(KOR_CRYPTO_TEST_LIBS kor_crypto OpenSSL::Crypto PkgConfig::JANSSON)
  set(KOR_CRYPTO_TEST_SOURCES
    ${KOR_CRYPTO_DIR}/crypto_test_util.cc
    ${KOR_CRYPTO_DIR}/blake2s_test.cc
    ${KOR_CRYPTO_DIR}/chacha20_test.cc
    ${KOR_CRYPTO_DIR}/poly1305_test.cc
    ${KOR_CRYPTO_DIR}/chacha20poly1305_test.cc
    ${KOR_CRYPTO_DIR}/x25519_test.cc
    ${KOR_CRYPTO_DIR}/crypto_mem_test.cc)
  if(SODIUM_FOUND)
    list(APPEND KOR_CRYPTO_TEST_LIBS PkgConfig::SODIUM)
  endif()
  kor_add_test(crypto_test SOURCES ${KOR_CRYPTO_TEST_SOURCES} LIBS ${KOR_CRYPTO_TEST_LIBS})
  if(SODIUM_FOUND)
    target_compile_definitions(crypto_test PRIVATE KOR_HAVE_SODIUM=1)
  endif()
  kor_add_test(wireguard_platform_test
    SOURCES ${KOR_CRYPTO_DIR}/wireguard_platform_test.cc
    LIBS kor_crypto)

  # Constant time, checked by valgrind (tests/ct): the same sources, built so
  # that the by-design public values (the tag verdict) are declared to
  # valgrind.
  if(NOT KOR_SANITIZE AND NOT KOR_TSAN AND EXISTS /usr/include/valgrind/memcheck.h)
    add_library(kor_crypto_ct STATIC ${KOR_CRYPTO_SOURCES})
    target_include_directories(kor_crypto_ct PUBLIC ${KOR_CRYPTO_DIR})
    target_link_libraries(kor_crypto_ct PUBLIC kor)
    target_compile_definitions(kor_crypto_ct PRIVATE KOR_CT_CHECK=1)
    target_compile_options(kor_crypto_ct PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
  endif()
endif()

if(KOR_BENCH)
  # Our primitives against OpenSSL (and libsodium for XChaCha20-Poly1305) on
  # the same inputs; prints RATIO lines. Not a test.
  pkg_check_modules(SODIUM_BENCH QUIET IMPORTED_TARGET libsodium)
  add_executable(crypto_bench ${KOR_CRYPTO_DIR}/crypto_bench.cc)
  target_link_libraries(crypto_bench PRIVATE kor_crypto OpenSSL::Crypto benchmark::benchmark)
  if(SODIUM_BENCH_FOUND)
    target_link_libraries(crypto_bench PRIVATE PkgConfig::SODIUM_BENCH)
    target_compile_definitions(crypto_bench PRIVATE KOR_HAVE_SODIUM=1)
  endif()
endif()
