#include "korvane_enroll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "odr.h"

namespace {

// The tests depend on what these two share: "6ba7" and "0f1e2d3c" each occur in one of them, "d1-"
// in both (11d1- and 41d1-), and "deadbeef" in neither.
constexpr const char *kU1 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char *kU2 = "0f1e2d3c-4b5a-41d1-8899-aabbccddeeff";

class KveSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    enroll_dir_ = dir_.path();
    band_test::enter_enroll_dir(enroll_dir_);
    // Opens the log handle, which KVE_check_and_read insists on, and installs the wiping JSON
    // allocator before a test parses or builds any JSON.
    KVE_init();
  }
  void TearDown() override {
    KVE_fini();
    // Both globals hold bare pointers, possibly into strings local to the test body, so they must
    // not carry over into the next test.
    band_uuid_opt = nullptr;
    band_enroll_dir = nullptr;
  }
  // Replaces `*log` with the output of this one call, also when the selection fails. `opt` is kept
  // as a pointer, not copied, and null stands for a run without -b.
  int select(const char *opt, std::string *log) {
    band_uuid_opt = opt;
    band_test::stdout_capture cap;
    int r = KVE_check_and_read();
    *log = cap.text();
    return r;
  }
  kor_test::temp_dir dir_;
  std::string enroll_dir_;
};

TEST_F(KveSelect, Cases) {
  struct Case {
    const char *what;
    std::vector<std::string> files;  // UUIDs of valid band files
    std::vector<std::string> other;  // other file names (content "{}")
    const char *opt;
    int want;
    const char *want_uuid;  // selected, when want == 0
    const char *want_log;
  };
  // The table keeps only a pointer to this text, so the string has to outlive the loop below.
  const std::string u1_prefix_uc = "6BA7B810";
  const Case kCases[] = {
      {"one file", {kU1}, {}, nullptr, 0, kU1, "Selected the enrollment for band uuid"},
      {"none", {}, {}, nullptr, -1, nullptr, "BANDEC_XXXXX: No enrollments found."},
      {"one file, -b elsewhere", {kU1}, {}, "deadbeef", -1, nullptr, "deadbeef"},
      {"two files",
       {kU1, kU2},
       {},
       nullptr,
       -1,
       nullptr,
       "BANDEC_XXXXX: Multiple enrollments found. Use -b to select."},
      {"two files, -b prefix", {kU1, kU2}, {}, "0f1e2d3c", 0, kU2, "Found matched enrollment"},
      {"two files, -b any case",
       {kU1, kU2},
       {},
       u1_prefix_uc.c_str(),
       0,
       kU1,
       "Found matched enrollment"},
      {"ignored names",
       {kU1},
       {"band_x.json", std::string("band_") + kU2 + ".txt", std::string("conf_") + kU2 + ".json",
        std::string("xband_") + kU2 + ".json"},
       nullptr,
       0,
       kU1,
       "Selected"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    kor_test::temp_dir d;
    std::string p = d.path();
    band_enroll_dir = p.data();
    for (const auto &u : c.files) band_test::write_band_file(p, u, "band-" + u.substr(0, 4));
    for (const auto &f : c.other) kor_test::write_file(p + "/" + f, "{}");
    std::string log;
    EXPECT_EQ(select(c.opt, &log), c.want) << log;
    EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
    // Every band file is listed before any choice is made, so the count holds for refused cases
    // too. Among the ignored names, "band_x.json" (11 characters) and the .txt name (5 + 36 + 4 =
    // 45) fall under the 46-character minimum; the conf_ and xband_ names are long enough and fail
    // on the prefix.
    EXPECT_EQ(band_test::count_lines(log, "Found enrollment:"), int(c.files.size())) << log;
    // A refused selection leaves the record of an earlier case in kve_jroot, so it is examined
    // only after a success. Its "uuid" then shows that the record was really replaced.
    if (c.want == 0) {
      EXPECT_STREQ(KVE_get_band_uuidstr(), c.want_uuid);
      ASSERT_NE(kve_jroot, nullptr);
      EXPECT_STREQ(json_string_value(json_object_get(kve_jroot, "uuid")), c.want_uuid);
    }
  }
}

// Text found in both UUIDs: each match replaces the one before, so the last
// file visited wins.
TEST_F(KveSelect, OptionMatchingBothTakesTheLastVisited) {
  band_test::write_band_file(enroll_dir_, kU1, "one");
  band_test::write_band_file(enroll_dir_, kU2, "two");
  std::string log;
  // The capital D also needs the match to ignore letter case.
  ASSERT_EQ(select("D1-", &log), 0) << log;
  EXPECT_EQ(band_test::count_lines(log, "Found matched enrollment"), 2) << log;
  // Directory order is up to the file system, so the expected UUID is taken from the last match
  // logged instead of being fixed here.
  const size_t last = log.rfind("Found matched enrollment: ");
  ASSERT_NE(last, std::string::npos);
  const std::string last_uuid = log.substr(last + strlen("Found matched enrollment: "), 36);
  EXPECT_EQ(last_uuid, KVE_get_band_uuidstr());
}

// Band files hold the private key and the access token: one that others may
// read, or an enrollment directory they may enter, is pointed out at start;
// the selection itself goes on.
TEST_F(KveSelect, WarnsAboutFilesOpenToOthers) {
  struct Case {
    mode_t dir, file;
    bool dir_warned, file_warned;
  };
  // A warning is due when mode & 077 is not zero: 0640 leaves 040 and 0711 leaves 011, while 0600
  // and 0700 leave nothing. The owner keeps full use of the directory in every row, so selection
  // can still succeed.
  const Case kCases[] = {
      {0700, 0600, false, false},
      {0700, 0644, false, true},
      {0700, 0640, false, true},
      {0755, 0600, true, false},
      {0711, 0604, true, true},
  };
  band_test::write_band_file(enroll_dir_, kU1, "one");
  const std::string file = enroll_dir_ + "/band_" + std::string(kU1) + ".json";
  for (const Case &c : kCases) {
    // The trace prints the modes in decimal: 0755 appears as 493.
    SCOPED_TRACE(std::to_string(c.dir) + " " + std::to_string(c.file));
    ASSERT_EQ(chmod(enroll_dir_.c_str(), c.dir), 0);
    ASSERT_EQ(chmod(file.c_str(), c.file), 0);
    std::string log;
    EXPECT_EQ(select(nullptr, &log), 0) << log;
    char want_file[32], want_dir[32];
    snprintf(want_file, sizeof want_file, "(mode %03o)", unsigned(c.file));
    snprintf(want_dir, sizeof want_dir, "(mode %03o)", unsigned(c.dir));
    // Comparing presence with a bool checks both directions: a missing warning fails, and so does
    // a needless one.
    EXPECT_EQ(log.find("[WARN] BANDEC_XXXXX: " + file + " is open to other users " + want_file +
                       "; it holds band secrets: chmod 600 it.") != std::string::npos,
              c.file_warned)
        << log;
    EXPECT_EQ(log.find("[WARN] BANDEC_XXXXX: " + enroll_dir_ + " is open to other users " +
                       want_dir + "; it holds band secrets: chmod 700 it.") != std::string::npos,
              c.dir_warned)
        << log;
  }
  // The last row left both open; with private modes back, only the cache file can cause a warning
  // below.
  ASSERT_EQ(chmod(enroll_dir_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // The configuration cache beside it too.
  const std::string conf = enroll_dir_ + "/conf_" + std::string(kU1) + ".json";
  kor_test::write_file(conf, "{}", 0644);
  std::string log;
  EXPECT_EQ(select(nullptr, &log), 0) << log;
  EXPECT_NE(log.find("[WARN] BANDEC_XXXXX: " + conf + " is open to other users (mode 644)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(file + " is open"), std::string::npos) << log;
}

TEST_F(KveSelect, UnreadableBandFileIsCountedWithAnEmptyName) {
  band_test::write_band_file(enroll_dir_, kU1, "good");
  kor_test::write_file(enroll_dir_ + "/band_" + std::string(kU2) + ".json", "not json");
  std::string log;
  // The broken file still counts, because its name alone qualifies it. That makes two enrollments
  // and an ambiguous choice without -b.
  EXPECT_EQ(select(nullptr, &log), -1);
  EXPECT_NE(log.find("Multiple enrollments found"), std::string::npos) << log;
  EXPECT_NE(log.find("band_" + std::string(kU2) + ".json (band_name )"), std::string::npos) << log;
  EXPECT_NE(log.find("BANDEC_XXXXX: error while reading JSON format"), std::string::npos);
  // With -b the broken file is still read during the scan, but its failure does not stop the other
  // one from being selected.
  EXPECT_EQ(select("6ba7", &log), 0) << log;
  EXPECT_STREQ(KVE_get_band_uuidstr(), kU1);
}

// Files that parse but cannot serve a tunnel are refused at selection, never
// a crash later on.
TEST_F(KveSelect, RefusesUnusableRecords) {
  struct Case {
    const char *what;
    std::string file;  // name in the enrollment directory
    std::string content;
  };
  // The 200 letters are cut to the 63 that fit the UUID buffer, and the result then fails the UUID
  // check.
  const std::string long_name = "band_" + std::string(200, 'a') + ".json";
  // The "uuid" member is merely "x" throughout: selection takes the UUID from the file name and
  // only requires the member to be a string.
  const Case kCases[] = {
      {"no jwt", std::string("band_") + kU1 + ".json",
       "{\"uuid\": \"x\", \"name\": \"n\", \"wireguard_privkey\": \"k\"}"},
      {"jwt not text", std::string("band_") + kU1 + ".json",
       "{\"uuid\": \"x\", \"name\": \"n\", \"jwt\": 5, \"wireguard_privkey\": \"k\"}"},
      {"no private key", std::string("band_") + kU1 + ".json",
       "{\"uuid\": \"x\", \"name\": \"n\", \"jwt\": \"j\"}"},
      {"empty private key", std::string("band_") + kU1 + ".json",
       "{\"uuid\": \"x\", \"name\": \"n\", \"jwt\": \"j\", \"wireguard_privkey\": \"\"}"},
      {"root is an array", std::string("band_") + kU1 + ".json", "[1, 2]"},
      {"name longer than a UUID", long_name,
       "{\"uuid\": \"x\", \"name\": \"n\", \"jwt\": \"j\", \"wireguard_privkey\": \"k\"}"},
      {"not a UUID between the affixes", "band_6ba7b810-9dad-11d1-80b4-00c04fd430cZ.json",
       "{\"uuid\": \"x\", \"name\": \"n\", \"jwt\": \"j\", \"wireguard_privkey\": \"k\"}"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    kor_test::temp_dir d;
    std::string p = d.path();
    band_enroll_dir = p.data();
    kor_test::write_file(p + "/" + c.file, c.content);
    std::string log;
    EXPECT_EQ(select(nullptr, &log), -1) << log;
    // The record is stored as the last step of a selection, after all checks, so no refused case
    // may leave one here.
    EXPECT_EQ(kve_jroot, nullptr);
    EXPECT_LT(strlen(KVE_get_band_uuidstr()), size_t(KVE_UUIDSTR_LEN));
  }
}

TEST_F(KveSelect, MissingDirectory) {
  std::string gone = enroll_dir_ + "/absent";
  band_enroll_dir = gone.data();
  std::string log;
  EXPECT_EQ(select(nullptr, &log), -1);
  // A directory that cannot be listed is reported differently from an empty one, which gives "No
  // enrollments found."
  EXPECT_NE(log.find("BANDEC_XXXXX: ODR_traversal_dir() failed"), std::string::npos) << log;
}

TEST_F(KveSelect, AccessorsOfTheSelection) {
  const std::string key = band_test::random_key_b64(3);
  band_test::write_band_file(enroll_dir_, kU2, "mine", "tok-123", key);
  std::string log;
  ASSERT_EQ(select(nullptr, &log), 0) << log;
  EXPECT_STREQ(KVE_get_private_key(), key.c_str());
  EXPECT_STREQ(KVE_get_band_uuidstr(), kU2);
  vuuid_t want;
  int st = -1;
  // Parses the same text independently, to compare the binary record as well as the string.
  VUUID_from_string(kU2, &want, &st);
  ASSERT_EQ(st, vuuid_s_ok);
  EXPECT_EQ(VUUID_compare(KVE_get_band_uuid(), &want), 0);
  EXPECT_STREQ(json_string_value(json_object_get(kve_jroot, "jwt")), "tok-123");
  EXPECT_NE(log.find("(band_name mine)"), std::string::npos) << log;
}

using band_test::entries;

// A write replaces the file whole and private, or leaves the old one and no
// temporary file behind.
TEST_F(KveSelect, BandFileWriter) {
  const std::string path = enroll_dir_ + "/band_" + kU1 + ".json";
  kor::json_ref v1{json_pack("{s:s}", "wireguard_privkey", "one")};
  kor::json_ref v2{json_pack("{s:s, s:i}", "wireguard_privkey", "two", "n", 2)};
  ASSERT_EQ(kor_band_write_json(kve_vl, path.c_str(), v1.get()), 0);
  ASSERT_EQ(kor_band_write_json(kve_vl, path.c_str(), v2.get()), 0);
  // The exact text shows that nothing of the first version remains, and it fixes the layout:
  // two-space indent, members in insertion order, no final newline.
  EXPECT_EQ(kor_test::read_file(path), "{\n  \"wireguard_privkey\": \"two\",\n  \"n\": 2\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(enroll_dir_), std::vector<std::string>{"band_" + std::string(kU1) + ".json"});

  struct Case {
    const char *what;
    std::string path;
    const char *log;
  };
  // The inner entry keeps adir from being empty, so even a call able to remove empty directories
  // must fail on it at the end.
  ASSERT_EQ(ODR_mkdir_p((enroll_dir_ + "/adir/inner").c_str()), 0);
  const Case kCases[] = {
      {"no such directory", enroll_dir_ + "/absent/band.json", "BANDEC_XXXXX: Failed to open file"},
      {"a directory in the way", enroll_dir_ + "/adir", "BANDEC_XXXXX: Failed to write JSON to file"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    band_test::stdout_capture cap;
    EXPECT_EQ(kor_band_write_json(kve_vl, c.path.c_str(), v1.get()), -1);
    EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
    EXPECT_EQ(entries(enroll_dir_).size(), 2u);  // the band file and adir, nothing new
    EXPECT_EQ(entries(enroll_dir_ + "/adir"), std::vector<std::string>{"inner"});
  }
  // The failed writes carried "one", so finding "two" shows that none of them reached the band
  // file.
  EXPECT_NE(kor_test::read_file(path).find("two"), std::string::npos);

  EXPECT_EQ(kor_band_remove(kve_vl, path.c_str()), 0);
  EXPECT_FALSE(kor_test::file_exists(path));
  // KVE_enroll relies on this: it deletes the cached configuration even when there is none, and
  // treats a nonzero result as a failed enrollment.
  EXPECT_EQ(kor_band_remove(kve_vl, path.c_str()), 0);  // already gone
  band_test::stdout_capture cap;
  EXPECT_EQ(kor_band_remove(kve_vl, (enroll_dir_ + "/adir").c_str()), -1);
  EXPECT_NE(cap.text().find("BANDEC_XXXXX: Failed to remove file"), std::string::npos);
}

// The enrollment folder held at start keeps its files: replaced by a link
// to another folder afterwards, its path still leads the writer, the reader
// and the remover to the folder that was checked, never through the link.
TEST_F(KveSelect, FilesStayInTheFolderHeldAtStart) {
  kor_test::temp_dir home;
  const std::string data = home / "Korvane";
  std::string enroll, why;
  ASSERT_EQ(kor_band_dirs_hold(data.c_str(), &enroll, &why), 0) << why;
  EXPECT_EQ(enroll, data + "/enroll");
  for (const std::string &d : {data, enroll}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  const std::string held = data + "/held", other = home / "other";
  ASSERT_EQ(rename(enroll.c_str(), held.c_str()), 0);
  ASSERT_EQ(ODR_mkdir_p(other.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), enroll.c_str()), 0);

  const std::string path = enroll + "/conf_" + kU1 + ".json";
  kor::json_ref v{json_pack("{s:s}", "etag", "e1")};
  ASSERT_EQ(kor_band_write_json(kve_vl, path.c_str(), v.get()), 0);
  ASSERT_EQ(kor_band_write_text(kve_vl, (enroll + "/status_x.json").c_str(), "{}", 2, false), 0);
  EXPECT_EQ(entries(other), std::vector<std::string>{});
  std::vector<std::string> in_held = entries(held);
  std::sort(in_held.begin(), in_held.end());
  EXPECT_EQ(in_held,
            (std::vector<std::string>{"conf_" + std::string(kU1) + ".json", "status_x.json"}));
  kor_test::write_file(other + "/conf_" + kU1 + ".json", "{\"etag\": \"planted\"}", 0600);
  FILE *fp = kor_band_fopen_read(path.c_str());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(kor_test::read_stream(fp), "{\n  \"etag\": \"e1\"\n}");
  fclose(fp);
  EXPECT_EQ(kor_band_remove(kve_vl, path.c_str()), 0);
  EXPECT_EQ(entries(held), std::vector<std::string>{"status_x.json"});
  EXPECT_EQ(entries(other), std::vector<std::string>{"conf_" + std::string(kU1) + ".json"});
}

}  // namespace
