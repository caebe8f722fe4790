/*
 * Runs the update check against a local HTTPS host that serves canned answers and logs the
 * requests it gets. A test publishes a manifest and a signature over its bytes, builds CheckInputs
 * that point at that host, calls perform_check_update, then looks at the result, the request log
 * and the offer kept in the shared update state. The result has two layers: an error string or a
 * success, and within a success either a release or nothing. Certificates, signing keys and
 * environment variables are shared by the whole suite, while the host is new for each test and the
 * offer is reset before it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "app/updates/check.hpp"
#include "app/updates/update_state.hpp"
#include "support/child_process.hpp"
#include "update_host.hpp"

using namespace corv;
using namespace corv::app::updates;
using corv::testing::Answer;
using corv::testing::UpdateHost;

namespace {

const std::string kName = "corvane-desktop-linux-x64";
const std::string kSha(64, 'a');

// The defaults give a release newer than the one in build(): timestamp 2000 against 1000, and a
// different commit. Tests that want no offer or a parse error change the commit or write their own
// JSON.
std::string newer_manifest(const std::string& commit = "89abcde") {
  return "{\"name\":\"" + kName + "\",\"timestamp\":2000,\"commit\":\"" + commit +
         "\",\"size\":4096,\"sha256\":\"" + kSha + "\"}";
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The directory comes first because the certificate and the signing keys are created under its
  // path. SSL_CERT_FILE is set for the whole process, so a test that changes it has to put it
  // back.
  static void SetUpTestSuite() {
    dir_ = new corv::testing::TempDir();
    pki_ = new corv::testing::TestPki(dir_->path());
    signer_ = new corv::testing::TestSigner(dir_->path());
    other_signer_ = new corv::testing::TestSigner(dir_->path(), "other");
    setenv("SSL_CERT_FILE", pki_->ca_pem.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    // The environment's proxies apply to update requests; none for the local host here.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
  }
  // Reverse order of creation, so the directory outlives the objects made inside it.
  static void TearDownTestSuite() {
    delete other_signer_;
    delete signer_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    host_ = std::make_unique<UpdateHost>(*pki_);
    // The update state outlives a test, so an offer left by an earlier one would make
    // offered_now() true here.
    if (auto s = try_lock_update_state()) (*s)->offered.reset();
  }

  // Needs host_, so it can be called only once SetUp has run.
  Build build() const {
    Build b;
    b.origin = host_->origin();
    b.name = kName;
    b.commit = "1234567";
    b.timestamp = 1000;
    b.public_key = signer_->public_key;
    return b;
  }
  // Passing nullopt stands for a build without an update feed. The stall limit of 1 s is well
  // below the 8000 ms for the whole check, so a server that sleeps for 3000 ms runs into the stall
  // limit first.
  CheckInputs inputs(std::optional<Build> b) const {
    CheckInputs in;
    in.build = [b] { return b; };
    in.limits.stall_s = 1;
    in.limits.whole_ms = 8000;
    return in;
  }
  CheckInputs inputs() const { return inputs(build()); }

  // Serves the manifest and its signature under the manifest's digest.
  void publish(const std::string& manifest, const std::string& signature) {
    host_->put("/updates/" + kName + ".json", Answer{200, manifest});
    host_->put("/updates/" + hex_digest(manifest) + "/" + kName + ".json.sig", Answer{200, signature});
  }
  void publish_signed(const std::string& manifest) { publish(manifest, signer_->sign(dir_->path(), manifest)); }

  // Also false when the lock is not free, so call it only when no check is running and no lock is
  // held by the test.
  static bool offered_now() {
    auto s = try_lock_update_state();
    return s && (*s)->offered.has_value();
  }

  static corv::testing::TempDir* dir_;
  static corv::testing::TestPki* pki_;
  static corv::testing::TestSigner* signer_;
  static corv::testing::TestSigner* other_signer_;
  std::unique_ptr<UpdateHost> host_;
};
corv::testing::TempDir* UpdateCheck::dir_ = nullptr;
corv::testing::TestPki* UpdateCheck::pki_ = nullptr;
corv::testing::TestSigner* UpdateCheck::signer_ = nullptr;
corv::testing::TestSigner* UpdateCheck::other_signer_ = nullptr;

}  // namespace

TEST_F(UpdateCheck, NewerReleaseIsOfferedWithExactlyTwoRequests) {
  std::string manifest = newer_manifest();
  publish_signed(manifest);
  auto r = perform_check_update(inputs());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->commit, "89abcde");
  EXPECT_EQ((*r)->sha256, kSha);
  EXPECT_EQ((*r)->size, 4096u);
  EXPECT_TRUE(offered_now());

  // The manifest has to come first, since the path of the signature is derived from the digest of
  // the manifest's bytes.
  auto seen = host_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/updates/" + kName + ".json");
  EXPECT_EQ(seen[1].path, "/updates/" + hex_digest(manifest) + "/" + kName + ".json.sig");
  for (const auto& rq : seen) {
    auto cc = rq.headers.find("Cache-Control");
    ASSERT_NE(cc, rq.headers.end());
    EXPECT_EQ(cc->second, "no-cache");
    EXPECT_EQ(rq.headers.count("Accept-Encoding"), 0u);
  }
}

// The manifest's timestamp is still later than the build's (2000 against 1000), so the equal
// commit alone is enough for no offer. That is a success with an empty value, not an error.
TEST_F(UpdateCheck, NothingNewerIsNullAndLeavesNoOffer) {
  publish_signed(newer_manifest("1234567"));  // the build's own commit
  auto r = perform_check_update(inputs());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(offered_now());
}

TEST_F(UpdateCheck, SignatureFailures) {
  const std::string manifest = newer_manifest();
  const std::string good = signer_->sign(dir_->path(), manifest);
  std::string flipped = manifest;
  // Index 10 is the 'o' of "corvane", which becomes 'n'. The JSON stays well formed, so only the
  // signature can give the change away.
  flipped[10] ^= 1;
  struct Case {
    const char* what;
    std::string served_manifest;
    std::string signature;
    bool use_other_key;
    bool size_limit;  // the client's size error instead of the signature message
  } cases[] = {
      {"wrong key", manifest, good, true, false},
      {"one flipped manifest byte, signature of the original", flipped, good, false, false},
      {"63-byte signature", manifest, good.substr(0, 63), false, false},
      {"65-byte signature", manifest, good + "x", false, true},
      {"empty signature", manifest, "", false, false},
      {"signature of another key", manifest, other_signer_->sign(dir_->path(), manifest), false, false},
  };
  // publish() files the signature under the digest of the manifest actually served, flipped or
  // not. The lookup therefore succeeds and the failure comes from the signature itself, not from a
  // 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_->clear();
    publish(c.served_manifest, c.signature);
    Build b = build();
    if (c.use_other_key) b.public_key = other_signer_->public_key;
    auto r = perform_check_update(inputs(b));
    ASSERT_FALSE(r.has_value());
    // A 65-byte answer exceeds the 64-byte limit of the download and fails there. Shorter answers
    // pass that limit and are refused as signatures.
    if (c.size_limit) {
      EXPECT_NE(r.error(), "Invalid update manifest signature.");
      EXPECT_NE(r.error().find("64 bytes"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), "Invalid update manifest signature.");
    }
    EXPECT_FALSE(offered_now());
  }
}

TEST_F(UpdateCheck, KeyThatIsNoPointIsRefused) {
  publish_signed(newer_manifest());
  Build b = build();
  // y = 2 with the sign bit clear is not on the curve.
  b.public_key.fill(0);
  b.public_key[0] = 2;
  // Manifest and signature match the fixture's usual key, so only the replaced key can cause the
  // refusal, and it gives the same message as a bad signature.
  auto r = perform_check_update(inputs(b));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid update manifest signature.");
}

TEST_F(UpdateCheck, AlteredManifestIsLookedUpUnderAnotherName) {
  std::string manifest = newer_manifest();
  publish_signed(manifest);
  std::string altered = manifest;
  altered[10] ^= 1;
  // Replaces the manifest only. The signature stays under the digest of the original, so the path
  // computed from the altered bytes has no answer and the check ends in a 404.
  host_->put("/updates/" + kName + ".json", Answer{200, altered});
  auto r = perform_check_update(inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  auto seen = host_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/updates/" + hex_digest(altered) + "/" + kName + ".json.sig");
}

TEST_F(UpdateCheck, ManifestSizeLimit) {
  for (size_t size : {size_t{16384}, size_t{16385}}) {
    SCOPED_TRACE(size);
    // Drops the request log along with the answers; the count of 1 below would otherwise include
    // the two requests of the first round.
    host_->clear();
    std::string manifest = newer_manifest();
    // Trailing spaces are legal JSON, so the padded manifest still parses and only its length
    // matters: 16384 bytes pass, 16385 do not. The manifest must start out shorter than the
    // target, or the subtraction would wrap around.
    manifest.append(size - manifest.size(), ' ');
    publish_signed(manifest);
    auto r = perform_check_update(inputs());
    if (size == 16384) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("16384 bytes"), std::string::npos) << r.error();
      EXPECT_EQ(host_->requests().size(), 1u);  // no signature request
    }
  }
}

TEST_F(UpdateCheck, ManifestWithoutLengthIsBoundedToo) {
  std::string manifest = newer_manifest();
  manifest.append(20000, ' ');
  Answer a{200, manifest};
  // Chunked: the limit holds while reading, not only from the head.
  a.stall_after = 10;
  // A pause of 1 ms is far below the stall limit of 1 s, so size is what ends this check: the
  // padding alone is 20000 bytes against a limit of 16384.
  a.stall_ms = 1;
  host_->put("/updates/" + kName + ".json", a);
  auto r = perform_check_update(inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("16384 bytes"), std::string::npos) << r.error();
}

TEST_F(UpdateCheck, AnswersOtherThan200) {
  struct Case {
    int status;
    std::map<std::string, std::string> headers;
    std::string expected;  // exact text, or a part of it when partial
    bool partial;
  } cases[] = {
      {204, {}, "Update server returned 204", false},
      {302, {{"Location", "/updates/elsewhere.json"}}, "Update server returned 302", false},
      {301, {{"Location", "https://127.0.0.1:1/x"}}, "Update server returned 301", false},
      {404, {}, "404", true},
      {500, {}, "500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    host_->clear();
    // Gives the relative redirect a real target, so a client that followed it would show up as a
    // second request.
    host_->put("/updates/elsewhere.json", Answer{200, newer_manifest()});
    host_->put("/updates/" + kName + ".json", Answer{c.status, "", c.headers});
    auto r = perform_check_update(inputs());
    ASSERT_FALSE(r.has_value());
    if (c.partial) {
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    // A redirect is never followed.
    EXPECT_EQ(host_->requests().size(), 1u);
  }
}

TEST_F(UpdateCheck, PlainHttpOriginMakesNoConnection) {
  int port = 0;
  int fd = corv::test::listen_loopback(0, &port);
  ASSERT_GE(fd, 0);
  // Without this, accept() below would block for good in the passing case, where no connection is
  // waiting.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  Build b = build();
  b.origin = "http://127.0.0.1:" + std::to_string(port);
  auto r = perform_check_update(inputs(b));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
  // The kernel completes connections to a listening socket before accept() is called, so one made
  // during the check would still be queued here.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0);  // nobody connected
  close(fd);
}

TEST_F(UpdateCheck, UntrustedCertificateFails) {
  corv::testing::TempDir other;
  corv::testing::TestPki stranger(other.path());
  setenv("SSL_CERT_FILE", stranger.ca_pem.c_str(), 1);
  publish_signed(newer_manifest());
  auto r = perform_check_update(inputs());
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the wrong CA in place for later tests.
  setenv("SSL_CERT_FILE", pki_->ca_pem.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  // The TLS handshake fails before any HTTP request is sent, so the host logs nothing.
  EXPECT_TRUE(host_->requests().empty());
  // The same host passes once its CA is trusted again.
  auto again = perform_check_update(inputs());
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST_F(UpdateCheck, StalledServerFails) {
  std::string manifest = newer_manifest();
  publish_signed(manifest);
  Answer no_head(200, manifest);
  no_head.before = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3000)); };
  Answer body_stops(200, manifest);
  body_stops.stall_after = 20;
  body_stops.stall_ms = 3000;
  struct Case {
    const char* what;
    Answer answer;
  } cases[] = {{"no head", no_head}, {"body stops", body_stops}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces only the manifest's answer. The content is unchanged and its signature is still
    // published, so the delay is the one reason to fail.
    host_->put("/updates/" + kName + ".json", c.answer);
    auto r = perform_check_update(inputs());
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(offered_now());
  }
}

TEST_F(UpdateCheck, SecondCheckWhileOneRunsIsBusyAtOnce) {
  std::string manifest = newer_manifest();
  publish_signed(manifest);
  std::promise<void> arrived, release;
  // A shared future can be copied into the hook, which a plain std::future cannot. The hook may
  // run only once, as a second set_value() on the same promise throws.
  auto released = release.get_future().share();
  Answer held{200, manifest};
  held.before = [&arrived, released] {
    arrived.set_value();
    released.wait();
  };
  host_->put("/updates/" + kName + ".json", held);
  CheckInputs in = inputs();
  // Keeps the stall limit from ending the first check while the host holds its answer.
  in.limits.stall_s = 30;
  auto first = std::async(std::launch::async, [in] { return perform_check_update(in); });
  // Once the request has arrived, the first check is certain to be under way, so the second one
  // cannot win the race.
  arrived.get_future().wait();
  auto second = perform_check_update(inputs());  // returns while the first is held
  // Released before the assertions: an early return would otherwise wait in the destructor of the
  // async future for a check whose answer is still held.
  release.set_value();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Update in progress.");
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST_F(UpdateCheck, StateRulesBeforeAnyRequest) {
  // A successful check leaves an offer, which the refusals below must not touch.
  publish_signed(newer_manifest());
  ASSERT_TRUE(perform_check_update(inputs()).has_value());
  // Empties both the answers and the log. The refusals can then be shown to send nothing, and the
  // last check finds no manifest and fails.
  host_->clear();
  {
    // The inner block gives the lock back before the check runs and before offered_now() tries to
    // take it.
    auto s = try_lock_update_state();
    ASSERT_TRUE(s);
    (*s)->pending.emplace();
  }
  auto r = perform_check_update(inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Restart to use the installed update.");
  EXPECT_TRUE(offered_now());
  {
    auto s = try_lock_update_state();
    ASSERT_TRUE(s);
    (*s)->pending.reset();
  }
  r = perform_check_update(inputs(std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This build has no update feed.");
  EXPECT_TRUE(offered_now());
  EXPECT_TRUE(host_->requests().empty());

  // A check that reaches the network and fails clears the earlier offer.
  r = perform_check_update(inputs());
  // The refusals above stop before the network and keep the offer; this failure comes after a
  // request, so the old offer is gone.
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(offered_now());
}

TEST_F(UpdateCheck, ManifestErrorsReachTheCaller) {
  struct Case {
    std::string manifest;
    std::string expected_start;
  } cases[] = {
      {"{\"name\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {newer_manifest().substr(0, 40) + "]", ""},
      {"{\"name\":\"" + kName + "\",\"timestamp\":2000,\"commit\":\"89abcde\",\"size\":0,\"sha256\":\"" + kSha + "\"}",
       "Invalid update manifest."},
  };
  // The first case reports column 9 because the 1 is the ninth character, counted from one. The
  // second is cut after 40 characters, inside the "timestamp" key, so the added bracket lands in
  // an unterminated string. The third parses but is refused for its size of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    host_->clear();
    // Each manifest is correctly signed, broken or not, so the signature cannot be the cause of
    // the error.
    publish_signed(c.manifest);
    auto r = perform_check_update(inputs());
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().rfind(c.expected_start, 0), 0u) << r.error();
    EXPECT_NE(r.error(), "Invalid update manifest signature.");
    EXPECT_FALSE(offered_now());
  }
}

TEST_F(UpdateCheck, RecoveryCopyCommandAnswersNoFeedWithoutRequests) {
  ASSERT_EQ(setenv("CORV_RECOVERY_INSTALL", "", 1), 0);
  corv::app::CommandAnswer answer = check_update_command();
  // Unset before the assertions, so a failure here does not leave the variable behind for later
  // tests.
  unsetenv("CORV_RECOVERY_INSTALL");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), json::Value("This build has no update feed."));
  EXPECT_TRUE(host_->requests().empty());
}

TEST_F(UpdateCheck, EnvironmentProxyIsUsed) {
  int port = 0;
  int fd = corv::test::listen_loopback(0, &port);
  ASSERT_GE(fd, 0);
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  setenv("https_proxy", proxy.c_str(), 1);
  // An exception list that covers the local host would make the client bypass the proxy, and
  // accept4 below would then wait for a connection that never comes.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The check runs on its own thread because this one plays the proxy: it accepts the connection
  // and reads the first bytes of the request.
  auto check = std::async(std::launch::async, [in = inputs()] { return perform_check_update(in); });
  int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  std::string head;
  if (peer >= 0) {
    char buf[512];
    ssize_t n = read(peer, buf, sizeof buf);
    if (n > 0) head.assign(buf, static_cast<size_t>(n));
    close(peer);  // the tunnel is refused: the check fails
  }
  // Wait for the check to finish before changing the environment, which the other thread may still
  // be reading.
  auto r = check.get();
  unsetenv("https_proxy");
  close(fd);
  // An https origin is reached through a proxy by a CONNECT with host and port. The empty log
  // below shows that the client does not fall back to a direct connection when the tunnel fails.
  EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:", 0), 0u) << head;
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(host_->requests().empty());
}
