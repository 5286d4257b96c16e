// The machine-wide data folder on Windows: where it is, the access lists it
// is made with, and the check of an existing one.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "odr.h"
#include "odr_win32.h"

// Folders: owner Administrators; SYSTEM and Administrators full control,
// object and container inherit (what is made inside gets the same); the
// list protected (P), so nothing comes from ProgramData.
const wchar_t ODR_MACHINE_DIR_SDDL[] = L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The enrollment directory: as a folder, and interactive users (IU) may
// list it, this folder only (no inherit flags): read data (list),
// attributes, extended attributes, traverse, its access list, synchronize.
const wchar_t ODR_MACHINE_ENROLL_SDDL[] =
    L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)";
// A file: SYSTEM and Administrators full control, nobody else.
const wchar_t ODR_MACHINE_FILE_SDDL[] = L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// A shared file: SYSTEM and Administrators full control, interactive users
// read (FR: read data, attributes, extended attributes, its access list,
// synchronize).
const wchar_t ODR_MACHINE_SHARED_FILE_SDDL[] = L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

odr_appdata_lookup_fn odr_machine_lookup = [](wchar_t **path) -> long {
  return SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, path);
};

namespace {

// Set once, on the main thread, before ODR_libinit.
bool odr_machine;
bool odr_machine_prepared;

// What the security descriptor of `sddl` is, made once and kept for the
// process (a fixed text that the system always parses).
PSECURITY_DESCRIPTOR odr_sd(const wchar_t *sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    KOR_NOTREACHED();
  return sd;
}

SECURITY_ATTRIBUTES odr_dir_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
SECURITY_ATTRIBUTES odr_enroll_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
SECURITY_ATTRIBUTES odr_file_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
PSECURITY_DESCRIPTOR odr_shared_file_sd;

// The folders' attributes, whatever the scope: the service prepares its
// folder before it switches.
SECURITY_ATTRIBUTES *odr_dir_attributes(void) {
  if (odr_dir_sa.lpSecurityDescriptor == nullptr)
    odr_dir_sa.lpSecurityDescriptor = odr_sd(ODR_MACHINE_DIR_SDDL);
  return &odr_dir_sa;
}

// Rights to a folder that change what it holds or who may: add a file or a
// folder, write its attributes, remove what is in it, remove or rename it,
// change its access list or owner.
constexpr ACCESS_MASK ODR_FOLDER_WRITE_RIGHTS =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_DELETE_CHILD |
    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
// Of a parent: the rights that let someone take a folder inside away or
// put another in its place.
constexpr ACCESS_MASK ODR_FOLDER_REPLACE_RIGHTS = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

bool odr_sid_is(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof buf;
  return CreateWellKnownSid(type, nullptr, buf, &n) && EqualSid(sid, buf);
}

bool odr_trusted(PSID sid, PSID self) {
  return odr_sid_is(sid, WinLocalSystemSid) || odr_sid_is(sid, WinBuiltinAdministratorsSid) ||
         (self != nullptr && EqualSid(sid, self));
}

std::string odr_sid_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  SID_NAME_USE use;
  std::string out;
  if (LookupAccountSidW(nullptr, sid, name, &nn, domain, &dn, &use)) {
    std::string n, d;
    if (odr_utf8(name, &n) && odr_utf8(domain, &d)) return d.empty() ? n : d + "\\" + n;
  }
  wchar_t *text = nullptr;
  if (ConvertSidToStringSidW(sid, &text)) {
    (void)odr_utf8(text, &out);
    LocalFree(text);
  }
  return out.empty() ? "an unknown account" : out;
}

void odr_add_name(std::string *list, const std::string &name) {
  if (list->find(name) != std::string::npos) return;
  if (!list->empty()) *list += ", ";
  *list += name;
}

// The token user of this process (SYSTEM for the service), or empty.
struct odr_token_user {
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  PSID sid = nullptr;
  odr_token_user() {
    HANDLE tok;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return;
    DWORD n = 0;
    if (GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n))
      sid = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;
    CloseHandle(tok);
  }
};

// odr_check_dir checks one existing folder: 0, or -1 with *err.
int odr_check_dir(const std::wstring &w, const std::string &path, PSID self, bool replace_only,
                  std::string *err) {
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    *err = "The folder " + path + " cannot be looked at: " +
           odr_win32_error_text(GetLastError());
    return -1;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *err = "The machine-wide data folder " + path +
           " is not a plain folder (a file, or a link to somewhere else); korvane does not use "
           "it. Remove it and enroll the machine again.";
    return -1;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &sd);
  if (r != ERROR_SUCCESS) {
    *err = "The access list of " + path + " cannot be read: " + odr_win32_error_text(r);
    return -1;
  }
  const std::string who = odr_sd_writers(sd, self, replace_only);
  LocalFree(sd);
  if (who.empty()) return 0;
  *err = "The machine-wide data folder " + path + " can be changed by others than SYSTEM and "
         "the administrators (" + who + "); korvane does not use it. Remove it and enroll the "
         "machine again, or let only SYSTEM and the administrators change it.";
  return -1;
}

// odr_make_or_check_dir makes `path` with `sa`, or checks it when it exists.
int odr_make_or_check_dir(const std::string &path, SECURITY_ATTRIBUTES *sa, PSID self,
                          bool replace_only, std::string *err) {
  std::wstring w;
  if (!odr_wide(path.c_str(), &w)) {
    *err = "The machine-wide data folder's path is not valid text";
    return -1;
  }
  if (CreateDirectoryW(w.c_str(), sa)) return 0;
  const DWORD e = GetLastError();
  if (e != ERROR_ALREADY_EXISTS) {
    *err = "The folder " + path + " cannot be made: " + odr_win32_error_text(e);
    return -1;
  }
  return odr_check_dir(w, path, self, replace_only, err);
}

}  // namespace

int ODR_use_machine_dir(bool prepared) {
  odr_machine = true;
  odr_machine_prepared = prepared;
  return 0;
}

bool odr_machine_scope(void) { return odr_machine; }

bool odr_machine_prepare_at_init(void) { return odr_machine && odr_machine_prepared; }

struct _SECURITY_ATTRIBUTES *odr_machine_dir_attributes(void) {
  return odr_machine ? odr_dir_attributes() : nullptr;
}

struct _SECURITY_ATTRIBUTES *odr_machine_file_attributes(void) {
  if (!odr_machine) return nullptr;
  if (odr_file_sa.lpSecurityDescriptor == nullptr)
    odr_file_sa.lpSecurityDescriptor = odr_sd(ODR_MACHINE_FILE_SDDL);
  return &odr_file_sa;
}

std::string odr_sd_writers(void *sd_arg, void *self_arg, bool replace_only) {
  auto sd = static_cast<PSECURITY_DESCRIPTOR>(sd_arg);
  auto self = static_cast<PSID>(self_arg);
  std::string who;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) {
    odr_add_name(&who, "no owner");
  } else if (!odr_trusted(owner, self)) {
    odr_add_name(&who, odr_sid_name(owner) + " (its owner)");
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    odr_add_name(&who, "everyone");
    return who;
  }
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  const ACCESS_MASK rights = replace_only ? ODR_FOLDER_REPLACE_RIGHTS : ODR_FOLDER_WRITE_RIGHTS;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void *p = nullptr;
    if (!GetAce(dacl, i, &p)) continue;
    auto *h = static_cast<ACE_HEADER *>(p);
    // Deny entries take nothing away here: a check that counted them could
    // be fooled by their order.
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      continue;
    if ((h->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is made inside only
    auto *ace = static_cast<ACCESS_ALLOWED_ACE *>(p);
    ACCESS_MASK m = ace->Mask;
    MapGenericMask(&m, &map);
    PSID sid = &ace->SidStart;
    if ((m & rights) != 0 && !odr_trusted(sid, self)) odr_add_name(&who, odr_sid_name(sid));
  }
  return who;
}

int odr_machine_prepare(std::string *out_dir, std::string *err) {
  out_dir->clear();
  err->clear();
  PWSTR w = nullptr;
  const HRESULT r = odr_machine_lookup(&w);
  std::string base;
  const bool ok = r == S_OK && w != nullptr && odr_utf8(w, &base);
  CoTaskMemFree(w);
  if (!ok) {
    char code[16];
    snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(r));
    *err = std::string("No data folder: the common application data folder cannot be found (") +
           code + ")";
    return -1;
  }
  odr_plain_path(&base);
  if (odr_enroll_sa.lpSecurityDescriptor == nullptr)
    odr_enroll_sa.lpSecurityDescriptor = odr_sd(ODR_MACHINE_ENROLL_SDDL);
  odr_token_user self;
  const std::string vendor = base + "\\Pelgrin Networks";
  const std::string dir = vendor + "\\Korvane";
  if (odr_make_or_check_dir(vendor, odr_dir_attributes(), self.sid, true, err) != 0 ||
      odr_make_or_check_dir(dir, odr_dir_attributes(), self.sid, false, err) != 0 ||
      odr_make_or_check_dir(dir + "\\enroll", &odr_enroll_sa, self.sid, false, err) != 0)
    return -1;
  // The log folder, when it is one: something else in its place only
  // stops the log (the log file says so), not the service.
  std::wstring logw;
  const DWORD log_attrs =
      odr_wide((dir + "\\log").c_str(), &logw) ? GetFileAttributesW(logw.c_str()) : 0;
  if (log_attrs != INVALID_FILE_ATTRIBUTES && (log_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (log_attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      odr_check_dir(logw, dir + "\\log", self.sid, false, err) != 0)
    return -1;
  *out_dir = dir;
  return 0;
}

unsigned long odr_share_file_read(const char *path) {
  std::wstring w;
  if (!odr_wide(path, &w)) return ERROR_NO_UNICODE_TRANSLATION;
  if (odr_shared_file_sd == nullptr) odr_shared_file_sd = odr_sd(ODR_MACHINE_SHARED_FILE_SDDL);
  PSECURITY_DESCRIPTOR sd = odr_shared_file_sd;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return GetLastError();
  return SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
}

bool odr_is_admin(void) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof buf;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &n)) return false;
  // A filtered (not elevated) token holds the group for denying only, and
  // this says no for it.
  return CheckTokenMembership(nullptr, buf, &member) && member;
}
