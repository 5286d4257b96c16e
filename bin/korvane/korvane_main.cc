// Process entry, the command line and the process-wide start-up.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "korvane.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

constexpr const char *KORVANE_VERSION = "v0.0.2";

int korvane_argc;
char **korvane_argv;

// The command-line parser: the getopt_long conventions (clustering, attached
// or separate arguments, unambiguous long prefixes, --name=value, operands
// permuted behind the options, "--" ending the options), written out here so
// that every platform parses alike whatever its C library or environment
// says. It prints nothing; errors come back as '?'.
struct korvane_longopt {
  const char *name;
  bool has_arg;
  int val;
};

constexpr korvane_longopt korvane_longopts[] = {
    {"band-uuid", true, 'b'}, {"daemon", false, 'D'}, {"enroll-token", true, 'e'},
    {"help", false, 'h'},     {"device-name", true, 'n'},
};
constexpr const char *korvane_optstring = "b:De:hn:v";

class korvane_getopt {
 public:
  korvane_getopt(int argc, char **argv) : argc_(argc), argv_(argv) {}

  // next returns the next option letter (with its argument in `arg`), '?' on
  // an error, or -1 at the end of the options.
  int next(const char **arg) {
    *arg = nullptr;
    if (cluster_ != nullptr && *cluster_ != '\0') return short_opt(arg);
    cluster_ = nullptr;
    while (idx_ < argc_) {
      const char *a = argv_[idx_];
      if (strcmp(a, "--") == 0) {
        idx_ = argc_;
        return -1;
      }
      if (a[0] != '-' || a[1] == '\0') {  // an operand, "-" included
        idx_++;
        continue;
      }
      idx_++;
      if (a[1] == '-') return long_opt(a + 2, arg);
      cluster_ = a + 1;
      return short_opt(arg);
    }
    return -1;
  }

 private:
  int short_opt(const char **arg) {
    const char c = *cluster_++;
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

  int long_opt(const char *body, const char **arg) {
    const char *eq = strchr(body, '=');
    const size_t len = eq != nullptr ? static_cast<size_t>(eq - body) : strlen(body);
    const korvane_longopt *hit = nullptr;
    int prefixes = 0;
    for (const auto &o : korvane_longopts) {
      if (strncmp(o.name, body, len) != 0) continue;
      if (strlen(o.name) == len) {  // an exact name always wins
        hit = &o;
        prefixes = 1;
        break;
      }
      hit = &o;
      prefixes++;
    }
    if (prefixes != 1) return '?';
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

  int argc_;
  char **argv_;
  int idx_ = 1;
  const char *cluster_ = nullptr;
};

// Modes whose modules this build lacks end with a clear message.
int korvane_unavailable(const char *what) {
  fprintf(stderr, "[ERROR] %s is not available in this build.\n", what);
  return 1;
}

int korvane_tunnel(void) { return korvane_unavailable("The tunnel"); }

int korvane_enroll(const char *token, const char *name) {
  (void)token;
  (void)name;
  return korvane_unavailable("Enrollment");
}

}  // namespace

void usage(void) {
  const char *prog = korvane_argv != nullptr ? korvane_argv[0] : "korvane";
  fprintf(stderr, "Usage: %s [options]\n", prog);
  fprintf(stderr, "    %-28s # %s\n", "-b <uuid>", "Specify the band UUID to use.");
  fprintf(stderr, "    %-28s\n", "--band-uuid <uuid>");
  fprintf(stderr, "    %-28s # %s\n", "-e <token>", "Enroll with the given token.");
  fprintf(stderr, "    %-28s\n", "--enroll <token>");
  fprintf(stderr, "    %-28s # %s\n", "-h, --help", "Print this message and exit.");
  fprintf(stderr, "    %-28s # %s\n", "-n <device_name>", "Specify the device name.");
  fprintf(stderr, "    %-28s\n", "--name <device_name>");
  fprintf(stderr, "    %-28s # %s\n", "-v", "Print the version.");
  exit(1);
}

void print_version(void) {
  printf("korvane %s\n", KORVANE_VERSION);
  fflush(stdout);
  exit(0);
}

int korvane_init(void) {
  ODR_libinit();
  vtc_loginit();

  // The outside endpoints come from the settings file and the environment;
  // a bad file is the user's to mend, so it ends the start with a reason.
  std::string err;
  if (VSET_load(ODR_datadir(), &err) != 0) {
    fprintf(stderr, "[ERROR] Bad settings: %s\n", err.c_str());
    exit(1);
  }

  band_vl = vtc_logopen("band", NULL);
  KOR_NONNULL(band_vl);
  stats_vl = vtc_logopen("stats", NULL);
  KOR_NONNULL(stats_vl);

  if (ODR_corefile_init() != 0) {
    const int e = ODR_errno();
    vtc_log(band_vl, VTC_WARN, "Failed to initialize the corefile handler: %d %s", e,
            ODR_strerror(e));
  }

  const char *datadir = ODR_datadir();
  (void)ODR_mkdir_p(datadir);
  band_data_dir = ODR_strdup(datadir);
  KOR_NONNULL(band_data_dir);

  char enroll_dir[1024];
  snprintf(enroll_dir, sizeof enroll_dir, "%s/enroll", band_data_dir);
  (void)ODR_mkdir_p(enroll_dir);
  band_enroll_dir = ODR_strdup(enroll_dir);
  KOR_NONNULL(band_enroll_dir);
  return 0;
}

int korvane_main(int argc, char **argv) {
  korvane_init();
  korvane_argc = argc;
  korvane_argv = argv;

  const char *token = nullptr;
  const char *name = nullptr;
  korvane_getopt opts(argc, argv);
  for (;;) {
    const char *arg;
    const int c = opts.next(&arg);
    if (c == -1) break;
    switch (c) {
      case 'b':
        band_uuid_opt = arg;
        break;
      case 'e':
        token = arg;
        break;
      case 'n':
        name = arg;
        break;
      case 'v':
        print_version();
      default:  // 'h', 'D' and every parser error
        usage();
    }
  }
  if (token == nullptr) return korvane_tunnel();
  if (name != nullptr) return korvane_enroll(token, name);
  fprintf(stderr, "[ERROR] Missing -n argument\n");
  return 1;
}

int main(int argc, char **argv) { return korvane_main(argc, argv); }
