// win32/odr_win32.h: what the Windows parts of the program share beyond
// odr.h. The program's text is UTF-8 throughout; the system's is UTF-16.
// These convert at the border, refusing what is not valid in the other form
// rather than passing on replacement characters.
#pragma once

#include <string>

// odr_wide converts UTF-8 text to UTF-16. It returns false (and leaves `out`
// empty) when `s` is not valid UTF-8.
bool odr_wide(const char *s, std::wstring *out);
// odr_utf8 converts UTF-16 text to UTF-8. It returns false (and leaves `out`
// empty) when `w` holds an unpaired surrogate.
bool odr_utf8(const wchar_t *w, std::string *out);
