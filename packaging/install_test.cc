// install_test.cc: `cmake --install` of this build tree into a scratch
// prefix puts a working program in place, and the service unit it installs
// passes systemd's own check (when systemd-analyze is on the machine).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kor_test.h"

namespace {

using namespace std::chrono_literals;

TEST(Install, ProgramUnitAndSystemUserLandUnderThePrefix) {
  kor_test::temp_dir prefix;
  const std::string root = prefix.path();
  const kor_test::run_result inst =
      kor_test::run({KOR_CMAKE_COMMAND, "--install", KOR_BINARY_DIR, "--prefix", root}, {}, 120s);
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

  const std::string bin = root + "/bin/korvane";
  struct stat st {};
  ASSERT_EQ(stat(bin.c_str(), &st), 0) << inst.out;
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  const kor_test::run_result ver = kor_test::run({bin, "-v"});
  EXPECT_EQ(ver.status, 0) << ver.out << ver.err;

  const std::string unit_path = root + "/lib/systemd/system/korvane.service";
  std::string unit = kor_test::read_file(unit_path);
  // The unit names the program where the configured prefix puts it.
  const std::string exec = "ExecStart=" KOR_INSTALL_BINDIR "/korvane\n";
  ASSERT_NE(unit.find(exec), std::string::npos) << unit;
  EXPECT_EQ(unit.find("@KOR_"), std::string::npos) << "unfilled placeholder:\n" << unit;
  // The key and the token must not end up in a core file.
  EXPECT_NE(unit.find("\nLimitCORE=0\n"), std::string::npos) << unit;
  EXPECT_NE(kor_test::read_file(root + "/lib/sysusers.d/korvane.conf").find("u korvane "),
            std::string::npos);

  if (kor_test::sh("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd-analyze here";
  // The check wants the program to exist: point the unit at the staged one.
  unit.replace(unit.find(exec), exec.size(), "ExecStart=" + bin + "\n");
  const std::string staged = root + "/korvane.service";
  kor_test::write_file(staged, unit);
  const kor_test::run_result v = kor_test::run({"systemd-analyze", "verify", staged}, {}, 60s);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(v.err, "") << "systemd-analyze has remarks";
}

}  // namespace
