#include "korvane_replace_file.h"

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "odr.h"
#include "odr_win32.h"

int kor_win32_replace_file(const char *path, const void *data, size_t len, int *err,
                           bool *opening) {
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
  // file inherits the folder's access list (the user's own profile), or
  // gets the machine folder's files' one.
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring tmp;
  for (int tries = 0; tries < 16 && h == INVALID_HANDLE_VALUE; tries++) {
    uint32_t r;
    ODR_random(&r, sizeof r);
    tmp = dir + L"\\.tmp-" + base + L"." + std::to_wstring(r);
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, odr_machine_file_attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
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
  ok = ok && FlushFileBuffers(h);
  if (!ok) *err = static_cast<int>(GetLastError());
  CloseHandle(h);
  // A virus scanner, a backup or an indexer that holds the old file open
  // refuses the move for a moment; wait for it a little before failing.
  for (int tries = 0; ok; tries++) {
    if (MoveFileExW(tmp.c_str(), w.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD e = GetLastError();
    if (tries + 1 >= KOR_REPLACE_TRIES ||
        (e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION && e != ERROR_ACCESS_DENIED)) {
      ok = false;
      *err = static_cast<int>(e);
      break;
    }
    Sleep(KOR_REPLACE_PAUSE_MS);
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return -1;
  }
  return 0;
}
