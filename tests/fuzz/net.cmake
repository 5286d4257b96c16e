# The HTTPS client's response reader.
kor_add_fuzz(fuzz_vhttps SOURCES fuzz_vhttps.cc LIBS kor_net)
