// The address step of the Windows adapter for runs of the whole program
// under wine: wine's IP Helper has no InitializeUnicastIpAddressEntry or
// CreateUnicastIpAddressEntry (the loader turns both into stubs that end the
// process), and the Wintun test double's adapter is no interface that
// ConvertInterfaceLuidToIndex could find. korvane_wine.exe is korvane.exe
// linked with this file and --wrap for those three: every other call
// is the program's own.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <cstring>

// The program's references land here (ld --wrap); __real_ is the import.
extern "C" {
DWORD WINAPI __real_ConvertInterfaceLuidToIndex(const NET_LUID *luid, NET_IFINDEX *index);

// What InitializeUnicastIpAddressEntry documents: every field zero but
// the lifetimes (infinite), the prefix length (0xff) and the origins
// (unchanged).
void WINAPI __wrap_InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW *row) {
  memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = 0xffffffff;
  row->PreferredLifetime = 0xffffffff;
  row->OnLinkPrefixLength = 0xff;
}

// The double's adapter stands for an interface of an index of its own.
DWORD WINAPI __wrap_ConvertInterfaceLuidToIndex(const NET_LUID *luid, NET_IFINDEX *index) {
  if (__real_ConvertInterfaceLuidToIndex(luid, index) == NO_ERROR) return NO_ERROR;
  *index = 0x4b56;
  return NO_ERROR;
}

DWORD WINAPI __wrap_CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW *row) {
  return row->Address.si_family == AF_INET ? NO_ERROR : ERROR_INVALID_PARAMETER;
}
}
