#include "korvane_bandfile.h"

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

json_t *kor_band_parse_answer(struct vtc_handle *vl, const char *body) {
  json_error_t jerr;
  json_t *root = json_loads(body, 0, &jerr);
  if (root == nullptr) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: error while parsing JSON format: on line %d: %s",
            jerr.line, jerr.text);
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: response body: %s", body);
  }
  return root;
}
