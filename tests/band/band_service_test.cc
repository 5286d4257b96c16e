// Enrollment and configuration fetch against the control service of the test
// tree: a real TLS server on loopback, trusted through the CA bundle setting.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "odr.h"
#include "vset.h"
#include "vssl.h"

namespace {

using band_test::controlsvc;

// One service for the whole program: the TLS context trusts one CA for the
// life of the process. Each test makes its own band on it.
controlsvc *g_svc;

// Sets up what all the tests share, before the first of them runs. The order counts: the service's
// environment strings go into the process first, so that settings loading and TLS setup, which
// follow, run with them in place.
class ServiceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    band_test::init_log();
    g_svc = new controlsvc();
    ASSERT_TRUE(g_svc->ok());
    // putenv keeps the pointer it is given instead of copying the text, so each string needs a
    // heap copy that outlives this loop; the copies are left allocated for the life of the
    // process.
    for (const std::string &kv : g_svc->env()) putenv(strdup(kv.c_str()));
    kor_test::temp_dir none;
    std::string err;
    // The settings are loaded from a fresh temporary directory, so the tests do not depend on a
    // settings file of the machine; loading from there must succeed.
    ASSERT_EQ(VSET_load(none.path().c_str(), &err), 0) << err;
    VSSL_init();
    // sodium_init returns 0 the first time, 1 when the library was already initialised and -1 on
    // failure, hence the test for >= 0 and not for 0.
    ASSERT_EQ(sodium_init() >= 0, true);
  }
  void TearDown() override {
    delete g_svc;
    g_svc = nullptr;
  }
};
// Registration happens while this variable is initialised, before the tests run. Only the call
// matters, so the variable stays unread; GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto *g_env = ::testing::AddGlobalTestEnvironment(new ServiceEnv);

// Gives "" for a null object, a missing member and a member that is not a string, so lookups can
// be nested without checks between them. A test that must tell absent from empty has to use
// json_object_get itself.
std::string str(const json_t *o, const char *m) {
  const char *s = json_string_value(json_object_get(o, m));
  return s != nullptr ? s : "";
}

// The names of the request headers that korvane itself adds, in the order
// they arrived (the service keeps them in order), joined by commas.
std::string our_headers(const json_t *hdrs) {
  std::string out;
  const char *k;
  json_t *v;
  // The iteration macro takes a non-const object; the cast is only for that, as the loop changes
  // nothing.
  json_object_foreach(const_cast<json_t *>(hdrs), k, v) {
    const std::string name = k;
    // These two are left out, so an expected list names just the rest, such as
    // "authorization,content-type,host".
    if (name == "connection" || name == "content-length") continue;
    out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

// The public key of a base64 private key, by the test oracle.
std::string public_of(const std::string &priv_b64) {
  unsigned char priv[32], pub[32];
  size_t len = 0;
  // The text must decode to exactly 32 bytes. Anything else gives "", which cannot equal a real
  // key in the caller's comparison.
  if (sodium_base642bin(priv, sizeof priv, priv_b64.c_str(), priv_b64.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32)
    return "";
  crypto_scalarmult_base(pub, priv);
  // 32 bytes become 44 base64 characters and a terminating NUL, so 64 bytes hold the result.
  char out[64];
  sodium_bin2base64(out, sizeof out, pub, sizeof pub, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Gives each test its own band on the shared service and its own enrollment directory, so files,
// tokens and recorded requests of one test do not show up in another. Derived fixtures may change
// band_name_ and network_ in their constructor, since SetUp reads them only afterwards.
class BandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_svc, nullptr);
    enroll_dir_ = dir_.path();
    // The program's global points into this string's own buffer, so enroll_dir_ must not be
    // reassigned or resized while a test runs.
    band_enroll_dir = enroll_dir_.data();
    band_uuid_opt = nullptr;
    KVE_init();
    kor::json_ref b = g_svc->ctl("add-band", {"name=" + band_name_, "network=" + network_});
    ASSERT_TRUE(b);
    uuid_ = str(json_object_get(b.get(), "band"), "uuid");
    // Empties the service's record, so that the first requests() of a test returns only what came
    // after this point.
    g_svc->ctl("requests", {"clear=true"});
  }
  void TearDown() override { KVE_fini(); }

  // Asks the service for a new token for this test's band; "" when the service gives no answer.
  std::string token() {
    kor::json_ref t = g_svc->ctl("add-token", {"band=" + uuid_});
    return t ? str(t.get(), "token") : "";
  }
  int enroll(const std::string &tok, const std::string &name, std::string *log) {
    // The capture must exist before the call whose output it takes. *log is assigned, not appended
    // to, so after several calls it holds the output of the last one only.
    band_test::stdout_capture cap;
    int r = KVE_enroll(tok.c_str(), name.c_str());
    *log = cap.text();
    return r;
  }
  std::string band_path() const { return enroll_dir_ + "/band_" + uuid_ + ".json"; }
  std::string conf_path() const { return enroll_dir_ + "/conf_" + uuid_ + ".json"; }
  // The requests the service saw since the last clear.
  kor::json_ref requests() {
    // Reading also clears the record: two calls in a row give the requests of two separate
    // stretches of the test, and a list that is needed twice must be kept by the caller.
    kor::json_ref r = g_svc->ctl("requests", {"clear=true"});
    if (!r) return nullptr;
    // json_object_get only lends its result, which would go away with r; the extra reference lets
    // the array outlive the answer it came in.
    return kor::json_ref{json_incref(json_object_get(r.get(), "requests"))};
  }

  kor_test::temp_dir dir_;
  std::string enroll_dir_;
  // The quotes in the name make it pass through JSON escaping in the service's answer, the band
  // file and back.
  std::string band_name_ = "band \"one\"";
  std::string network_ = "10.88.0.0/24";
  std::string uuid_;
};

TEST_F(BandTest, EnrollWritesThePrivateBandFile) {
  const std::string tok = token();
  // An apostrophe, quotes and a backslash: the name must be escaped in the request and arrive
  // unchanged.
  const std::string name = "Ann's \"laptop\" \\ 1";
  std::string log;
  ASSERT_EQ(enroll(tok, name, &log), 0) << log;

  struct stat st;
  ASSERT_EQ(stat(band_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kor::json_ref band{band_test::parse(kor_test::read_file(band_path()))};
  ASSERT_TRUE(band);
  EXPECT_EQ(str(band.get(), "uuid"), uuid_);
  EXPECT_EQ(str(band.get(), "name"), band_name_);
  EXPECT_FALSE(str(band.get(), "jwt").empty());
  EXPECT_FALSE(str(band.get(), "device_id").empty());  // the service's other members stay
  const std::string priv = str(band.get(), "wireguard_privkey");
  // A 32-byte key in base64 has 44 characters: eleven groups of three bytes, the last one padded,
  // at four characters each.
  EXPECT_EQ(priv.size(), 44u);
  EXPECT_NE(kor_test::read_file(band_path()).find("\n  \"uuid\""), std::string::npos);

  // The token stays out of the log; the name is shown.
  EXPECT_EQ(log.find(tok), std::string::npos) << log;
  EXPECT_NE(log.find("Enrolling with token: ******** (name " + name + ")"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Enrolled in the band: " + band_name_ + " (uuid " + uuid_ + ")"),
            std::string::npos)
      << log;

  // The service registered the name as given and the public key of the
  // stored private key; the private key itself never travelled.
  kor::json_ref reqs = requests();
  ASSERT_TRUE(reqs);
  ASSERT_EQ(json_array_size(reqs.get()), 1u);
  const json_t *req = json_array_get(reqs.get(), 0);
  const json_t *body = json_object_get(req, "body");
  EXPECT_EQ(str(body, "name"), name);
  EXPECT_EQ(str(body, "token"), tok);
  // Ties the two sides together: the public key the service received must be the one computed from
  // the private key in the file.
  EXPECT_EQ(str(body, "wireguard_pubkey"), public_of(priv));
  // Searches the raw body and not the parsed one, so the private key would be found under any
  // member name.
  EXPECT_EQ(str(req, "body_text").find(priv), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks how the body begins.
  EXPECT_EQ(str(req, "body_text").rfind("{  \"token\": ", 0), 0u);
  EXPECT_EQ(str(json_object_get(req, "headers"), "content-type"), "application/json");
  EXPECT_EQ(str(json_object_get(req, "headers"), "host"),
            "localhost:" + std::to_string(g_svc->port()));
}

TEST_F(BandTest, RefusalLeavesNoFile) {
  std::string log;
  ASSERT_EQ(enroll(token(), "first", &log), 0) << log;
  ::unlink(band_path().c_str());
  // The same token a second time: the service answers status 401.
  kor::json_ref reqs = requests();
  // The token was made inside the enroll call above, so its text is taken back from the request
  // the service recorded.
  std::string used = str(json_object_get(json_array_get(reqs.get(), 0), "body"), "token");
  EXPECT_EQ(enroll(used, "second", &log), 1);
  EXPECT_NE(log.find("BANDEC_XXXXX: Failed to enroll. (reason Invalid or used enrollment token.)"),
            std::string::npos)
      << log;
  // The first enrollment's file was unlinked above, so a file found here could only come from the
  // refused attempt.
  EXPECT_FALSE(kor_test::file_exists(band_path()));
}

TEST_F(BandTest, AnswerSizeLimit) {
  struct Case {
    int length;
    int want;
  };
  // The two sides of the limit: an answer of 1023 bytes is taken, one of 1024 is refused and
  // leaves no band file.
  for (const Case &c : {Case{1023, 0}, Case{1024, 1}}) {
    SCOPED_TRACE(c.length);
    g_svc->ctl("pad", {"path=/api/band/enroll", "length=" + std::to_string(c.length)});
    std::string log;
    EXPECT_EQ(enroll(token(), "pad", &log), c.want) << log;
    EXPECT_EQ(kor_test::file_exists(band_path()), c.want == 0);
    if (c.want != 0) {
      EXPECT_NE(log.find("Not enough buffer space. 1024/1023"), std::string::npos) << log;
    }
    ::unlink(band_path().c_str());
  }
}

TEST_F(BandTest, EnrollingAgainReplacesTheBandFileAndDropsTheCache) {
  std::string log;
  ASSERT_EQ(enroll(token(), "dev", &log), 0) << log;
  kor::json_ref first{band_test::parse(kor_test::read_file(band_path()))};
  // A placeholder for a cached configuration; only its disappearance is checked, so the content
  // does not matter.
  kor_test::write_file(conf_path(), "{}");
  ASSERT_EQ(enroll(token(), "dev", &log), 0) << log;
  kor::json_ref second{band_test::parse(kor_test::read_file(band_path()))};
  ASSERT_TRUE(first && second);
  // Enrolling again must make a new key pair and store the new access token, not carry over either
  // from the old file.
  EXPECT_NE(str(first.get(), "wireguard_privkey"), str(second.get(), "wireguard_privkey"));
  EXPECT_NE(str(first.get(), "jwt"), str(second.get(), "jwt"));
  EXPECT_FALSE(kor_test::file_exists(conf_path()));
  // Nothing but the band file is left behind (no temporary file).
  EXPECT_EQ(band_test::entries(enroll_dir_).size(), 1u);
}

TEST_F(BandTest, BadAnswers) {
  struct Case {
    const char *what;
    std::string body;
    const char *log;
    // Rows that leave this out get null, and the loop then skips the check for a secret in the
    // log.
    const char *never = nullptr;  // a secret in the answer, which the log must not show
  };
  // The byte counts are those of the bodies: "<html>oops</html>" is 6 + 4 + 7 = 17. The uuid rows
  // matter because the uuid becomes part of the band file's name: one with "../" in it would lead
  // out of the enrollment directory.
  const Case kCases[] = {
      {"not JSON", "<html>oops</html>", "BANDEC_XXXXX: response body: 17 bytes, not shown",
       "oops"},
      // The token of an answer cut short, or of one that is not an object:
      // the parser's own text quotes what it read next to the fault.
      {"cut short with the token",
       "{\"status\": 200, \"band\": {\"uuid\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\", "
       "\"name\": \"n\", \"jwt\": \"eyJtoken.SECRET-7f3a\"",
       "BANDEC_XXXXX: error while parsing JSON format: on line 1: ", "SECRET-7f3a"},
      {"token alone", "\"eyJtoken.SECRET-7f3a\"", "bytes, not shown",
       "SECRET-7f3a"},
      {"token after garbage", "jwt=eyJtoken.SECRET-7f3a", "response body: 24 bytes, not shown",
       "SECRET-7f3a"},
      {"status not a number", "{\"status\": \"200\"}", "no integer \"status\""},
      {"no band", "{\"status\": 200}", "lacks the band's"},
      {"no jwt",
       "{\"status\": 200, \"band\": {\"uuid\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\", "
       "\"name\": \"n\"}}",
       "lacks the band's"},
      {"uuid names another place",
       "{\"status\": 200, \"band\": {\"uuid\": \"../../../../tmp/korvane-escape\", \"name\": "
       "\"n\", \"jwt\": \"j\"}}",
       "invalid band uuid"},
      {"empty uuid",
       "{\"status\": 200, \"band\": {\"uuid\": \"\", \"name\": \"n\", \"jwt\": \"j\"}}",
       "invalid band uuid"},
      {"refusal without msg", "{\"status\": 500}", "Failed to enroll. (reason"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    g_svc->ctl("inject", {"path=/api/band/enroll", "body=" + c.body});
    std::string log;
    // The injected answer decides the outcome, so the token and the name can be anything.
    EXPECT_EQ(enroll("t", "n", &log), 1);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (c.never != nullptr) {
      EXPECT_EQ(log.find(c.never), std::string::npos) << log;
    }
    // Counts every entry, not just the band file, so a temporary file left by a failed enrollment
    // is caught too.
    EXPECT_EQ(band_test::entries(enroll_dir_).size(), 0u);
  }
}

TEST_F(BandTest, OversizedRequestIsRefusedBeforeSending) {
  std::string log;
  EXPECT_EQ(enroll(token(), std::string(1000, 'n'), &log), 1);
  EXPECT_NE(log.find("use a shorter device name"), std::string::npos) << log;
  // Escaping counts: 500 quotes become 1000 characters.
  EXPECT_EQ(enroll(token(), std::string(500, '"'), &log), 1);
  // Read once after both attempts, so the loop below covers the two of them.
  kor::json_ref reqs = requests();
  ASSERT_TRUE(reqs);
  for (size_t i = 0; i < json_array_size(reqs.get()); i++)
    EXPECT_NE(str(json_array_get(reqs.get(), i), "path"), "/api/band/enroll");
}

// A device enrolled into a fresh band, with one more device in the band.
class FetchTest : public BandTest {
 protected:
  // Leaves the device enrolled, the band file loaded, the STUN result fixed and one other device
  // in the band, but no configuration fetched yet. The enrollment has to come before
  // KVE_check_and_read, which reads the file it wrote.
  void SetUp() override {
    BandTest::SetUp();
    std::string log;
    ASSERT_EQ(enroll(token(), "me", &log), 0) << log;
    ASSERT_EQ(KVE_check_and_read(), 0);
    CNF_init();
    // The static's initialiser runs KCM_init at the first SetUp of the process only; later tests
    // go on with the same handle, and TearDown resets its state between them.
    static const bool kcm_ready = (KCM_init(), true);  // the handle lives for the process
    (void)kcm_ready;
    // The tests expect these two values in the request: 4 as stun_nattype, and the address both as
    // stun_mapped_addr and as the last local address.
    band_test::stun_stub(4, "203.0.113.5");
    // Kept in a member so that a test can compare it with the peer key in the fetched
    // configuration.
    peer_key_ = band_test::random_key_b64(21);
    ASSERT_TRUE(
        g_svc->ctl("add-device", {"band=" + uuid_, "name=peer", "wireguard_pubkey=" + peer_key_,
                                  "endpoints=[\"192.0.2.50:4000/local\"]"}));
    // Throws away the record of the enrollment above, so that tests see only their own fetches.
    requests();
  }
  void TearDown() override {
    kor::kcm_test::reset();
    band_test::stun_stub_off();
    CNF_fini();
    BandTest::TearDown();
  }
  int fetch(const char *type, std::string *log) {
    band_test::stdout_capture cap;
    int r = CNF_fetch(type);
    *log = cap.text();
    return r;
  }
  // Loads the cached configuration file into the program, as a fetch by itself does not stand in
  // for this step; the output is captured and dropped.
  int read_back() {
    band_test::stdout_capture cap;
    return CNF_check_and_read();
  }
  // The result is borrowed from reqs and is valid only as long as that is kept; null when no
  // request was recorded.
  const json_t *last_request(const kor::json_ref &reqs) {
    size_t n = json_array_size(reqs.get());
    return n ? json_array_get(reqs.get(), n - 1) : nullptr;
  }
  std::string peer_key_;
};

TEST_F(FetchTest, FirstRunThenUnchanged) {
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  EXPECT_NE(log.find("Completed to fetch the config for the band ID " + uuid_), std::string::npos);
  kor::json_ref reqs = requests();
  const json_t *req = last_request(reqs);
  ASSERT_NE(req, nullptr);
  const json_t *hdrs = json_object_get(req, "headers");
  // Nothing is cached yet, so there is no etag to send.
  EXPECT_EQ(json_object_get(hdrs, "if-none-match"), nullptr);
  EXPECT_EQ(our_headers(hdrs), "authorization,content-type,host");
  EXPECT_EQ(str(hdrs, "host"), "localhost:" + std::to_string(g_svc->port()));
  EXPECT_EQ(str(hdrs, "content-type"), "application/json");
  // Members in the order the service documents them, two-space indented.
  const std::string text = str(req, "body_text");
  EXPECT_EQ(text.rfind("{\n  \"interface\": {\n    \"listen_port\": ", 0), 0u) << text;
  // find gives npos, the largest value, for a missing member. The strictly rising chain together
  // with the last test against npos therefore proves that all four are there, in this order.
  const size_t at_addrs = text.find("\"addresses\""), at_nat = text.find("\"stun_nattype\""),
               at_mapped = text.find("\"stun_mapped_addr\""),
               at_type = text.find("\"fetch_type\"");
  EXPECT_TRUE(at_addrs < at_nat && at_nat < at_mapped && at_mapped < at_type &&
              at_type != std::string::npos)
      << text;
  const json_t *body = json_object_get(req, "body");
  const json_t *iface = json_object_get(body, "interface");
  // No cache yet: the port is the one the system chose for the new socket.
  EXPECT_EQ(json_integer_value(json_object_get(iface, "listen_port")), KCM_listen_port());
  // Without this the comparison above would also hold if both sides were 0.
  EXPECT_GT(KCM_listen_port(), 0);
  const json_t *addrs = json_object_get(iface, "addresses");
  ASSERT_GE(json_array_size(addrs), 1u);
  EXPECT_STREQ(json_string_value(json_array_get(addrs, json_array_size(addrs) - 1)), "203.0.113.5");
  EXPECT_EQ(json_integer_value(json_object_get(body, "stun_nattype")), 4);
  EXPECT_EQ(str(body, "stun_mapped_addr"), "203.0.113.5");
  EXPECT_EQ(str(body, "fetch_type"), "when_it_runs_first");

  ASSERT_EQ(read_back(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  // Copied into a string before CNF_rel, because the pointer belongs to the configuration that is
  // released there.
  const std::string etag = cnf_get_etag(c->conf) ? cnf_get_etag(c->conf) : "";
  // The one peer is the device added in SetUp; this device is not listed in its own configuration.
  EXPECT_EQ(CNF_get_peer_size(c->conf), 1);
  EXPECT_EQ(CNF_get_interface_listen_port(c->conf), KCM_listen_port());
  CNF_rel(&c);
  ASSERT_FALSE(etag.empty());

  const std::string before = kor_test::read_file(conf_path());
  struct stat st0, st1;
  ASSERT_EQ(stat(conf_path().c_str(), &st0), 0);
  EXPECT_EQ(fetch(CNF_FETCH_EVENT, &log), CNF_FETCH_UNCHANGED) << log;
  EXPECT_NE(log.find("No config changed for the band ID " + uuid_), std::string::npos) << log;
  reqs = requests();
  req = last_request(reqs);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(str(json_object_get(req, "headers"), "if-none-match"), etag);
  EXPECT_EQ(our_headers(json_object_get(req, "headers")),
            "authorization,content-type,host,if-none-match");
  EXPECT_EQ(str(json_object_get(req, "body"), "fetch_type"), "when_it_gots_a_event");
  ASSERT_EQ(stat(conf_path().c_str(), &st1), 0);
  // Comparing the text alone would miss a file rewritten with the same content. The same inode
  // rules out a replacement by rename, the same modification time a write in place.
  EXPECT_EQ(st0.st_ino, st1.st_ino);
  EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
  EXPECT_EQ(kor_test::read_file(conf_path()), before);
}

TEST_F(FetchTest, ErrorAnswersLeaveTheCache) {
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  const std::string before = kor_test::read_file(conf_path());
  struct Case {
    const char *what;
    std::string http_status;
    std::string body;
    int want;
    const char *log;
  };
  // The service's verdict is the status inside the body: the first row is a refusal although HTTP
  // says 200. Bodies that cannot be used count as bad answers, whatever the HTTP status.
  const Case kCases[] = {
      {"status 403", "200", "{\"status\": 403, \"msg\": \"device disabled\"}", CNF_FETCH_REFUSED,
       "BANDEC_XXXXX: Error status 403: device disabled"},
      {"error page", "502", "<h1>Bad gateway</h1>", CNF_FETCH_BAD_ANSWER,
       "BANDEC_XXXXX: response body: 20 bytes, not shown"},
      {"no body", "500", "", CNF_FETCH_BAD_ANSWER, "error while parsing JSON format"},
      {"status 200 without conf", "200", "{\"status\": 200}", CNF_FETCH_BAD_ANSWER, "\"conf\""},
      {"unusable conf", "200", "{\"status\": 200, \"conf\": {\"interface\": {}, \"peers\": []}}",
       CNF_FETCH_BAD_ANSWER, "unusable config"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    g_svc->ctl("inject", {"path=/api/band/conf", "http_status=" + c.http_status, "body=" + c.body});
    EXPECT_EQ(fetch(CNF_FETCH_EVENT, &log), c.want) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // All rows run against the same cached file, which must still have the text from before the
    // first of them.
    EXPECT_EQ(kor_test::read_file(conf_path()), before);
  }
}

// The request grows with the access token instead of being cut, and header
// values never start lines of their own.
TEST_F(FetchTest, HeadersAreWholeAndCannotBeInjected) {
  std::string log;
  const std::string long_jwt = "kvt." + std::string(3000, 'a');
  // Changes the token in memory only; the band file keeps the real one. The call takes over the
  // new string's reference, so nothing is to be freed here.
  json_object_set_new(kve_jroot, "jwt", json_string(long_jwt.c_str()));
  // Not a token the service knows: it answers, which needs a whole request.
  EXPECT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_REFUSED) << log;
  EXPECT_NE(log.find("BANDEC_XXXXX: Error status 401: Unknown access token."), std::string::npos)
      << log;
  kor::json_ref reqs = requests();
  ASSERT_EQ(json_array_size(reqs.get()), 1u);
  // The body follows the long header, so it parses as an object only if neither was cut.
  EXPECT_TRUE(json_is_object(json_object_get(last_request(reqs), "body")));

  // Sent as it is, the line break would end the authorization header and make the rest a header of
  // its own. The fetch must fail before anything reaches the service, so the record stays empty.
  json_object_set_new(kve_jroot, "jwt", json_string("kvt.x\r\nX-Injected: 1"));
  EXPECT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_FAILED) << log;
  reqs = requests();
  EXPECT_EQ(json_array_size(reqs.get()), 0u);
}

TEST_F(FetchTest, CachedEtagWithALineBreakIsNotSent) {
  // The doubled backslashes leave \r\n as a JSON escape, which becomes a real line break only when
  // the program parses the answer. The interface is complete, so the configuration is accepted and
  // cached in spite of its etag.
  const std::string conf =
      "{\"interface\": {\"private_ip\": \"10.88.0.1\", \"private_mask\": \"255.255.255.0\", "
      "\"mtu\": 1400, \"listen_port\": 4000, \"nat_type\": 4, \"remote_addr\": "
      "\"203.0.113.5\"}, \"peers\": [], \"etag\": \"e1\\r\\nX-Injected: 1\"}";
  g_svc->ctl("inject", {"path=/api/band/conf", "body={\"status\": 200, \"conf\": " + conf + "}"});
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  ASSERT_EQ(read_back(), CNF_READ_NO_PEERS);
  requests();
  ASSERT_EQ(fetch(CNF_FETCH_EVENT, &log), CNF_FETCH_NEW) << log;
  kor::json_ref reqs = requests();
  const json_t *hdrs = json_object_get(last_request(reqs), "headers");
  // No if-none-match in the list: the etag is left out and the fetch goes on without it, instead
  // of failing as with a bad token.
  EXPECT_EQ(our_headers(hdrs), "authorization,content-type,host");
}

TEST_F(FetchTest, EtagHeaderWinsOverTheConfMember) {
  const std::string conf =
      "{\"interface\": {\"private_ip\": \"10.88.0.1\", \"private_mask\": \"255.255.255.0\", "
      "\"mtu\": 1400, \"listen_port\": 4000, \"nat_type\": 4, \"remote_addr\": \"203.0.113.5\"}, "
      "\"peers\": [], \"etag\": \"from-body\"}";
  struct Case {
    const char *what;
    std::string header;  // empty: none sent
    const char *want;
  };
  // The header's value is kept whole, with the weak mark W/ and the quotes; the member in the body
  // counts only when no header came.
  for (const Case &c :
       {Case{"header", "W/\"h1\"", "W/\"h1\""}, Case{"no header", "", "from-body"}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"path=/api/band/conf",
                                     "body={\"status\": 200, \"conf\": " + conf + "}"};
    if (!c.header.empty()) args.push_back("etag=" + c.header);
    g_svc->ctl("inject", args);
    std::string log;
    ASSERT_EQ(fetch(CNF_FETCH_EVENT, &log), CNF_FETCH_NEW) << log;
    kor::json_ref f{band_test::parse(kor_test::read_file(conf_path()))};
    EXPECT_EQ(str(f.get(), "etag"), c.want);
  }
}

TEST_F(FetchTest, BandChangesComeThrough) {
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  ASSERT_EQ(read_back(), CNF_READ_OK);

  ASSERT_TRUE(g_svc->ctl("move-device",
                         {"band=" + uuid_, "device=peer",
                          "endpoints=[\"198.51.100.7:82/proxy\", \"192.0.2.60:4001/local\"]"}));
  ASSERT_EQ(fetch(CNF_FETCH_EVENT, &log), CNF_FETCH_NEW) << log;
  ASSERT_EQ(read_back(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  wireguard_iface_peer p;
  wireguard_iface_peer_init(&p);
  ASSERT_EQ(CNF_fill_iface_peer(c->conf, &p, 0), 0);
  EXPECT_STREQ(p.public_key, peer_key_.c_str());
  ASSERT_EQ(p.n_endpoints, 2);
  EXPECT_TRUE(p.endpoints[0].proxy);
  EXPECT_EQ(p.endpoints[0].port, 82);
  EXPECT_FALSE(p.endpoints[1].proxy);
  CNF_rel(&c);

  ASSERT_TRUE(g_svc->ctl("remove-device", {"band=" + uuid_, "device=peer"}));
  ASSERT_EQ(fetch(CNF_FETCH_EVENT, &log), CNF_FETCH_NEW) << log;
  // With the only other device gone the configuration is still fetched and valid; reading it
  // reports the lack of peers as a result of its own.
  EXPECT_EQ(read_back(), CNF_READ_NO_PEERS);
}

// A cached configuration that still fits decides the port; the service
// then hears that port.
TEST_F(FetchTest, CachedPortIsReported) {
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  const int first_port = KCM_listen_port();
  kor::kcm_test::reset();
  ASSERT_EQ(read_back(), CNF_READ_OK);
  // The unchanged answer shows that the etag of the cache just read was sent along.
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_UNCHANGED) << log;
  EXPECT_EQ(KCM_listen_port(), first_port);
}

// A band of thousands: the answer runs to megabytes, and the fetch takes it
// whole up to its cap.
class LargeFetchTest : public FetchTest {
 protected:
  // Runs before SetUp makes the band. The default /24 has room for 254 hosts, too few for the 6000
  // devices added below; a /16 has 65534.
  LargeFetchTest() { network_ = "10.88.0.0/16"; }
};

TEST_F(LargeFetchTest, MegabyteConfigurationIsFetchedAndInstalled) {
  ASSERT_TRUE(g_svc->ctl("add-synthetic", {"band=" + uuid_, "count=6000"}));
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log.substr(0, 4000);
  EXPECT_GT(kor_test::read_file(conf_path()).size(), size_t(1) << 20);
  ASSERT_EQ(read_back(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  // The 6000 synthetic devices and the one peer from FetchTest::SetUp.
  EXPECT_EQ(CNF_get_peer_size(c->conf), 6001);
  wireguard_iface_peer p;
  wireguard_iface_peer_init(&p);
  // Peers are counted from 0, so 6000 is the last of the 6001: the end of the answer arrived too.
  EXPECT_EQ(CNF_fill_iface_peer(c->conf, &p, 6000), 0);
  EXPECT_EQ(p.n_endpoints, 1);
  CNF_rel(&c);
}

TEST_F(LargeFetchTest, AnswerCapIsSixteenMebibytes) {
  std::string log;
  ASSERT_EQ(fetch(CNF_FETCH_FIRST, &log), CNF_FETCH_NEW) << log;
  const std::string before = kor_test::read_file(conf_path());
  struct Case {
    size_t length;
    int want;
  };
  // The cap itself, 16 * 1024 * 1024 = 16777216 bytes, is still accepted; one byte more fails the
  // fetch.
  for (const Case &c : {Case{CNF_RESP_MAX_LEN, CNF_FETCH_NEW},
                        Case{CNF_RESP_MAX_LEN + 1, CNF_FETCH_FAILED}}) {
    SCOPED_TRACE(c.length);
    g_svc->ctl("pad", {"path=/api/band/conf", "length=" + std::to_string(c.length)});
    EXPECT_EQ(fetch(CNF_FETCH_FIRST, &log), c.want) << log.substr(0, 4000);
    if (c.want == CNF_FETCH_FAILED) {
      EXPECT_NE(log.find("BANDEC_XXXXX: Not enough buffer space. 16777217/16777216"),
                std::string::npos)
          << log.substr(0, 4000);
      // Compared with the text saved before the loop, so the padding of the accepted round must
      // not have reached the file either.
      EXPECT_EQ(kor_test::read_file(conf_path()), before);
    }
  }
}

}  // namespace
