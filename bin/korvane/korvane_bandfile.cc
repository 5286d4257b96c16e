#include "korvane_bandfile.h"

#include <cstring>

#include "korvane.h"
#include "vset.h"
#include "vtc_log.h"

std::string kor_band_path(const char *prefix, const char *uuidstr) {
  std::string p(band_enroll_dir != nullptr ? band_enroll_dir : ".");
  p += '/';
  p += prefix;
  p += uuidstr;
  p += KOR_BAND_FILE_SUFFIX;
  return p;
}

std::string kor_band_host_header(void) {
  const vset_settings &s = VSET();
  if (s.api_port == "443") return "Host: " + s.api_host + "\r\n";
  return "Host: " + s.api_host + ":" + s.api_port + "\r\n";
}

std::string kor_band_json_error(const json_error_t &jerr) {
  std::string text(jerr.text, strnlen(jerr.text, sizeof jerr.text));
  const size_t near = text.find(" near '");
  if (near != std::string::npos) text.erase(near);
  return text;
}

json_t *kor_band_parse_answer(struct vtc_handle *vl, const char *body) {
  json_error_t jerr;
  json_t *root = json_loads(body, 0, &jerr);
  if (root == nullptr) {
    // An answer that does not parse may still carry the access token (the
    // enrollment's answer does): its size and where it broke, never its text.
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: error while parsing JSON format: on line %d: %s",
            jerr.line, kor_band_json_error(jerr).c_str());
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: response body: %zu bytes, not shown", strlen(body));
  }
  return root;
}
