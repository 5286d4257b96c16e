// The tunnel's claim on Windows: two named mutexes in the global namespace,
// one for the band and one for the adapter's GUID, which every tunnel on the
// machine asks for unless its settings name another. A mutex name exists for
// as long as a process holds a handle to it, so its existence is the claim,
// and the system releases it with the process, a crashed one too. The
// service runs in session 0 and a console in the user's: only the global
// namespace is common to both.
#include "korvane_claim.h"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <cctype>
#include <string>

#include "korvane.h"
#include "odr_win32.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

int claim_state = KORVANE_CLAIM_NONE;

// SYSTEM and the administrators may open the names (a console tunnel runs
// as an administrator, the service as SYSTEM); nobody else.
constexpr wchar_t CLAIM_SDDL[] = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";

enum class claim_result { held, taken, failed };

// claim_name takes `name`: the handle is kept open on purpose until the
// process ends. On failure *err is the system's code.
claim_result claim_name(const std::string &name, DWORD *err) {
  *err = 0;
  std::wstring w;
  if (!odr_wide(name.c_str(), &w)) {
    *err = ERROR_NO_UNICODE_TRANSLATION;
    return claim_result::failed;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(CLAIM_SDDL, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    *err = GetLastError();
    return claim_result::failed;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateMutexW(&sa, FALSE, w.c_str());
  const DWORD e = GetLastError();
  LocalFree(sd);
  // Denied: either the name exists, made by a process whose list keeps this
  // one out, or this process may not make names in the global namespace
  // (no administrator): only the first is a claim of someone else.
  if (h == nullptr && e == ERROR_ACCESS_DENIED) {
    HANDLE other = OpenMutexW(SYNCHRONIZE, FALSE, w.c_str());
    const DWORD oe = GetLastError();
    if (other != nullptr) CloseHandle(other);
    if (other != nullptr || oe == ERROR_ACCESS_DENIED) return claim_result::taken;
    *err = e;
    return claim_result::failed;
  }
  if (h == nullptr) {
    *err = e;
    return claim_result::failed;
  }
  if (e == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return claim_result::taken;
  }
  return claim_result::held;
}

std::string claim_lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int korvane_tunnel_claim(const char *uuidstr) {
  DWORD err = 0;
  const std::string band = claim_lower(uuidstr);
  switch (claim_name("Global\\Korvane-band-" + band, &err)) {
    case claim_result::taken:
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Another tunnel runs for band %s on this machine (the Korvane "
              "service, or a console); this one ends and leaves its adapter and files alone.",
              uuidstr);
      claim_state = KORVANE_CLAIM_TAKEN;
      return -1;
    case claim_result::failed:
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Cannot claim band %s: CreateMutex failed: %s",
              uuidstr, odr_win32_error_text(err).c_str());
      break;
    case claim_result::held:
      break;
  }
  const std::string guid = claim_lower(VSET().adapter_guid);
  switch (claim_name("Global\\Korvane-adapter-" + guid, &err)) {
    case claim_result::taken:
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Another tunnel on this machine uses the adapter %s {%s} (the "
              "Korvane service, or a console); this one ends and leaves it alone.",
              VSET().adapter_name.c_str(), guid.c_str());
      claim_state = KORVANE_CLAIM_TAKEN;
      return -1;
    case claim_result::failed:
      vtc_log(band_vl, VTC_WARN,
              "BANDEC_XXXXX: Cannot claim the adapter {%s}: CreateMutex failed: %s",
              guid.c_str(), odr_win32_error_text(err).c_str());
      break;
    case claim_result::held:
      break;
  }
  claim_state = KORVANE_CLAIM_HELD;
  return 0;
}

int korvane_claim_state(void) { return claim_state; }
