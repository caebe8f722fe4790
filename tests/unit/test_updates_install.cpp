/*
 * Runs the install command against a fake update server, from early refusals to a staged update.
 * The command works on one process-wide record that holds an offered release or a pending update,
 * so tests empty it, put a release on offer and then run with transfer 7, the number the Fixture
 * starts with. Results are read from the answer, the requests the host saw, the record and the
 * number of end_loop calls. The record is reached through a try-lock: a test that still holds it
 * makes the command answer that an update is in progress.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/updates/check.hpp"
#include "app/updates/install.hpp"
#include "app/updates/update_state.hpp"
#include "update_fakes.hpp"

using namespace corv;
using namespace corv::app::updates;
using namespace corv::testing::updates;
using corv::testing::exists;

namespace {

// The process-wide update record emptied for each test.
void clear_update_state() {
  // Resetting pending destroys the update it holds, which also removes its staged folder and frees
  // its lock. A failed ASSERT leaves just this helper, not the test that called it.
  auto state = try_lock_update_state();
  ASSERT_TRUE(state);
  (*state)->pending.reset();
  (*state)->offered.reset();
}

// Has to come after clear_update_state, which would wipe the offer. The lock ends with this
// function, so the command can take it next.
void offer(const Release& release) {
  auto state = try_lock_update_state();
  ASSERT_TRUE(state);
  (*state)->offered = release;
}

// Ties the command's inputs to a Fixture. The lambdas capture this, so an Install must stay where
// it was built; a copy would still count loop ends in the first object. build and installed read
// the Fixture at each call, while open and progress are taken once here.
struct Install {
  Fixture& f;
  int loop_ends = 0;
  InstallInputs inputs;
  explicit Install(Fixture& fx) : f(fx) {
    inputs.build = [&] { return std::optional<Build>(f.ctx.build); };
    inputs.installed = [&]() -> Expected<path::Bytes, IoError> { return f.installed; };
    inputs.open = f.ctx.open;
    inputs.progress = f.ctx.progress;
    inputs.end_loop = [&] { ++loop_ends; };
    inputs.active = &f.active;
  }
  Expected<void, std::string> run(const std::string& sha, bool restart, uint32_t transfer) {
    return perform_install_update(sha, restart, transfer, inputs);
  }
};

}  // namespace

TEST(InstallUpdate, RefusalsBeforeAnyDownload) {
  // In the transfer 0 row both numbers are 0, so a match alone is not enough. The row with 6 is
  // refused because the active transfer is 7.
  struct Case {
    const char* what;
    std::function<void(Fixture&, Install&)> arrange;
    uint32_t transfer;
    std::string sha;  // empty: the offered one
    std::string answer;
  } cases[] = {
      {"transfer 0", [](Fixture& f, Install&) { f.active = 0; }, 0, "", "cancelled"},
      {"not the active transfer", [](Fixture&, Install&) {}, 6, "", "cancelled"},
      {"no build identity", [](Fixture&, Install& i) { i.inputs.build = [] { return std::optional<Build>(); }; }, 7,
       "", "This build has no update feed."},
      {"nothing offered", [](Fixture&, Install&) { clear_update_state(); }, 7, "", "Check for updates again."},
      {"another sha256", [](Fixture&, Install&) {}, 7, std::string(64, 'a'), "Check for updates again."},
      {"installed executable not found",
       [](Fixture&, Install& i) {
         i.inputs.installed = []() -> Expected<path::Bytes, IoError> {
           return unexpected(IoError::from_errno(ENOENT));
         };
       },
       7, "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    clear_update_state();
    Fixture f("app", false);
    Install in(f);
    offer(f.ctx.release);
    c.arrange(f, in);
    auto r = in.run(c.sha.empty() ? f.ctx.release.sha256 : c.sha, true, c.transfer);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.answer) << c.what;
    EXPECT_TRUE(f.host->requested.empty()) << c.what;
    EXPECT_EQ(in.loop_ends, 0) << c.what;
  }

  // Busy: another command holds the record.
  clear_update_state();
  Fixture f("app", false);
  Install in(f);
  // Nothing is on offer here, yet the answer is about being busy: the lock is tried before the
  // offer is looked at.
  auto held = try_lock_update_state();
  auto r = in.run(f.ctx.release.sha256, false, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Update in progress.");
}

TEST(InstallUpdate, StagesThenARestartRequestOnlyEndsTheLoop) {
  clear_update_state();
  Fixture f;
  Install in(f);
  offer(f.ctx.release);
  auto r = in.run(f.ctx.release.sha256, false, 7);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(in.loop_ends, 0);
  EXPECT_EQ(f.active.load(), 0u);
  // The reservation has ended with the download.
  EXPECT_FALSE(app::cancel_transfer(f.active, 7));
  std::string folder;
  {
    auto state = try_lock_update_state();
    ASSERT_TRUE(state && (*state)->pending);
    EXPECT_FALSE((*state)->offered);
    EXPECT_FALSE((*state)->pending->restart);
    folder = (*state)->pending->staging_folder;
  }
  EXPECT_TRUE(exists(folder));
  size_t requests = f.host->requested.size();

  // Staging used up the offer, so only a restart request that names the staged sha256 is accepted
  // now. It reuses the staged folder, as the unchanged request count shows.
  struct Case {
    bool restart;
    std::string sha;
    std::string answer;  // empty: success
  } cases[] = {
      {false, f.ctx.release.sha256, "Check for updates again."},
      {true, std::string(64, 'b'), "Check for updates again."},
      {true, f.ctx.release.sha256, ""},
  };
  uint32_t next = 8;
  for (const auto& c : cases) {
    f.active = next;
    // The runs get the numbers 8, 9 and 10; next++ passes the value just stored in active and then
    // moves on.
    auto again = in.run(c.sha, c.restart, next++);
    if (c.answer.empty()) {
      ASSERT_TRUE(again) << again.error();
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.answer);
    }
  }
  EXPECT_EQ(in.loop_ends, 1);
  EXPECT_EQ(f.active.load(), 0u);
  EXPECT_EQ(f.host->requested.size(), requests);
  auto state = try_lock_update_state();
  ASSERT_TRUE(state && (*state)->pending);
  EXPECT_TRUE((*state)->pending->restart);
  (*state)->pending.reset();
  EXPECT_FALSE(exists(folder));
}

TEST(InstallUpdate, StagingFailuresBecomeThePagesCodesAndAreLogged) {
  // Two failures turn into codes, verification and installed_changed, while a server error is
  // passed on as its own text. The log keeps the full text for these; a cancel is not logged. An
  // empty answer means the install succeeds.
  struct Case {
    const char* what;
    std::function<void(Fixture&)> spoil;
    std::string answer;
    std::vector<std::string> logged;
  } cases[] = {
      {"verification", [](Fixture& f) { f.host->resources[f.full_path()].body[5] ^= 1; }, "verification",
       {"Update download failed: Update size or SHA-256 mismatch."}},
      {"installed changed",
       [](Fixture& f) {
         f.host->on_read = [&f](const std::string&, size_t offset) {
           if (offset == 8192) f.t.write("bin/app", "swapped", 0755);
         };
       },
       "installed_changed", {"Update download failed: The installed app changed during download."}},
      {"server error", [](Fixture& f) { f.host->resources[f.full_path()].open_error = "Update server returned 503"; },
       "Update server returned 503", {"Update download failed: Update server returned 503"}},
      {"cancelled during the body",
       [](Fixture& f) {
         f.host->on_read = [&f](const std::string&, size_t offset) {
           if (offset == 65536) {
             EXPECT_TRUE(app::cancel_transfer(f.active, 7));
           }
         };
       },
       "cancelled", {}},
      {"a check while the download runs is refused",
       [](Fixture& f) {
         // The hook runs inside the install, so the check finds the record already taken at the
         // first read.
         f.host->on_read = [](const std::string&, size_t offset) {
           if (offset != 0) return;
           auto check = perform_check_update();
           ASSERT_FALSE(check);
           EXPECT_EQ(check.error(), "Update in progress.");
         };
       },
       "", {}},
  };
  for (const auto& c : cases) {
    clear_update_state();
    Fixture f("app", false);
    Install in(f);
    offer(f.ctx.release);
    c.spoil(f);
    corv::testing::reset_log();
    auto r = in.run(f.ctx.release.sha256, true, 7);
    if (c.answer.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(in.loop_ends, 1) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.answer) << c.what;
    EXPECT_EQ(log_messages(), c.logged) << c.what;
    EXPECT_TRUE(f.staging_folders().empty()) << c.what;
    EXPECT_EQ(in.loop_ends, 0) << c.what;
    // A failed download leaves the offer for another try.
    auto state = try_lock_update_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE((*state)->offered) << c.what;
    EXPECT_FALSE((*state)->pending) << c.what;
  }
  clear_update_state();
}

TEST(InstallUpdate, ACancelJustBeforeFilingDropsTheStagedFolder) {
  clear_update_state();
  Fixture f("app", false);
  auto staged = stage_update(f.installed, f.ctx, false);
  ASSERT_TRUE(staged) << staged.error().text;
  std::string folder = staged->staging_folder;
  // Transfer 7 finishes while 9 is active. The staged folder must go, but 9 stays, since it
  // belongs to the newer reservation and not to the one that ends.
  f.active = 9;  // a newer reservation
  UpdateState state;
  auto r = finish_update_download(7, std::move(staged), state, f.active);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(f.active.load(), 9u);
}

TEST(InstallUpdate, ProgressPayload) {
  EXPECT_EQ(update_progress_json(8192, 1000000), R"({"received":8192,"total":1000000})");
}
