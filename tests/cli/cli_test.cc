// The command line of the built program, compared byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kor_test.h"

namespace {

// The tests compare this text exactly, so the trailing spaces after the long option names count
// too. `prog` is the program name as it was passed in argv[0].
std::string usage_text(const std::string &prog) {
  return "Usage: " + prog +
         " [options]\n"
         "    -b <uuid>                    # Specify the band UUID to use.\n"
         "    --band-uuid <uuid>          \n"
         "    -e <token>                   # Enroll with the given token.\n"
         "    --enroll <token>            \n"
         "    -h, --help                   # Print this message and exit.\n"
         "    -n <device_name>             # Specify the device name.\n"
         "    --name <device_name>        \n"
         "    -s, --status                 # Print the running tunnel's status.\n"
         "    -s --json                    # The same as one JSON object.\n"
         "    -m, --machine                # Use the machine's enrollment (Windows).\n"
         "    --install-service            # Register the Windows service.\n"
         "    --remove-service             # Remove the Windows service.\n"
         "    --as-service                 # Run as the Windows service (SCM only).\n"
         "    -v                           # Print the version.\n";
}

const std::string kVersion = "korvane v0.0.2\n";
const std::string kMissingN = "[ERROR] Missing -n argument\n";
const std::string kStatusNoEnrollment = "[ERROR] No enrollments found.\n";
const std::string kJsonNeedsS = "[ERROR] --json needs -s\n";
const std::string kStatusWithE = "[ERROR] -s cannot be combined with -e\n";
// Tunnel mode without an enrollment ends at the start-up's first check.
const std::string kNoEnrollment = "band [ERROR] BANDEC_XXXXX: Enrollment check failed.\n";

// Each test gets a new fixture, hence an empty data home of its own. Runs within one test share
// that home, so what one run creates is there for the next.
class Cli : public ::testing::Test {
 protected:
  // Runs the built program with the test's data home and API address added to the caller's
  // variables, and returns its exit status and both output streams.
  kor_test::run_result korvane(const std::vector<std::string> &args,
                               std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {kor_test::korvane_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("XDG_DATA_HOME=" + home_.path());
    // Enrollment attempts go to a loopback port where nothing listens.
    env.push_back("KORVANE_API_HOST=127.0.0.1");
    env.push_back("KORVANE_API_PORT=" + std::to_string(closed_port_));
    return kor_test::run(argv, env, std::chrono::seconds(20));
  }
  kor_test::temp_dir home_;
  // Picked as a free port and never listened on here, so a connection attempt fails at once and
  // needs no outside service.
  uint16_t closed_port_ = kor_test::free_tcp_port();
};

}  // namespace

// Each row starts the program once. `out` selects which streams are checked and how strictly,
// while `err` is used only by ERR rows, as the expected beginning of standard error.
TEST_F(Cli, Table) {
  enum Out { VERSION, USAGE, MISSING_N, NO_ENROLLMENT, ENROLL, STATUS, JSON_NEEDS_S, S_WITH_E,
             ERR };
  struct Case { std::vector<std::string> args; int status; Out out; std::string err = ""; };
  const std::string kForWindows = " is for Windows; here the service";
  // All rows share one data home, and the NO_ENROLLMENT and STATUS rows rely on it holding no
  // enrollment. The ENROLL rows keep to that because their attempts fail, so a row that leaves a
  // band file behind would break the rows after it.
  const Case kCases[] = {
      {{"-v"}, 0, VERSION},
      {{"-h"}, 1, USAGE},
      {{"--help"}, 1, USAGE},
      {{"--he"}, 1, USAGE},
      {{"-D"}, 1, USAGE},
      {{"--daemon"}, 1, USAGE},
      {{"--da"}, 1, USAGE},                       // abbreviates --daemon
      {{"--d"}, 1, USAGE},                        // --daemon or --device-name
      {{"--name", "N"}, 1, USAGE},                // not an option
      {{"--bogus"}, 1, USAGE},
      {{"-x"}, 1, USAGE},
      {{"-:"}, 1, USAGE},
      {{"--help=yes"}, 1, USAGE},                 // no argument taken
      {{"-b"}, 1, USAGE},                         // missing argument
      {{"--band-uuid"}, 1, USAGE},
      {{"-e", "T", "-n"}, 1, USAGE},
      {{"-v", "-h"}, 0, VERSION},                 // first one decides
      {{"-h", "-v"}, 1, USAGE},
      {{"-hv"}, 1, USAGE},                        // clustered
      {{"-vh"}, 0, VERSION},
      {{"-v", "--bogus"}, 0, VERSION},
      {{"--bogus", "-v"}, 1, USAGE},
      {{"x", "-v"}, 0, VERSION},                  // operands are permuted away
      {{"--", "-v"}, 1, NO_ENROLLMENT},           // after --, -v is an operand
      {{"-", "-v"}, 0, VERSION},                  // a lone dash is an operand
      {{"-e", "T"}, 1, MISSING_N},
      {{"--enroll", "T"}, 1, MISSING_N},          // abbreviates --enroll-token
      {{"--enroll-token=T"}, 1, MISSING_N},
      {{"-eT"}, 1, MISSING_N},
      {{"-e", "-v"}, 1, MISSING_N},               // the next element is the token
      {{"-n", "NAME"}, 1, NO_ENROLLMENT},         // tunnel mode ignores the name
      {{}, 1, NO_ENROLLMENT},
      {{"-b", "X", "-b", "Y"}, 1, NO_ENROLLMENT},
      {{"-e", "T", "-n", "N"}, 1, ENROLL},
      {{"--enroll", "T", "--dev", "N"}, 1, ENROLL},
      {{"--enroll", "T", "--device-name=N"}, 1, ENROLL},
      {{"x", "-e", "T", "y", "-n", "N"}, 1, ENROLL},
      {{"-nN", "-eT"}, 1, ENROLL},
      {{"-s"}, 1, STATUS},                        // the view, here without an enrollment
      {{"--status"}, 1, STATUS},
      {{"--st"}, 1, STATUS},                      // abbreviates --status
      {{"-s", "--json"}, 1, STATUS},
      {{"--json", "--status"}, 1, STATUS},
      {{"-bX", "-s"}, 1, STATUS},
      {{"-sv"}, 0, VERSION},
      {{"-s", "-h"}, 1, USAGE},
      {{"--status=yes"}, 1, USAGE},
      {{"--json=yes"}, 1, USAGE},
      {{"--json"}, 1, JSON_NEEDS_S},
      {{"-s", "-e", "T"}, 1, S_WITH_E},
      {{"-e", "T", "-n", "N", "-s"}, 1, S_WITH_E},
      // The Windows service's options: known here, and refused with a reason.
      {{"-m"}, 1, ERR, "[ERROR] -m" + kForWindows},
      {{"--ma", "-s"}, 1, ERR, "[ERROR] -m" + kForWindows},          // abbreviates --machine
      {{"-ms"}, 1, ERR, "[ERROR] -m" + kForWindows},
      {{"-m", "-v"}, 0, VERSION},
      {{"-m", "-h"}, 1, USAGE},
      {{"--machine=yes"}, 1, USAGE},
      {{"--install-service"}, 1, ERR, "[ERROR] --install-service" + kForWindows},
      {{"--i", "-b", "X"}, 1, ERR, "[ERROR] --install-service" + kForWindows},
      {{"--remove-service"}, 1, ERR, "[ERROR] --remove-service" + kForWindows},
      {{"--as-service"}, 1, ERR, "[ERROR] --as-service" + kForWindows},
      {{"--as"}, 1, ERR, "[ERROR] --as-service" + kForWindows},
      {{"--r", "-v"}, 0, VERSION},                                   // only --remove-service
      {{"--s"}, 1, STATUS},                                          // still --status
      {{"--as-service", "-h"}, 1, USAGE},
      {{"--as-service", "-e", "T"}, 1, ERR, "[ERROR] --as-service cannot be combined with -e\n"},
      {{"-s", "--install-service"}, 1, ERR,
       "[ERROR] --install-service cannot be combined with -s\n"},
      {{"--remove-service", "--install-service"}, 1, ERR,
       "[ERROR] --install-service cannot be combined with --remove-service\n"},
      {{"--install-service", "--json"}, 1, JSON_NEEDS_S},
  };
  for (const Case &c : kCases) {
    std::string name;
    // The trace name brackets each argument, so {"-b", "X", "-s"} shows as [-b][X][-s] and
    // argument boundaries stay visible.
    for (const auto &a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    const auto r = korvane(c.args);
    EXPECT_EQ(r.status, c.status);
    switch (c.out) {
      case VERSION:
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, "");
        break;
      case USAGE:
        EXPECT_EQ(r.out, "");
        // The program was started by its full path, and the usage text must repeat that path.
        EXPECT_EQ(r.err, usage_text(kor_test::korvane_path()));
        break;
      case MISSING_N:
        EXPECT_EQ(r.err, kMissingN);
        break;
      case NO_ENROLLMENT:
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(kNoEnrollment), std::string::npos) << r.out;
        // Finding the error alone would not prove that start-up stopped there; the absence of any
        // "stunc" text shows that it did not go on to the STUN client.
        EXPECT_EQ(r.out.find("stunc"), std::string::npos) << "start-up went on: " << r.out;
        break;
      case STATUS:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kStatusNoEnrollment);
        break;
      case JSON_NEEDS_S:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kJsonNeedsS);
        break;
      case S_WITH_E:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kStatusWithE);
        break;
      case ERR:
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test. Rows built
        // with kForWindows leave the rest of the message open, while rows whose text ends in a
        // newline fix the whole first line.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        break;
      // The log must show asterisks in place of the token. The failed post proves that the options
      // were accepted and the program went as far as contacting the service.
      case ENROLL:  // an enrollment attempt, here against a closed port
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("enroll [INFO] Enrolling with token: ********"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("VHTTPS_post() failed."), std::string::npos) << r.out;
        break;
    }
  }
}

// The view's exit statuses as a script sees them: 3 while no tunnel runs
// for the band (no file, or one left by a process that is gone), 0 for a
// fresh file of a live process, 1 for a band that -b does not select.
TEST_F(Cli, StatusExitStatuses) {
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string enroll = home_ / "Pelgrin Networks/Korvane/enroll";
  // Run for its side effect: -v creates the data and enrollment folders that the files below are
  // written into.
  ASSERT_EQ(korvane({"-v"}).status, 0);
  // An empty JSON object is enough here, because the band's UUID in the messages can come from the
  // file name.
  kor_test::write_file(enroll + "/band_" + uuid + ".json", "{}", 0600);
  auto r = korvane({"-s"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "No tunnel is running for band " + uuid + ".\n");
  EXPECT_EQ(r.err, "");
  // Status 1 keeps a wrong -b apart from status 3, which means the band was found but no tunnel
  // runs for it.
  r = korvane({"-b", "nomatch", "-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[ERROR] The enrollment for the band ID nomatch was not found.\n");

  const std::string now = std::to_string(time(nullptr));
  // The test's own pid stands for the tunnel, as it is sure to be alive during the run, and the
  // current time makes the file fresh.
  const std::string body = "{\"pid\": " + std::to_string(getpid()) + ", \"started\": " + now +
                           ", \"written\": " + now + ", \"band\": {\"uuid\": \"" + uuid +
                           "\", \"name\": \"demo\"}, \"peers\": []}";
  kor_test::write_file(enroll + "/status_" + uuid + ".json", body, 0600);
  // "6BA7" is the start of the UUID in upper case, so this also checks that -b accepts a prefix
  // and ignores case.
  r = korvane({"-b", "6BA7", "--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Band        demo (" + uuid + ")\n", 0), 0u) << r.out;
  // No -b is given: with a single enrollment in the folder, the view finds the band by itself.
  r = korvane({"-s", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"state\": \"running\""), std::string::npos) << r.out;
  // A file whose process is gone: what SIGKILL leaves behind.
  const std::string dead = "{\"pid\": 2147483646, \"written\": " + now +
                           ", \"band\": {}, \"peers\": []}";
  kor_test::write_file(enroll + "/status_" + uuid + ".json", dead, 0600);
  r = korvane({"-s"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("its process 2147483646 is gone"), std::string::npos) << r.out;
}

// Even -v, which needs no enrollment, sets up the folder. The mask 077 covers all group and other
// permissions: mode 0700 leaves 0, while 0750 would leave 050 and fail.
TEST_F(Cli, VersionCreatesPrivateDirectories) {
  const auto r = korvane({"-v"});
  ASSERT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat((home_ / "Pelgrin Networks/Korvane/enroll").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Cli, ProgramNameIsPrintedUnchanged) {
  // bash's exec -a sets argv[0] to a name with a space in it, and "$0" is the program path passed
  // after the script. The korvane() helper cannot do this, since it starts the program under its
  // real path.
  const auto r = kor_test::run({"bash", "-c", "exec -a 'my prog' \"$0\" -h", kor_test::korvane_path()},
                               {"XDG_DATA_HOME=" + home_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, usage_text("my prog"));
}

TEST_F(Cli, BadSettingsEndTheStart) {
  ASSERT_EQ(korvane({"-v"}).status, 0);  // makes the data directory
  // The JSON stops after the colon, so the file is there but cannot be parsed. Even -v must then
  // fail, which shows that settings are read before the version is printed.
  kor_test::write_file(home_ / "Pelgrin Networks/Korvane/settings.json", "{\"api_port\": ");
  auto r = korvane({"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("[ERROR] Bad settings: ", 0), 0u) << r.err;
  r = korvane({"-v"}, {"KORVANE_MQTT_PASSWORD=12"});
  std::remove((home_ / "Pelgrin Networks/Korvane/settings.json").c_str());
  // With the settings file removed, the environment's value is the only bad setting left: "12" has
  // 2 digits where 8 are needed. The message is compared whole, so it must name the setting.
  r = korvane({"-v"}, {"KORVANE_MQTT_PASSWORD=12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[ERROR] Bad settings: mqtt_password is not 8 decimal digits\n");
}

TEST_F(Cli, UnusableDataFolderIsAClearError) {
  // Calls kor_test::run directly because korvane() would add its own usable XDG_DATA_HOME. The
  // slash and 950 letters make 951 characters, over the limit of 899 before any subfolder is
  // added.
  auto r = kor_test::run({kor_test::korvane_path(), "-v"},
                         {"XDG_DATA_HOME=/" + std::string(950, 'd'), "HOME=/tmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[ERROR] The data folder path is longer than 899 characters\n");
  // Here env -u removes both variables from the inherited environment; passing them as empty would
  // be a different case from unset.
  r = kor_test::run({"env", "-u", "HOME", "-u", "XDG_DATA_HOME", kor_test::korvane_path(), "-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[ERROR] No data folder: set HOME or XDG_DATA_HOME to an absolute path\n");
}

namespace {

// Every name under `dir` with its type, mode and size, links not followed:
// what a refused start must leave exactly as it was.
std::string tree_of(const std::string &dir) {
  std::string out;
  // The iterator does not descend into linked directories and does not report `dir` itself, so
  // only what lies below it is compared.
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    // st_mode holds the file type as well as the permissions, so one number covers both. Sizes are
    // taken for regular files only, since a directory's size depends on the file system.
    out += e.path().string() + " " + std::to_string(st.st_mode) + " " +
           std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0) + "\n";
  }
  return out;
}

}  // namespace

// A data or enrollment folder that another user could change is refused at
// start, in every mode, with what to do; nothing is written into it. The
// enrollment folder is never reached through a link.
TEST_F(Cli, FoldersOthersCanChangeAreRefused) {
  const std::string data = home_ / "Pelgrin Networks/Korvane";
  const std::string enroll = data + "/enroll";
  const std::string elsewhere = home_ / "elsewhere";
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char *what;
    std::function<void()> make;  // from a fresh data folder with an empty enroll
    // Giving a folder to uid 65534 takes root, so these rows are skipped for an ordinary user.
    bool needs_root;
    std::string says;
  };
  // ASSERT_EQ inside a lambda returns from the lambda only. A failed command therefore fails the
  // test, but the case that called it still runs on.
  auto sh = [](const std::string &cmd) { ASSERT_EQ(kor_test::sh(cmd), 0) << cmd; };
  // `says` is matched as a prefix. Rows that end in a newline give the full message, including the
  // advice, while the shorter ones check just the folder and the reason. In mode 0703 the last
  // digit gives others write and search permission, and 0770 gives the group everything.
  const Case kCases[] = {
      {"group may write the data folder", [&] { sh("chmod 770 '" + data + "'"); }, false,
       "[ERROR] The data folder " + data +
           " can be written by other users (mode 0770), who could redirect what korvane "
           "writes there. Make it private: chmod 700 '" + data + "'\n"},
      {"others may write the enrollment folder", [&] { sh("chmod 703 '" + enroll + "'"); },
       false, "[ERROR] The enrollment folder " + enroll + " can be written by other users (mode 0703)"},
      {"the enrollment folder is a link",
       [&] {
         // The link leads to a private folder of mode 700 with a band file in it, so nothing but
         // the link itself can be the reason for the refusal.
         sh("rmdir '" + enroll + "' && mkdir -m 700 '" + elsewhere + "' && ln -s '" + elsewhere +
            "' '" + enroll + "'");
         kor_test::write_file(elsewhere + "/band_" + uuid + ".json", "{}", 0600);
       },
       false, "[ERROR] The enrollment folder " + enroll + " is a symbolic link"},
      {"the enrollment folder is a file",
       [&] { sh("rmdir '" + enroll + "' && touch '" + enroll + "'"); }, false,
       "[ERROR] The enrollment folder " + enroll + " is not a folder."},
      {"root with another user's data folder (sudo -E)",
       [&] { sh("chown -R 65534:65534 '" + data + "'"); }, true,
       "[ERROR] The data folder " + data + " belongs to nobody (uid 65534), not to root (uid 0), "
       "which korvane runs as: another user's folder could redirect what korvane writes. Run "
       "korvane as nobody, or give root a data folder of its own: sudo -E keeps nobody's HOME, "
       "so run sudo without -E, or set XDG_DATA_HOME to a folder that root owns.\n"},
      {"another user's enrollment folder", [&] { sh("chown 65534 '" + enroll + "'"); }, true,
       "[ERROR] The enrollment folder " + enroll + " belongs to nobody (uid 65534)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !kor_test::is_root()) continue;
    // Starts each case afresh, since the previous one may have left a link, a plain file or
    // another owner. Removing a link leaves its target, so `elsewhere` is deleted separately. The
    // -m 700 applies to the enrollment folder alone; the data folder above it gets its mode from
    // the umask, for example 0755 with umask 022, which others cannot write.
    sh("rm -rf '" + data + "' '" + elsewhere + "' && mkdir -p -m 700 '" + enroll + "'");
    c.make();
    // Taken after the case has made its change and before the first run, so the comparison after
    // the four runs covers what korvane did and not the setup.
    const std::string before = tree_of(home_.path());
    // The four argument lists stand for the status view, the version, the tunnel and an
    // enrollment. Each must be refused in the same way, so -s gives 1 here and not its usual 3.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-s"}, {"-v"}, {}, {"-e", "T", "-n", "N"}}) {
      SCOPED_TRACE(args.empty() ? "the tunnel" : args[0]);
      const auto r = korvane(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
      // Exactly one newline means that the refusal is the whole of standard error, with no second
      // message after it.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(tree_of(home_.path()), before);
  }
  // Mended, the same start goes on.
  sh("rm -rf '" + data + "' '" + elsewhere + "'");
  // The folders are gone at this point, so -v has to create them again and then print the version
  // as usual.
  EXPECT_EQ(korvane({"-v"}).out, kVersion);
}
