#include "korvane_getopt.h"

#include <string.h>

const char *const korvane_optstring = "b:De:hmn:sv";

namespace {

// No new name begins like an older one: each older abbreviation still means
// what it meant (--s is --status, --d stays ambiguous).
constexpr korvane_longopt korvane_longopts[] = {
    {"band-uuid", true, 'b'}, {"daemon", false, 'D'}, {"enroll-token", true, 'e'},
    {"help", false, 'h'},     {"device-name", true, 'n'}, {"status", false, 's'},
    {"json", false, KORVANE_OPT_JSON},
    {"machine", false, 'm'},
    {"as-service", false, KORVANE_OPT_AS_SERVICE},
    {"install-service", false, KORVANE_OPT_INSTALL_SERVICE},
    {"remove-service", false, KORVANE_OPT_REMOVE_SERVICE},
};

}  // namespace

korvane_cmdline korvane_cmdline_read(int argc, char *const *argv) {
  korvane_cmdline cl;
  korvane_getopt opts(argc, argv);
  while (cl.ends == 0) {
    const char *arg;
    const int c = opts.next(&arg);
    if (c == -1) break;
    switch (c) {
      case 'b': cl.band = arg; break;
      case 'e': cl.token = arg; break;
      case 'n': cl.name = arg; break;
      case 's': cl.status = true; break;
      case 'm': cl.machine = true; break;
      case KORVANE_OPT_JSON: cl.json = true; break;
      case KORVANE_OPT_AS_SERVICE: cl.as_service = true; break;
      case KORVANE_OPT_INSTALL_SERVICE: cl.install_service = true; break;
      case KORVANE_OPT_REMOVE_SERVICE: cl.remove_service = true; break;
      case 'v': cl.ends = 'v'; break;
      default: cl.ends = 'h'; break;  // 'h', 'D' and every parser error
    }
  }
  return cl;
}

std::string korvane_cmdline_conflict(const korvane_cmdline &cl) {
  const struct {
    bool given;
    const char *name;
  } modes[] = {{cl.as_service, "--as-service"},
               {cl.install_service, "--install-service"},
               {cl.remove_service, "--remove-service"},
               {cl.status, "-s"},
               {cl.token != nullptr, "-e"}};
  const char *first = nullptr;
  for (const auto &m : modes) {
    if (!m.given) continue;
    if (first != nullptr) return std::string(first) + " cannot be combined with " + m.name;
    first = m.name;
  }
  if (cl.json && !cl.status) return "--json needs -s";
  return "";
}

int korvane_getopt::next(const char **arg) {
  *arg = nullptr;
  // After "-Ds" the first call returns 'D' and leaves cluster_ at "s", which is resumed here.
  if (cluster_ != nullptr && *cluster_ != '\0') return short_opt(arg);
  cluster_ = nullptr;
  while (idx_ < argc_) {
    const char *a = argv_[idx_];
    if (strcmp(a, "--") == 0) {
      idx_ = argc_;
      return -1;
    }
    idx_++;
    if (a[0] != '-' || a[1] == '\0') continue;  // an operand, "-" included
    if (a[1] == '-') return long_opt(a + 2, arg);
    cluster_ = a + 1;
    return short_opt(arg);
  }
  return -1;
}

int korvane_getopt::short_opt(const char **arg) {
  const char c = *cluster_++;
  // The colon only marks options with arguments, so "-:" must not match it.
  const char *p = c == ':' ? nullptr : strchr(korvane_optstring, c);
  if (p == nullptr) return '?';
  if (p[1] != ':') return c;
  if (*cluster_ != '\0') {
    *arg = cluster_;
  } else if (idx_ < argc_) {
    *arg = argv_[idx_++];  // taken even when it begins with a dash
  } else {
    return '?';
  }
  cluster_ = nullptr;
  return c;
}

int korvane_getopt::long_opt(const char *body, const char **arg) {
  const char *eq = strchr(body, '=');
  const size_t len = eq != nullptr ? static_cast<size_t>(eq - body) : strlen(body);
  const korvane_longopt *hit = nullptr;
  int matches = 0;
  for (const auto &o : korvane_longopts) {
    if (strncmp(o.name, body, len) != 0) continue;
    if (strlen(o.name) == len) {  // an exact name always wins
      hit = &o;
      matches = 1;
      break;
    }
    hit = &o;
    matches++;
  }
  // "--d" fits both daemon and device-name and gives '?'; "--de" fits device-name alone.
  if (matches != 1) return '?';
  if (!hit->has_arg) return eq != nullptr ? '?' : hit->val;
  if (eq != nullptr) {
    *arg = eq + 1;
  } else if (idx_ < argc_) {
    *arg = argv_[idx_++];
  } else {
    return '?';
  }
  return hit->val;
}
