/*
 * Settings are built in layers in a local copy: the built-in defaults, then the members of the
 * optional JSON file, then the environment variables. The merged result is checked as a whole, and
 * a single assignment at the end of VSET_load puts it in force, so a load that fails leaves the
 * earlier settings as they were. One table ties each setting's file name and variable name to its
 * struct member and drives both layers. VSET hands out a reference to the shared object, so the
 * load must be over before other threads read it.
 */
#include "vset.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "kor_json.h"
#include "odr.h"
#include "odr_sock.h"
#include "vuuid.h"

namespace {

// Used for the initial value and again at the start of each load, so a setting that has gone from
// the file falls back to its default instead of keeping the value of an earlier load.
vset_settings vset_defaults() {
  vset_settings s;
  s.api_host = "api.korvane.invalid";
  s.api_port = "443";
  s.mqtt_host = "mqtt.korvane.invalid";
  s.mqtt_port = "1883";
  s.mqtt_user = "korvane";
  s.mqtt_password = "00000000";
  s.stun_server = "192.0.2.1";
  s.stun_port = "3478";
  s.ca_bundle = "";
  s.adapter_name = "Korvane";
  s.adapter_guid = VSET_ADAPTER_GUID_DEFAULT;
  s.handshake_load = "";
  s.data_threads = "";
  return s;
}

// Written once by VSET_load on the main thread before other threads start.
vset_settings vset_current = vset_defaults();

// The pointer to member is bound to no object, so the same row can write into the local copy that
// VSET_load is still building.
struct vset_field {
  const char *member;
  const char *env;
  std::string vset_settings::*value;
};

// A new setting needs a row here besides its struct member and default; without one the file
// loader refuses its name and the environment is not consulted.
const vset_field vset_fields[] = {
    {"api_host", "KORVANE_API_HOST", &vset_settings::api_host},
    {"api_port", "KORVANE_API_PORT", &vset_settings::api_port},
    {"mqtt_host", "KORVANE_MQTT_HOST", &vset_settings::mqtt_host},
    {"mqtt_port", "KORVANE_MQTT_PORT", &vset_settings::mqtt_port},
    {"mqtt_user", "KORVANE_MQTT_USER", &vset_settings::mqtt_user},
    {"mqtt_password", "KORVANE_MQTT_PASSWORD", &vset_settings::mqtt_password},
    {"stun_server", "KORVANE_STUN_SERVER", &vset_settings::stun_server},
    {"stun_port", "KORVANE_STUN_PORT", &vset_settings::stun_port},
    {"ca_bundle", "KORVANE_CA_BUNDLE", &vset_settings::ca_bundle},
    {"adapter_name", "KORVANE_ADAPTER_NAME", &vset_settings::adapter_name},
    {"adapter_guid", "KORVANE_ADAPTER_GUID", &vset_settings::adapter_guid},
    {"handshake_load", "KORVANE_HANDSHAKE_LOAD", &vset_settings::handshake_load},
    {"data_threads", "KORVANE_DATA_THREADS", &vset_settings::data_threads},
};

// The digit scan comes first because strtol would also take leading blanks or a sign. Five
// characters at most keep the number within a long: "70000" passes the scan and fails the range.
bool vset_is_port(const std::string &v) {
  if (v.empty() || v.size() > 5) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  const long p = strtol(v.c_str(), nullptr, 10);
  return p >= 1 && p <= 65535;
}

// Colons and slashes are refused, so the text can be joined with ":" and a port without ambiguity.
// A dotted IPv4 address passes; an IPv6 literal does not.
bool vset_is_host(const std::string &v) {
  if (v.empty() || v.size() > 253) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Any GUID will do as long as its text is well formed; the variant bits are
// the system's business, not ours.
bool vset_is_guid(const std::string &v) {
  // Empty text is refused here, so the result does not depend on how the parser treats it.
  if (v.empty()) return false;
  vuuid_t u;
  int st;
  VUUID_from_string(v.c_str(), &u, &st);
  return st != vuuid_s_invalid_string;
}

// The checks a value must pass; the reason when it fails.
std::string vset_check(const vset_settings &s) {
  if (!vset_is_host(s.api_host)) return "api_host is not a host name";
  if (!vset_is_host(s.mqtt_host)) return "mqtt_host is not a host name";
  if (!vset_is_port(s.api_port)) return "api_port is not a port number";
  if (!vset_is_port(s.mqtt_port)) return "mqtt_port is not a port number";
  if (!vset_is_port(s.stun_port)) return "stun_port is not a port number";
  // The length is counted on the text, so leading zeros matter: the JSON integer 42 arrives as
  // "42" and is refused.
  if (s.mqtt_password.size() != 8 ||
      s.mqtt_password.find_first_not_of("0123456789") != std::string::npos)
    return "mqtt_password is not 8 decimal digits";
  if (s.mqtt_user.empty() || s.mqtt_user.size() > 64) return "mqtt_user is empty or too long";
  struct in_addr a;
  if (inet_pton(AF_INET, s.stun_server.c_str(), &a) != 1)
    return "stun_server is not an IPv4 address";
  if (s.adapter_name.empty() || s.adapter_name.size() > 127)
    return "adapter_name must have 1 to 127 characters";
  if (!vset_is_guid(s.adapter_guid))
    return "adapter_guid is not a GUID (8-4-4-4-12 hex digits)";
  // Empty text passes both conditions. Nine digits give at most 999999999, which fits a 32-bit
  // int.
  if (s.handshake_load.size() > 9 ||
      s.handshake_load.find_first_not_of("0123456789") != std::string::npos)
    return "handshake_load is not a count of handshakes per second";
  if (!s.data_threads.empty() && s.data_threads != "1" && s.data_threads != "2")
    return "data_threads is not 1 or 2";
  return "";
}

// The whole file into `*out`: false with errno set when it cannot be read.
bool vset_read_file(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before fclose releases the stream.
  const bool ok = ferror(f) == 0;
  fclose(f);
  if (!ok && errno == 0) errno = EIO;
  return ok;
}

}  // namespace

int VSET_load(const char *data_dir, std::string *err) {
  vset_settings s = vset_defaults();
  err->clear();
  const std::string path = std::string(data_dir) + "/" + VSET_FILE_NAME;
  // A missing file is no error; one that is found but cannot be read is.
  if (ODR_access(path.c_str(), 0) == 0) {
    std::string text;
    if (!vset_read_file(path, &text)) {
      *err = path + ": " + ODR_strerror(errno);
      return -1;
    }
    // Windows editors and PowerShell 5.1 start UTF-8 text with a
    // byte-order mark, which JSON does not allow.
    size_t skip = 0;
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) skip = 3;
    json_error_t jerr;
    kor::json_ref root{json_loadb(text.data() + skip, text.size() - skip, 0, &jerr)};
    if (!root) {
      *err = path + ": " + jerr.text + " (line " + std::to_string(jerr.line) + ")";
      // A Windows path with single backslashes reads as escapes.
      if (strstr(jerr.text, "invalid escape") != nullptr)
        *err +=
            "; write \\\\ or / in paths, as in \"C:\\\\certs\\\\ca.pem\" or "
            "\"C:/certs/ca.pem\"";
      return -1;
    }
    if (!json_is_object(root.get())) {
      *err = path + ": not a JSON object";
      return -1;
    }
    const char *key;
    json_t *val;
    json_object_foreach(root.get(), key, val) {
      const vset_field *f = nullptr;
      for (const auto &cand : vset_fields)
        if (strcmp(cand.member, key) == 0) f = &cand;
      if (f == nullptr) {
        *err = path + ": unknown setting \"" + key + "\"";
        return -1;
      }
      if (json_is_string(val)) {
        s.*(f->value) = json_string_value(val);
      } else if (json_is_integer(val)) {
        // A port may be written as a bare number: 8443 becomes "8443". A negative number is
        // converted too and left to vset_check.
        s.*(f->value) = std::to_string(json_integer_value(val));
      } else {
        *err = path + ": setting \"" + key + "\" must be a string";
        return -1;
      }
    }
  }
  for (const auto &f : vset_fields) {
    // A variable that is set but empty still replaces the file's value; for a port, that makes the
    // check fail.
    const char *v = getenv(f.env);
    if (v != nullptr) s.*(f.value) = v;
  }
  // Checking after the merge means that a bad value in the file does no harm when the environment
  // replaces it.
  std::string why = vset_check(s);
  if (!why.empty()) {
    *err = why;
    return -1;
  }
  // References from VSET show the new values after this, but character pointers taken from the old
  // strings may no longer be valid.
  vset_current = s;
  return 0;
}

const vset_settings &VSET(void) { return vset_current; }

std::string VSET_api_server(void) { return vset_current.api_host + ":" + vset_current.api_port; }
