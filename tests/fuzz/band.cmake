# The band file and the configuration cache file, read the way a tunnel start
# reads them.
kor_add_fuzz(fuzz_bandfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bandfile.cc LIBS kor_band)
kor_add_fuzz(fuzz_conf SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_conf.cc LIBS kor_band)
# STUN replies and key texts.
kor_add_fuzz(fuzz_stun SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stun.cc LIBS kor_stun)
kor_add_fuzz(fuzz_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_base64.cc LIBS kor_crypto)
