// The status file's text: a JSON writer of our own, so that the file's
// layout is ours to state and test, not whatever a library release prints.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "korvane_status.h"
#include "vtc_log.h"

namespace {

// kst_printable is the file's one rule for a byte of text: printable ASCII
// stays, anything else becomes '?'.
char kst_printable(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c < 0x20 || c > 0x7e ? '?' : ch;
}

}  // namespace

std::string kst_ascii(std::string_view s) {
  std::string t(s);
  for (char &c : t) c = kst_printable(c);
  return t;
}

void kst_text_string(std::string *out, std::string_view s) {
  out->push_back('"');
  for (const char ch : s) {
    // Only these two need a backslash: control characters, which JSON would also want escaped,
    // have become '?' by the time they are written.
    if (ch == '"' || ch == '\\') out->push_back('\\');
    out->push_back(kst_printable(ch));
  }
  out->push_back('"');
}

void kst_text_newline(std::string *out, int depth) {
  out->push_back('\n');
  // The depth must not be negative, since the cast to size_t would turn it into a huge count.
  out->append(size_t(2 * depth), ' ');
}

void kst_text_int(std::string *out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room; it writes no terminating NUL, hence the length from r.ptr.
  char b[24];
  const auto r = std::to_chars(b, b + sizeof b, v);
  out->append(b, size_t(r.ptr - b));
}

namespace {

void kst_text_real(std::string *out, double v) {
  char b[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 0.1
  // stays "0.1", but 3.0 gives "3".
  const auto r = std::to_chars(b, b + sizeof b, v);
  const std::string_view t(b, size_t(r.ptr - b));
  out->append(t);
  // Read back as a real, not as an integer.
  if (t.find_first_of(".eEn") == std::string_view::npos) out->append(".0");
}

}  // namespace

// The hook runs once the key and colon are out. True means it has written the value itself; on
// false it must have appended nothing, as kst_text_value then writes the member. Nested objects
// get no hook.
void kst_text_object(std::string *out, const json_t *o, int depth, kst_text_hook hook,
                     void *arg) {
  KOR_NONNULL(o);
  if (json_object_size(o) == 0) {
    out->append("{}");
    return;
  }
  out->push_back('{');
  bool first = true;
  const char *key;
  json_t *member;
  json_object_foreach(const_cast<json_t *>(o), key, member) {
    if (!first) out->push_back(',');
    first = false;
    kst_text_newline(out, depth + 1);
    kst_text_string(out, key);
    out->append(": ");
    if (hook == nullptr || !hook(key, out, depth + 1, arg)) kst_text_value(out, member, depth + 1);
  }
  kst_text_newline(out, depth);
  out->push_back('}');
}

// The value starts where the text now ends; depth only indents the lines after its first.
void kst_text_value(std::string *out, const json_t *v, int depth) {
  KOR_NONNULL(v);
  switch (json_typeof(v)) {
    case JSON_OBJECT:
      kst_text_object(out, v, depth, nullptr, nullptr);
      return;
    case JSON_ARRAY: {
      if (json_array_size(v) == 0) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < json_array_size(v); i++) {
        if (i > 0) out->push_back(',');
        kst_text_newline(out, depth + 1);
        kst_text_value(out, json_array_get(v, i), depth + 1);
      }
      kst_text_newline(out, depth);
      out->push_back(']');
      return;
    }
    case JSON_STRING:
      // The explicit length keeps a string with a NUL inside whole.
      kst_text_string(out, std::string_view(json_string_value(v), json_string_length(v)));
      return;
    case JSON_INTEGER:
      kst_text_int(out, static_cast<long long>(json_integer_value(v)));
      return;
    case JSON_REAL:
      kst_text_real(out, json_real_value(v));
      return;
    case JSON_TRUE:
      out->append("true");
      return;
    case JSON_FALSE:
      out->append("false");
      return;
    case JSON_NULL:
      out->append("null");
      return;
  }
  KOR_NOTREACHED();
}

// The text ends without a newline.
std::string kst_text_of(const json_t *v) {
  std::string out;
  kst_text_value(&out, v, 0);
  return out;
}
