/*
 * Parses the command line one option per call, keeping its place in idx_ (the next argv element)
 * and cluster_ (the unread rest of a group of short letters). next finishes a pending group before
 * it takes another element, then passes the text to short_opt or long_opt. Both may consume the
 * following element as an argument, which moves idx_ past it.
 */
#include "korvane_getopt.h"

#include <string.h>

const char *const korvane_optstring = "b:De:hn:sv";

namespace {

constexpr korvane_longopt korvane_longopts[] = {
    {"band-uuid", true, 'b'}, {"daemon", false, 'D'}, {"enroll-token", true, 'e'},
    {"help", false, 'h'},     {"device-name", true, 'n'}, {"status", false, 's'},
    {"json", false, KORVANE_OPT_JSON},
};

}  // namespace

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
