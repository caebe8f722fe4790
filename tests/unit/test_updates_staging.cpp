/*
 * Runs the download and staging of an update against a fake host that serves named resources, with
 * real files, locks and zstd patches underneath. A transfer may go on while its number equals the
 * shared active number, which some tests change between reads to cancel it. stage_update locks the
 * app's folder, tries a patch if the release has one, falls back to the full build and returns a
 * record that owns the staging folder and the lock. The tests follow that path and check what a
 * failure leaves on disk, in the log and in the list of requests.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/updates/cleanup.hpp"
#include "app/updates/download.hpp"
#include "app/updates/files.hpp"
#include "app/updates/staging.hpp"
#include "common/sha256.hpp"
#include "data/log_testing.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "update_fakes.hpp"

using namespace corv;
using namespace corv::app::updates;
using corv::testing::exists;
using corv::testing::read_file;
using corv::testing::TempDir;

using namespace corv::testing::updates;

TEST(UpdateDownload, ReportsProgressByTheQuarterMebibyteRule) {
  auto host = std::make_shared<FakeHost>();
  host->resources["big"] = Resource{std::string(1000000, 'x')};
  host->resources["empty"] = Resource{""};
  std::atomic<uint32_t> active{3};
  std::vector<Progress> seen;
  TransferContext ctx;
  ctx.transfer = 3;
  ctx.active = &active;
  ctx.build.origin = "https://h";
  ctx.progress = [&](uint64_t r, uint64_t t) { seen.push_back({r, t}); };
  ctx.open = [&](const std::string& url) -> Expected<std::unique_ptr<UpdateBody>, std::string> {
    // Strips the origin and the fixed path, so the rest of the URL is the resource's name at the
    // host.
    return std::unique_ptr<UpdateBody>(std::make_unique<FakeBody>(host, url.substr(strlen("https://h/updates/"))));
  };

  auto d = fetch_update_part(ctx, "big", 1000000);
  ASSERT_TRUE(d) << d.error().text;
  char buf[8192];
  for (;;) {
    auto n = d->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
  }
  // The first read is reported, then a read that brings at least 262144 more bytes than the last
  // report: 8192 + 262144 = 270336, then 532480 and 794624. The next step would be 1056768, past
  // the end, so the last report is the full size.
  EXPECT_EQ(seen, (std::vector<Progress>{{8192, 1000000}, {270336, 1000000}, {532480, 1000000},
                                         {794624, 1000000}, {1000000, 1000000}}));

  seen.clear();
  auto e = fetch_update_part(ctx, "empty", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->read(buf, sizeof buf), 0u);
  EXPECT_TRUE(seen.empty());

  // A new reservation cancels at the next read; a transfer of 0 never runs.
  auto c = fetch_update_part(ctx, "big", 1000000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read(buf, sizeof buf));
  // Transfer 3 is no longer the active one, so the open download stops at its next read and a new
  // one is refused at the start.
  active = 4;
  auto after = c->read(buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "cancelled");
  EXPECT_EQ(fetch_update_part(ctx, "big", 1).error().text, "cancelled");
  ctx.transfer = 0;
  // Equal numbers are not enough when both are 0.
  active = 0;
  EXPECT_EQ(fetch_update_part(ctx, "big", 1).error().text, "cancelled");
}

TEST(UpdateStaging, APatchFromTheZstdProgramStagesTheBuildAndARecoveryCopy) {
  // The recovery copy keeps the installed file's name, while the new build is called app.next in
  // both cases.
  for (const char* exe : {"app", "app.bin"}) {
    Fixture f(exe);
    corv::testing::reset_log();
    auto staged = stage_update(f.installed, f.ctx, true);
    ASSERT_TRUE(staged) << staged.error().text;
    // A single request, for the patch, shows that the full build was not needed.
    EXPECT_EQ(f.host->requested, std::vector<std::string>{f.patch_path()});
    EXPECT_TRUE(log_messages().empty());

    auto folders = f.staging_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(is_staging_folder_name(folders[0]));
    std::string folder = f.app_dir + "/" + folders[0];
    EXPECT_EQ(staged->staging_folder, folder);
    EXPECT_EQ(Fixture::listing(folder), std::string(exe) + "\napp.next\nupdate-in-progress\n");
    EXPECT_EQ(read_file(folder + "/app.next"), f.new_bytes);
    EXPECT_EQ(read_file(folder + "/" + exe), f.old_bytes);
    struct stat st {};
    stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stat((folder + "/app.next").c_str(), &st);
    // The usual umask of 022 cannot turn 0777 into 0751, so this mode has to be set on purpose, on
    // the new build and the copy alike.
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    stat((folder + "/" + exe).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(read_file(f.installed), f.old_bytes);

    EXPECT_EQ(staged->installed_path, f.installed);
    EXPECT_EQ(staged->installed_digest, hex_digest(f.old_bytes));
    EXPECT_EQ(staged->new_digest, hex_digest(f.new_bytes));
    EXPECT_TRUE(staged->restart);
    EXPECT_TRUE(fcntl(staged->lock_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(other_process_can_lock(f.app_dir));
    // A patch smaller than one read of 8192 bytes is reported whole at once, so the first report
    // depends on the patch's size.
    EXPECT_EQ(f.progress.front(), (Progress{8192 < f.patch.size() ? 8192 : f.patch.size(), f.patch.size()}));
    EXPECT_EQ(f.progress.back(), (Progress{f.patch.size(), f.patch.size()}));

    staged = unexpected(IoError{});  // dropping the record removes the folder and frees the lock
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(other_process_can_lock(f.app_dir));
  }
}

TEST(UpdateStaging, EveryPatchFailureIsLoggedOnceAndTheFullBuildIsUsed) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> spoil;
    std::string logged;
  } cases[] = {
      {"missing", [](Fixture& f) { f.host->resources.erase(f.patch_path()); }, "Update server returned 404"},
      {"longer", [](Fixture& f) { f.host->resources[f.patch_path()].body += "x"; },
       "Update patch size or SHA-256 mismatch."},
      {"shorter", [](Fixture& f) { f.host->resources[f.patch_path()].body.pop_back(); },
       "Update patch size or SHA-256 mismatch."},
      {"other sha", [](Fixture& f) { f.host->resources[f.patch_path()].body[20] ^= 1; },
       "Update patch size or SHA-256 mismatch."},
      {"wrong output",
       [](Fixture& f) {
         // A well-formed patch that decodes to another build.
         std::string other = zstd_patch(f.t, f.old_bytes, f.new_bytes + "tail");
         // The old resource is removed while f.patch and the release still describe it.
         f.host->resources.erase(f.patch_path());
         f.patch = other;
         // The release gets the digest and size of the changed patch, here and in the two rows
         // that follow. Otherwise the patch's own check would refuse it first, and neither the
         // decoder nor the check of the finished build would be reached.
         f.ctx.release.zstd = {Patch{hex_digest(f.old_bytes), hex_digest(other), other.size()}};
         f.host->resources[f.patch_path()] = Resource{other};
       },
       "Update size or SHA-256 mismatch."},
      {"corrupt frame",
       [](Fixture& f) {
         std::string bad = f.patch;
         bad[bad.size() / 2] ^= 0x40;
         bad[bad.size() / 2 + 1] ^= 0x40;
         f.host->resources.erase(f.patch_path());
         f.patch = bad;
         f.ctx.release.zstd = {Patch{hex_digest(f.old_bytes), hex_digest(bad), bad.size()}};
         f.host->resources[f.patch_path()] = Resource{bad};
       },
       "zstd: "},
      {"truncated frame",
       [](Fixture& f) {
         std::string cut = f.patch.substr(0, f.patch.size() - 9);
         f.host->resources.erase(f.patch_path());
         f.patch = cut;
         f.ctx.release.zstd = {Patch{hex_digest(f.old_bytes), hex_digest(cut), cut.size()}};
         f.host->resources[f.patch_path()] = Resource{cut};
       },
       "zstd: "},
      {"stalled", [](Fixture& f) { f.host->resources[f.patch_path()].fail_after = 0; }, "Timeout was reached"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.spoil(f);
    corv::testing::reset_log();
    auto staged = stage_update(f.installed, f.ctx, false);
    ASSERT_TRUE(staged) << c.what << ": " << staged.error().text;
    auto logs = log_messages();
    ASSERT_EQ(logs.size(), 1u) << c.what;
    std::string prefix = "Update patch failed, downloading full build: ";
    EXPECT_EQ(logs[0].substr(0, prefix.size()), prefix) << c.what;
    // Searched for and not compared in full, as the zstd rows give only the start of the decoder's
    // message.
    EXPECT_NE(logs[0].find(c.logged, prefix.size()), std::string::npos) << c.what << ": " << logs[0];
    EXPECT_EQ(f.host->requested, (std::vector<std::string>{f.patch_path(), f.full_path()})) << c.what;
    EXPECT_EQ(read_file(staged->staging_folder + "/app.next"), f.new_bytes) << c.what;
    EXPECT_EQ(Fixture::listing(staged->staging_folder), "app\napp.next\nupdate-in-progress\n") << c.what;
    // The full download reports again from its first read, against its own size.
    uint64_t full = f.new_bytes.size();
    // The total tells the two downloads apart: patch reports carry the patch's size, these the
    // full build's.
    auto first_full = std::find(f.progress.begin(), f.progress.end(), Progress{8192, full});
    EXPECT_NE(first_full, f.progress.end()) << c.what;
    EXPECT_EQ(f.progress.back(), (Progress{full, full})) << c.what;
  }
}

TEST(UpdateStaging, ABaseOverTheLimitIsRefusedAfterThePatchWasVerified) {
  Fixture f;
  std::string big = f.t / "bin/big";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  // Only the length is set, one byte over the limit, so no data has to be written.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxPatchBase) + 1), 0);
  ::close(fd);
  corv::testing::reset_log();
  // The failure comes back as false plus a log line, which lets the caller go on with the full
  // build.
  EXPECT_FALSE(apply_update_patch(f.ctx.release.zstd[0], f.ctx, big, f.t / "bin/app.next"));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"Update patch failed, downloading full build: Update base too large."});
  EXPECT_EQ(f.host->requested, std::vector<std::string>{f.patch_path()});
  EXPECT_FALSE(exists(f.t / "bin/app.next"));
  EXPECT_EQ(Fixture::listing(f.app_dir), "app\nbig\n");  // no temporary file left

  corv::testing::reset_log();
  // Having no patch entry is an ordinary case: false again, but with no log line and no request
  // beyond the earlier one.
  EXPECT_FALSE(apply_update_patch(std::nullopt, f.ctx, f.installed, f.t / "bin/app.next"));
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(f.host->requested.size(), 1u);
}

TEST(UpdateStaging, FullBuildFailuresLeaveNothingBehind) {
  // Two of the hooks act at an exact offset, which must be one where a read happens: with reads of
  // 8192 bytes, 16384 comes after two and 81920 after ten.
  struct Case {
    const char* what;
    std::function<void(Fixture&)> spoil;
    IoErrorKind kind;
    std::string text;
  } cases[] = {
      {"one byte longer", [](Fixture& f) { f.host->resources[f.full_path()].body += "x"; }, IoErrorKind::InvalidData,
       "Update size or SHA-256 mismatch."},
      {"one byte shorter", [](Fixture& f) { f.host->resources[f.full_path()].body.pop_back(); },
       IoErrorKind::InvalidData, "Update size or SHA-256 mismatch."},
      {"one changed byte", [](Fixture& f) { f.host->resources[f.full_path()].body[12345] ^= 1; },
       IoErrorKind::InvalidData, "Update size or SHA-256 mismatch."},
      {"server error",
       [](Fixture& f) { f.host->resources[f.full_path()].open_error = "Update server returned 500"; },
       IoErrorKind::Other, "Update server returned 500"},
      {"stall", [](Fixture& f) { f.host->resources[f.full_path()].fail_after = 65536; }, IoErrorKind::Other,
       "Timeout was reached"},
      {"installed app swapped during the download",
       [](Fixture& f) {
         f.host->on_read = [&f](const std::string&, size_t offset) {
           // Staging compares the installed file again after the download has begun, so a swap in
           // between is noticed even though the downloaded bytes are correct.
           if (offset == 16384) f.t.write("bin/app", "another app", 0751);
         };
       },
       IoErrorKind::ResourceBusy, "The installed app changed during download."},
      {"cancelled in the middle",
       [](Fixture& f) {
         f.host->on_read = [&f](const std::string&, size_t offset) {
           if (offset == 81920) f.active = 8;
         };
       },
       IoErrorKind::Other, "cancelled"},
  };
  for (const auto& c : cases) {
    Fixture f("app", false);
    c.spoil(f);
    auto staged = stage_update(f.installed, f.ctx, false);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().kind, c.kind) << c.what;
    EXPECT_EQ(staged.error().text, c.text) << c.what;
    EXPECT_TRUE(f.staging_folders().empty()) << c.what;
    // staged is still in scope and holds just an error, so the lock was released by the failing
    // call itself.
    EXPECT_TRUE(other_process_can_lock(f.app_dir)) << c.what;
  }
}

TEST(UpdateStaging, AFolderLockedElsewhereOrNotWritableStopsBeforeAnyDownload) {
  {
    Fixture f("app", false);
    // An flock belongs to the open descriptor, so one held here blocks stage_update although both
    // run in the same process.
    int held = ::open(f.app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto staged = stage_update(f.installed, f.ctx, false);
    ::close(held);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, IoErrorKind::WouldBlock);
    EXPECT_TRUE(f.host->requested.empty());
    EXPECT_TRUE(f.staging_folders().empty());
  }
  {
    Fixture f("app", false);
    // Root would write here in spite of the mode, hence the unprivileged child.
    chmod(f.app_dir.c_str(), 0555);
    auto out = corv::testing::run_unprivileged_output([&] {
      auto staged = stage_update(f.installed, f.ctx, false);
      // The parent does not see the child's request count, so it travels back in the text after
      // the bar.
      return (staged ? std::string("staged") : staged.error().text) + "|" + std::to_string(f.host->requested.size());
    });
    ASSERT_EQ(out.status, 0);
    // The name's ending is not known in advance, so the comparison stops before it.
    std::string want = "Permission denied (os error 13) at path " + f.app_dir + "/corvane-previous-";
    EXPECT_EQ(out.output.substr(0, want.size()), want) << out.output;
    EXPECT_EQ(out.output.substr(out.output.size() - 2), "|0");
  }
  {
    Fixture f("app", false);
    // A bare file name has no folder part that could be locked or hold a staging folder.
    auto staged = stage_update("app-without-folder", f.ctx, false);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text, "Missing executable folder.");
  }
}
