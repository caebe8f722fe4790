// Staging against the local HTTPS update host: real requests, real patches, real stalls.
#include <gtest/gtest.h>

#include "app/updates/fetch.hpp"
#include "app/updates/staging.hpp"
#include "unit/update_fakes.hpp"
#include "update_host.hpp"

using namespace corv;
using namespace corv::app::updates;
using namespace corv::testing::updates;
using corv::testing::Answer;
using corv::testing::UpdateHost;

namespace {

// The certificates are made once for the whole suite, because making them runs several openssl
// processes. The host is made in serve(), so the answers and the recorded requests start out empty
// for each fixture served.
class StagingOverHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corv::testing::TempDir();
    pki_ = new corv::testing::TestPki(dir_->path());
    // OpenSSL takes its default CA file from this variable, so the throwaway CA has to be in place
    // before the first HTTPS request checks the host's certificate.
    setenv("SSL_CERT_FILE", pki_->ca_pem.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  // The fixture's resources served by the host; reads stall for at most one second.
  void serve(Fixture& f) {
    // On a second call the new host is already listening when the assignment stops and joins the
    // old one. The loop over cases relies on this to get a fresh server and request list each
    // time.
    host_ = std::make_unique<UpdateHost>(*pki_);
    f.ctx.build.origin = host_->origin();
    f.ctx.open = [](const std::string& url) {
      FetchLimits limits;
      limits.stall_s = 1;
      return fetch_update_resource(url, false, limits);
    };
    // Resource keys are relative, so the prefix is added here and cut off again in requested().
    for (const auto& [path, r] : f.host->resources) host_->put("/updates/" + path, Answer(200, r.body));
  }
  // Gives the paths in order of arrival, so "/updates/a" comes back as "a". A path shorter than
  // the prefix would make substr throw.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : host_->requests()) out.push_back(r.path.substr(strlen("/updates/")));
    return out;
  }
  static corv::testing::TempDir* dir_;
  static corv::testing::TestPki* pki_;
  std::unique_ptr<UpdateHost> host_;
};
corv::testing::TempDir* StagingOverHttps::dir_ = nullptr;
corv::testing::TestPki* StagingOverHttps::pki_ = nullptr;

}  // namespace

TEST_F(StagingOverHttps, APatchByTheZstdProgramIsStaged) {
  Fixture f;
  serve(f);
  corv::testing::reset_log();
  auto staged = stage_update(f.installed, f.ctx, false);
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_TRUE(log_messages().empty());
  // A single request for the patch shows that staging did not fall back to the full build.
  EXPECT_EQ(requested(), std::vector<std::string>{f.patch_path()});
  EXPECT_EQ(Fixture::listing(staged->staging_folder), "app\napp.next\nupdate-in-progress\n");
  EXPECT_EQ(corv::testing::read_file(staged->staging_folder + "/app.next"), f.new_bytes);
  EXPECT_EQ(corv::testing::read_file(staged->staging_folder + "/app"), f.old_bytes);
  EXPECT_FALSE(other_process_can_lock(f.app_dir));
  // Overwriting the result destroys the staged value. The next two checks show that its folder
  // goes and the lock on the app folder is released at that moment, not at the end of the test.
  staged = unexpected(IoError{});
  EXPECT_TRUE(f.staging_folders().empty());
  EXPECT_TRUE(other_process_can_lock(f.app_dir));
}

TEST_F(StagingOverHttps, PatchAndFullBuildFailures) {
  struct Case {
    const char* what;
    // Runs after serve(), so a put() here replaces the good answer already registered for that
    // path.
    std::function<void(Fixture&, UpdateHost&)> spoil;
    std::string patch_log;  // in the patch failure logged, empty: none
    std::string error;      // in the staging error, empty: staged
  } cases[] = {
      {"patch missing", [](Fixture& f, UpdateHost& h) { h.put("/updates/" + f.patch_path(), Answer(404, "no")); },
       "failed: HTTP status 404", ""},
      {"patch stalls",
       [](Fixture& f, UpdateHost& h) {
         Answer a(200, f.patch);
         a.stall_after = 100;
         // The stall of 2.5 s is well past the client's limit of 1 s, so the fetch gives up before
         // the rest is sent.
         a.stall_ms = 2500;
         h.put("/updates/" + f.patch_path(), a);
       },
       "no data from the server for 1 s", ""},
      {"full build one byte longer",
       [](Fixture& f, UpdateHost& h) {
         // With no patch in the release, staging goes straight to the full build, which is why
         // these cases expect an empty log.
         f.ctx.release.zstd.clear();
         // The transfer itself succeeds with status 200, so only the check of the finished file
         // can reject it.
         h.put("/updates/" + f.full_path(), Answer(200, f.new_bytes + "x"));
       },
       "", "Update size or SHA-256 mismatch."},
      {"full build answers 500",
       [](Fixture& f, UpdateHost& h) {
         f.ctx.release.zstd.clear();
         h.put("/updates/" + f.full_path(), Answer(500, "oops"));
       },
       "", "failed: HTTP status 500"},
      {"full build stalls",
       [](Fixture& f, UpdateHost& h) {
         f.ctx.release.zstd.clear();
         Answer a(200, f.new_bytes);
         a.stall_after = 50000;
         a.stall_ms = 2500;
         h.put("/updates/" + f.full_path(), a);
       },
       "", "no data from the server for 1 s"},
  };
  for (const auto& c : cases) {
    Fixture f;
    serve(f);
    c.spoil(f, *host_);
    corv::testing::reset_log();
    auto staged = stage_update(f.installed, f.ctx, false);
    auto logs = log_messages();
    if (c.patch_log.empty()) {
      EXPECT_TRUE(logs.empty()) << c.what;
    } else {
      // An ASSERT leaves the whole test, skipping the remaining cases, but logs[0] may only be
      // read once it is known to exist.
      ASSERT_EQ(logs.size(), 1u) << c.what;
      std::string want = "Update patch failed, downloading full build: ";
      EXPECT_EQ(logs[0].substr(0, want.size()), want) << c.what << ": " << logs[0];
      EXPECT_NE(logs[0].find(c.patch_log), std::string::npos) << c.what << ": " << logs[0];
    }
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << c.what << ": " << staged.error().text;
      EXPECT_EQ(corv::testing::read_file(staged->staging_folder + "/app.next"), f.new_bytes) << c.what;
    } else {
      ASSERT_FALSE(staged) << c.what;
      EXPECT_NE(staged.error().text.find(c.error), std::string::npos) << c.what << ": " << staged.error().text;
      EXPECT_TRUE(f.staging_folders().empty()) << c.what;
    }
  }
}

TEST_F(StagingOverHttps, ACancelInTheMiddleOfTheBodyLeavesNoFolder) {
  Fixture f("app", false);
  serve(f);
  // The page cancels once it has seen the first progress event.
  f.ctx.progress = [&](uint64_t received, uint64_t total) {
    f.progress.push_back({received, total});
    f.active = 8;
  };
  auto staged = stage_update(f.installed, f.ctx, false);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().text, "cancelled");
  EXPECT_TRUE(f.staging_folders().empty());
  ASSERT_EQ(f.progress.size(), 1u);
  // Fewer bytes than the full build prove that the cancel struck during the transfer. The single
  // event above shows that no more progress was reported after it.
  EXPECT_LT(f.progress[0].received, f.new_bytes.size());
}
