// korvane_getopt.h: the program's command-line parser.
//
// The getopt_long conventions (clustering, attached or separate arguments,
// unambiguous long prefixes with an exact name winning, --name=value,
// operands permuted behind the options, "--" ending the options, a lone "-"
// an operand), written out here so that every platform parses alike whatever
// its C library or environment says. The parser prints nothing.
#pragma once

#include <string>

// The option string of the program: "b:De:hmn:sv".
extern const char *const korvane_optstring;
// What the parser returns for the long options without a short form.
inline constexpr int KORVANE_OPT_JSON = 256;
inline constexpr int KORVANE_OPT_AS_SERVICE = 257;       // --as-service
inline constexpr int KORVANE_OPT_INSTALL_SERVICE = 258;  // --install-service
inline constexpr int KORVANE_OPT_REMOVE_SERVICE = 259;   // --remove-service

struct korvane_longopt {
  const char *name;
  bool has_arg;
  int val;  // the short letter it stands for, or a KORVANE_OPT_ value
};

class korvane_getopt {
 public:
  // The options are read from argv[1..argc-1]; the vector is not changed.
  korvane_getopt(int argc, char *const *argv) : argc_(argc), argv_(argv) {}

  // next returns the next option letter, with its argument (the argument text
  // itself) in `*arg` or null; '?' for an unknown or ambiguous option, a
  // missing argument or an argument given to an option that takes none; -1
  // at the end of the options.
  int next(const char **arg);

 private:
  int short_opt(const char **arg);
  int long_opt(const char *body, const char **arg);

  int argc_;
  char *const *argv_;
  int idx_ = 1;
  const char *cluster_ = nullptr;
};

// What a command line asks for, read without acting on it.
struct korvane_cmdline {
  // 'v' or 'h' when an option that prints the version ('v') or the usage
  // ('h': -h, -D and every parser error) was read; 0 otherwise.
  int ends = 0;
  const char *band = nullptr;   // -b, the argument text itself
  const char *token = nullptr;  // -e
  const char *name = nullptr;   // -n
  bool status = false;          // -s
  bool json = false;            // --json
  bool machine = false;         // -m
  bool as_service = false;      // --as-service
  bool install_service = false;
  bool remove_service = false;
};

// korvane_cmdline_read reads the options in order, each later one of a kind
// replacing an earlier one, up to the first that prints the version or the
// usage, which it notes in `ends`: the options after it are never looked at.
korvane_cmdline korvane_cmdline_read(int argc, char *const *argv);
// korvane_cmdline_conflict returns the message for options that cannot go
// together, without the "[ERROR] " lead: two of --as-service,
// --install-service, --remove-service, -s and -e ("-s cannot be combined
// with -e": the first two of that list that were given), else --json without
// -s ("--json needs -s"); empty when they go together.
std::string korvane_cmdline_conflict(const korvane_cmdline &cl);
