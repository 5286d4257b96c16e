# A second, independent implementation of the handshake (Python) talks to
# ours through the wire format in both roles.
kor_add_test(wireguard_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wireguard_interop_test.cc
  LIBS kor_wg kor_peer_index
  LABELS integration
  TIMEOUT 60)
