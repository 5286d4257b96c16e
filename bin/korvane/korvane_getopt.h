// korvane_getopt.h: the program's command-line parser.
//
// The getopt_long conventions (clustering, attached or separate arguments,
// unambiguous long prefixes with an exact name winning, --name=value,
// operands permuted behind the options, "--" ending the options, a lone "-"
// an operand), written out here so that every platform parses alike whatever
// its C library or environment says. The parser prints nothing.
#pragma once

// The option string of the program: "b:De:hn:sv".
extern const char *const korvane_optstring;
// What the parser returns for --json, which has no short form.
inline constexpr int KORVANE_OPT_JSON = 256;

struct korvane_longopt {
  const char *name;
  bool has_arg;
  int val;  // the short letter it stands for, or KORVANE_OPT_JSON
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
