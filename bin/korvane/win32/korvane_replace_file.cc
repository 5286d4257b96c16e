#include "korvane_replace_file.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "odr.h"
#include "odr_win32.h"

namespace {

// FileRenameInfoEx of the system's information classes, which this
// machine's headers declare only for later systems than ours.
constexpr FILE_INFO_BY_HANDLE_CLASS KOR_FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` over `to` with the rename's POSIX semantics (Windows 10
// 1709 and later, on NTFS): the name moves even while readers that share
// deleting hold the old file open, which then lives on for them alone.
// NO_ERROR, or the system's code (ERROR_INVALID_PARAMETER and the like
// where the system or the volume lacks these semantics).
DWORD kor_win32_posix_rename(const std::wstring &from, const std::wstring &to) {
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::string buf(bytes, '\0');
  auto *ri = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
  ri->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  ri->RootDirectory = nullptr;
  ri->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  memcpy(ri->FileName, to.c_str(), ri->FileNameLength);
  const DWORD r = SetFileInformationByHandle(h, KOR_FILE_RENAME_INFO_EX, ri, static_cast<DWORD>(bytes))
                      ? NO_ERROR
                      : GetLastError();
  CloseHandle(h);
  return r;
}

}  // namespace

int kor_win32_replace_file(const char *path, const void *data, size_t len, bool durable,
                           int *err, bool *opening) {
  *err = 0;
  *opening = true;
  std::wstring w;
  if (!odr_wide(path, &w)) {
    *err = ERROR_NO_UNICODE_TRANSLATION;
    return -1;
  }
  const size_t sep = w.find_last_of(L"\\/");
  const std::wstring dir = sep == std::wstring::npos ? L"." : w.substr(0, sep);
  const std::wstring base = sep == std::wstring::npos ? w : w.substr(sep + 1);
  // A leading dot keeps the temporary file out of the enrollment walk. The
  // file inherits the folder's access list: the user's own profile.
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring tmp;
  for (int tries = 0; tries < 16 && h == INVALID_HANDLE_VALUE; tries++) {
    uint32_t r;
    ODR_random(&r, sizeof r);
    tmp = dir + L"\\.tmp-" + base + L"." + std::to_wstring(r);
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(GetLastError());
    return -1;
  }
  *opening = false;
  const char *p = static_cast<const char *>(data);
  bool ok = true;
  while (ok && len > 0) {
    const DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD n = 0;
    ok = WriteFile(h, p, chunk, &n, nullptr) && n == chunk;
    p += n;
    len -= n;
  }
  ok = ok && (!durable || FlushFileBuffers(h));
  if (!ok) *err = static_cast<int>(GetLastError());
  CloseHandle(h);
  // A virus scanner, a backup or an indexer that holds the old file open
  // refuses the move for a moment; a durable file waits for it a little
  // before failing, a view goes on and is replaced at its next write.
  const DWORD how = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  bool busy = false;
  // A view first tries the rename that no sharing reader can hold off.
  if (ok && !durable && kor_win32_posix_rename(tmp, w) == NO_ERROR) return 0;
  for (int tries = 0; ok; tries++) {
    if (MoveFileExW(tmp.c_str(), w.c_str(), how)) break;
    const DWORD e = GetLastError();
    const bool held =
        e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
    if (held && !durable) {
      busy = true;
      ok = false;
      *err = static_cast<int>(e);
      break;
    }
    if (tries + 1 >= KOR_REPLACE_TRIES || !held) {
      ok = false;
      *err = static_cast<int>(e);
      break;
    }
    Sleep(KOR_REPLACE_PAUSE_MS);
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return busy ? KOR_REPLACE_BUSY : -1;
  }
  return 0;
}

void *kor_win32_open_shared(const char *path, int *err) {
  *err = 0;
  std::wstring w;
  if (!odr_wide(path, &w)) {
    *err = ERROR_NO_UNICODE_TRANSLATION;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) *err = static_cast<int>(GetLastError());
  return h;
}
