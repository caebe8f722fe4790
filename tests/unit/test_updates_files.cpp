/*
 * Checks the building blocks of an update on real files: a record that owns a staging folder and a
 * lock, and the helpers that lock folders, hash files, delete trees, rename files and create
 * temporary ones. The tests work in a TempDir of their own. Ownership is judged from outside, by
 * whether the folder still exists and whether another process can take the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/updates/files.hpp"
#include "app/updates/pending_update.hpp"
#include "common/sha256.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "update_fakes.hpp"

using namespace corv;
using namespace corv::app::updates;
using corv::testing::exists;
using corv::testing::TempDir;
using corv::testing::updates::other_process_can_lock;

namespace {

// Builds a record that owns a filled folder inside t and the lock on t itself. The nested
// deeper/still/x matters: a removal that did not recurse would fail on it. EXPECT is used because
// ASSERT needs a function that returns void; if the lock fails, lock_fd becomes -1 and the test
// goes on.
PendingUpdate staged_in(const TempDir& t, const std::string& name) {
  PendingUpdate p;
  p.installed_path = t / "app";
  p.staging_folder = t.mkdir(name);
  t.write(name + "/app", "old");
  t.write(name + "/update-in-progress", "");
  t.mkdir(name + "/deeper/still");
  t.write(name + "/deeper/still/x", "x");
  auto fd = lock_exclusive(t.path());
  EXPECT_TRUE(fd) << fd.error().text;
  p.lock_fd = fd ? *fd : -1;
  return p;
}

}  // namespace

TEST(PendingUpdate, DropRemovesTheFolderUnlessKeptAndAlwaysFreesTheLock) {
  struct Case {
    const char* what;
    bool keep;
  } cases[] = {{"dropped", false}, {"kept", true}};
  for (const auto& c : cases) {
    TempDir t;
    std::string folder;
    {
      PendingUpdate p = staged_in(t, "corvane-previous-abc123");
      folder = p.staging_folder;
      EXPECT_FALSE(other_process_can_lock(t.path())) << c.what;
      // keep() affects only the folder: the last check expects the lock to be free in both cases,
      // once the inner block has destroyed p.
      if (c.keep) p.keep();
    }
    EXPECT_EQ(exists(folder), c.keep) << c.what;
    EXPECT_TRUE(other_process_can_lock(t.path())) << c.what;
  }
}

TEST(PendingUpdate, MovesHandOverTheFolderAndTheLock) {
  TempDir t;
  PendingUpdate a = staged_in(t, "corvane-previous-aaaaaa");
  std::string folder_a = a.staging_folder;
  {
    PendingUpdate b = std::move(a);
    // The move must empty both fields of the source. Otherwise destroying a or gone would delete
    // the folder that b now owns and close its lock.
    EXPECT_EQ(a.lock_fd, -1);
    EXPECT_TRUE(a.staging_folder.empty());
    { PendingUpdate gone = std::move(a); }  // a moved-from record owns nothing
    EXPECT_TRUE(exists(folder_a));
    EXPECT_FALSE(other_process_can_lock(t.path()));

    // Assigning over a record drops what it held first.
    PendingUpdate c;
    c.staging_folder = t.mkdir("corvane-previous-cccccc");
    std::string folder_c = c.staging_folder;
    c = std::move(b);
    EXPECT_FALSE(exists(folder_c));
    EXPECT_EQ(c.staging_folder, folder_a);
  }
  EXPECT_FALSE(exists(folder_a));
  EXPECT_TRUE(other_process_can_lock(t.path()));
}

TEST(UpdateFiles, LockIsExclusiveCloseOnExecAndNeedsAFolder) {
  TempDir t;
  auto first = lock_exclusive(t.path());
  ASSERT_TRUE(first) << first.error().text;
  // Without close-on-exec a program started later would inherit the descriptor and could keep the
  // lock held after this process closed its own.
  EXPECT_TRUE(fcntl(*first, F_GETFD) & FD_CLOEXEC);
  // The same process is refused a second lock too, at once and without waiting, so the lock
  // belongs to the open descriptor and not to the process.
  auto second = lock_exclusive(t.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
  EXPECT_EQ(second.error().text, "Resource temporarily unavailable (os error 11)");
  ::close(*first);
  auto again = lock_exclusive(t.path());
  ASSERT_TRUE(again) << again.error().text;
  ::close(*again);

  auto file = lock_exclusive(t.write("plain", "x"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, ENOTDIR);
  auto missing = lock_exclusive(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(UpdateFiles, DigestsOnlyOfReadableRegularFiles) {
  TempDir t;
  std::string bytes(200000, 'q');
  std::string file = t.write("file", bytes);
  std::string hex = hex_digest(bytes);
  ASSERT_EQ(symlink(file.c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  // Mode 0000 does not stop root, which is why this file is tested in the unprivileged child
  // below.
  std::string locked = t.write("locked", bytes, 0000);

  auto digest = sha256_of_file(file);
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(*digest, hex);
  EXPECT_EQ(sha256_of_file(t / "missing").error().kind, IoErrorKind::NotFound);

  struct Case {
    std::string path;
    std::string expected;
    bool has;
  } cases[] = {
      {file, hex, true},
      {t / "link", hex, true},  // links are followed
      {file, hex_digest("other"), false},
      {t.path(), hex, false},
      {t / "missing", hex, false},
      {file, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_has_digest(c.path, c.expected), c.has) << c.path;
  // A fifo is not opened for reading only to block: open it with nobody writing would hang,
  // so it must be refused before any read. Run in a child that would time out on a hang.
  int status = corv::testing::run_unprivileged([&] {
    // SIGALRM ends the child by default, so a hang gives a status other than 0 after five seconds
    // and the test run itself does not block.
    alarm(5);
    bool fifo = file_has_digest(t / "fifo", hex);
    bool unreadable = file_has_digest(locked, hex);
    return (!fifo && !unreadable) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(UpdateFiles, RemoveTreeNeverFollowsLinks) {
  TempDir t;
  std::string outside = t.mkdir("outside");
  t.write("outside/keep", "k");
  t.mkdir("tree/a/b");
  t.write("tree/a/b/f", "f");
  t.write("tree/top", "t");
  ASSERT_EQ(symlink(outside.c_str(), (t / "tree/a/to-outside").c_str()), 0);
  ASSERT_TRUE(remove_tree(t / "tree"));
  EXPECT_FALSE(exists(t / "tree"));
  EXPECT_TRUE(exists(t / "outside/keep"));
  EXPECT_TRUE(remove_tree(t / "tree"));  // already gone is fine
  ASSERT_EQ(symlink(outside.c_str(), (t / "alone").c_str()), 0);
  ASSERT_TRUE(remove_tree(t / "alone"));
  EXPECT_TRUE(exists(t / "outside/keep"));
}

TEST(UpdateFiles, MovesNeverReplaceAndTempNamesAreFresh) {
  TempDir t;
  std::string a = t.write("a", "A");
  std::string b = t.write("b", "B");
  auto refused = move_no_replace(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
  // Reading b back shows that the refusal left it alone; a plain rename would have left A there.
  EXPECT_EQ(corv::testing::read_file(b), "B");
  ASSERT_TRUE(move_no_replace(a, t / "c"));
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(corv::testing::read_file(t / "c"), "A");

  auto one = create_temp_file(t.path());
  auto two = create_temp_file(t.path());
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->path, two->path);
  for (const auto* f : {&*one, &*two}) {
    std::string name = f->path.substr(t.path().size() + 1);
    // Ten characters are .tmp plus six more; the substr above cut off the folder and its slash.
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.rfind(".tmp", 0), 0u);
    EXPECT_TRUE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC);
    struct stat st {};
    fstat(f->fd, &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::close(f->fd);
  }
}
