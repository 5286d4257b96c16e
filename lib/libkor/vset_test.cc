/*
 * These tests run VSET_load on a real settings file in a temporary directory and on the real
 * process environment, then read the outcome through VSET and VSET_api_server. Both the
 * environment and the loaded settings outlive a single test, so the fixture clears the variables
 * before and after each one and finally reloads the defaults. The cases cover the defaults, the
 * order of precedence, refused input with its message, and files as Windows tools write them.
 */
#include "vset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include "kor_test.h"

namespace {

// This list must name each variable in the loader's table; one left out could carry a value from
// the developer's shell into the tests.
const char *const kEnv[] = {"KORVANE_API_HOST",   "KORVANE_API_PORT",      "KORVANE_MQTT_HOST",
                            "KORVANE_MQTT_PORT",  "KORVANE_MQTT_USER",     "KORVANE_MQTT_PASSWORD",
                            "KORVANE_STUN_SERVER", "KORVANE_STUN_PORT",    "KORVANE_CA_BUNDLE",
                            "KORVANE_ADAPTER_NAME", "KORVANE_ADAPTER_GUID", "KORVANE_HANDSHAKE_LOAD",
                            "KORVANE_DATA_THREADS"};

class VsetLoad : public ::testing::Test {
 protected:
  // The environment wins over the file, so an inherited variable would hide what a test writes to
  // settings.json.
  void SetUp() override {
    for (const char *e : kEnv) unsetenv(e);
  }
  // The reload has to come last: only with the variables unset and the file gone does it store
  // plain defaults for the next test.
  void TearDown() override {
    for (const char *e : kEnv) unsetenv(e);
    std::remove((dir_ / "settings.json").c_str());
    std::string err;
    VSET_load(dir_.path().c_str(), &err);  // back to the defaults
  }
  kor_test::temp_dir dir_;
};

}  // namespace

TEST_F(VsetLoad, DefaultsWithoutFile) {
  std::string err;
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
  EXPECT_EQ(VSET().api_port, "443");
  EXPECT_EQ(VSET().mqtt_port, "1883");
  EXPECT_EQ(VSET().mqtt_user, "korvane");
  EXPECT_EQ(VSET().stun_port, "3478");
  EXPECT_EQ(VSET().adapter_name, "Korvane");
  // The GUID is spelled out instead of taken from VSET_ADAPTER_GUID_DEFAULT, so a change of that
  // constant fails here.
  EXPECT_EQ(VSET().adapter_guid, "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e48");
  EXPECT_EQ(VSET().ca_bundle, "");
  EXPECT_EQ(VSET().data_threads, "");
  // The expected text takes its host from VSET, which leaves only the joining and the port under
  // test.
  EXPECT_EQ(VSET_api_server(), VSET().api_host + ":443");
}

// api_host, data_threads and adapter_guid are given in both places to show which one wins; the
// others come from the file alone, with api_port as a JSON integer to cover the conversion to
// text.
TEST_F(VsetLoad, FileThenEnvironment) {
  kor_test::write_file(dir_ / "settings.json",
                       R"({"api_host": "127.0.0.1", "api_port": 8443, "stun_server": "10.1.2.3",
                           "mqtt_password": "12345678", "ca_bundle": "/tmp/ca.pem",
                           "adapter_guid": "00000000-0000-0000-0000-000000000001",
                           "data_threads": "2"})");
  setenv("KORVANE_API_HOST", "localhost", 1);
  setenv("KORVANE_DATA_THREADS", "1", 1);
  // Either case; any variant bits (here 111).
  setenv("KORVANE_ADAPTER_GUID", "A1B2C3D4-E5F6-0718-E9FA-0B1C2D3E4F50", 1);
  std::string err;
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
  EXPECT_EQ(VSET().api_host, "localhost");  // the environment wins
  EXPECT_EQ(VSET().data_threads, "1");
  EXPECT_EQ(VSET().api_port, "8443");
  EXPECT_EQ(VSET().stun_server, "10.1.2.3");
  EXPECT_EQ(VSET().mqtt_password, "12345678");
  EXPECT_EQ(VSET().ca_bundle, "/tmp/ca.pem");
  EXPECT_EQ(VSET_api_server(), "localhost:8443");
  // The GUID keeps the case it was written in; the loader checks it but does not normalize it.
  EXPECT_EQ(VSET().adapter_guid, "A1B2C3D4-E5F6-0718-E9FA-0B1C2D3E4F50");
  // With the variable gone, a second load must bring back the file's GUID, which shows that no
  // value is carried over from the load before.
  unsetenv("KORVANE_ADAPTER_GUID");
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
  EXPECT_EQ(VSET().adapter_guid, "00000000-0000-0000-0000-000000000001");
}

TEST_F(VsetLoad, RefusesBadInput) {
  // A null `file` means that no settings file is written, and a null `env` that no variable is
  // set; `why` is a piece of the expected message.
  struct Case { const char *name; const char *file; const char *env; const char *val; const char *why; };
  // Several bad GUIDs keep the full 36 characters, so a check of the length alone would let them
  // through; "+b4d" is there because number parsers often accept a sign. The empty port shows that
  // an empty variable is not treated as unset.
  static const Case kCases[] = {
      {"not json", "{\"api_host\": ", nullptr, nullptr, "settings.json"},
      {"not an object", "[1]", nullptr, nullptr, "not a JSON object"},
      {"unknown member", R"({"api_hots": "x"})", nullptr, nullptr, "unknown setting"},
      {"wrong type", R"({"api_host": true})", nullptr, nullptr, "must be a string"},
      {"port range", R"({"api_port": "70000"})", nullptr, nullptr, "api_port"},
      {"password", nullptr, "KORVANE_MQTT_PASSWORD", "1234567", "8 decimal digits"},
      {"password letters", nullptr, "KORVANE_MQTT_PASSWORD", "1234567a", "8 decimal digits"},
      {"stun not ipv4", nullptr, "KORVANE_STUN_SERVER", "stun.example", "IPv4"},
      {"host with slash", nullptr, "KORVANE_API_HOST", "evil/path", "api_host"},
      {"empty port", nullptr, "KORVANE_STUN_PORT", "", "stun_port"},
      {"guid empty", nullptr, "KORVANE_ADAPTER_GUID", "", "adapter_guid"},
      {"guid braces", nullptr, "KORVANE_ADAPTER_GUID", "{6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e48}",
       "adapter_guid"},
      {"guid short", nullptr, "KORVANE_ADAPTER_GUID", "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e4",
       "adapter_guid"},
      {"guid not hex", nullptr, "KORVANE_ADAPTER_GUID", "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e4g",
       "adapter_guid"},
      {"guid dash moved", R"({"adapter_guid": "6f1c3e2a8-b4d-4f57-9a0e-3d2b7c915e48"})", nullptr,
       nullptr, "adapter_guid"},
      {"guid sign inside", nullptr, "KORVANE_ADAPTER_GUID", "6f1c3e2a-+b4d-4f57-9a0e-3d2b7c915e48",
       "adapter_guid"},
      {"load not a count", nullptr, "KORVANE_HANDSHAKE_LOAD", "-1", "handshake_load"},
      {"load too large", R"({"handshake_load": "1234567890"})", nullptr, nullptr,
       "handshake_load"},
      {"threads zero", nullptr, "KORVANE_DATA_THREADS", "0", "data_threads"},
      {"threads three", R"({"data_threads": "3"})", nullptr, nullptr, "data_threads"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so each pass starts by removing what the last one left;
    // otherwise a row could fail because of its predecessor's input.
    for (const char *e : kEnv) unsetenv(e);
    std::remove((dir_ / "settings.json").c_str());
    if (c.file) kor_test::write_file(dir_ / "settings.json", c.file);
    if (c.env) setenv(c.env, c.val, 1);
    std::string err;
    EXPECT_EQ(VSET_load(dir_.path().c_str(), &err), -1);
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    // The "port range" row makes this telling: "70000" had already reached the local copy when the
    // check refused it.
    EXPECT_EQ(VSET().api_port, "443");  // nothing half-applied
  }
}

// What a Windows user writes: a byte-order mark (PowerShell 5.1 puts one),
// and paths with single backslashes, which JSON reads as escapes. The first
// loads; the second names the file and the line and says how to write it.
TEST_F(VsetLoad, ByteOrderMarkAndBackslashes) {
  // Four backslashes in this literal are two in the file and one after JSON decoding. The line
  // ends are CR LF, which JSON takes as white space.
  kor_test::write_file(dir_ / "settings.json",
                       "\xef\xbb\xbf{\"api_host\": \"127.0.0.1\",\r\n \"ca_bundle\": "
                       "\"C:\\\\certs\\\\ca.pem\"}\r\n");
  std::string err;
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
  EXPECT_EQ(VSET().api_host, "127.0.0.1");
  EXPECT_EQ(VSET().ca_bundle, "C:\\certs\\ca.pem");

  // Here the file itself holds single backslashes, and \c is not a JSON escape. The faulty path
  // stands on the third line, the number the message must give.
  kor_test::write_file(dir_ / "settings.json",
                       "{\r\n  \"api_host\": \"127.0.0.1\",\r\n  \"ca_bundle\": "
                       "\"C:\\certs\\ca.pem\"\r\n}\r\n");
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), -1);
  const std::string path = dir_ / "settings.json";
  // rfind with position 0 can match only at the start, so this asserts that the message begins
  // with the path.
  EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("(line 3)"), std::string::npos) << err;
  EXPECT_NE(err.find("write \\\\ or / in paths, as in \"C:\\\\certs\\\\ca.pem\" or "
                     "\"C:/certs/ca.pem\""),
            std::string::npos)
      << err;
  // Another error gets no such advice.
  kor_test::write_file(dir_ / "settings.json", "{\n\"api_host\": 1,,\n}");
  ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), -1);
  EXPECT_NE(err.find("(line 2)"), std::string::npos) << err;
  EXPECT_EQ(err.find("in paths"), std::string::npos) << err;
}
