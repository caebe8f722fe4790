/*
 * Builds small folder trees beside a pretend executable, runs the cleanup of earlier updates over
 * them and compares what is left. Entries are described in a short text syntax that make_tree
 * turns into files, folders and links, and tree_of lists the result in sorted order. Folder times
 * decide which previous version counts as newest. Further tests hold the lock in another process,
 * make one version unreadable, and pass a path that has no executable folder.
 */
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/updates/cleanup.hpp"
#include "data/log.hpp"
#include "data/log_testing.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;
using namespace corv::app::updates;
using corv::testing::TempDir;

namespace {

struct Folder {
  std::string name;
  time_t mtime;
  // "x" a regular file holding "x", "x=text" one holding text, "x/" a folder, "x@t" a link.
  std::vector<std::string> entries;
};

void make_tree(const TempDir& t, const std::vector<Folder>& folders) {
  for (const auto& f : folders) {
    std::string dir = t.mkdir(f.name);
    for (const auto& e : f.entries) {
      // The checks run in this order: a final slash wins over @, and @ wins over =, so a link
      // target may contain = but may not end in a slash.
      if (e.back() == '/') {
        t.mkdir(f.name + "/" + e.substr(0, e.size() - 1));
      } else if (auto at = e.find('@'); at != std::string::npos) {
        (void)!symlink(e.substr(at + 1).c_str(), (dir + "/" + e.substr(0, at)).c_str());
      } else if (auto eq = e.find('='); eq != std::string::npos) {
        t.write(f.name + "/" + e.substr(0, eq), e.substr(eq + 1));
      } else {
        t.write(f.name + "/" + e, e);
      }
    }
    // Set last, because adding an entry changes the folder's own modification time, by which the
    // cleanup orders the folders.
    struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// nftw takes a plain function pointer and passes no user data, so the callback reaches its output
// through these globals; two walks cannot run at the same time.
std::vector<std::string>* g_walk = nullptr;
size_t g_root = 0;

// Every path below the folder, relative and sorted, the running executable left out.
std::vector<std::string> tree_of(const TempDir& t) {
  std::vector<std::string> out;
  g_walk = &out;
  // One more than the root's length skips the slash: for /tmp/t the value is 7, and /tmp/t/app
  // becomes app.
  g_root = t.path().size() + 1;
  // FTW_PHYS reports links themselves and does not follow them, so the fixture link to
  // /etc/hostname shows up as one entry.
  nftw(t.path().c_str(),
       [](const char* p, const struct stat* st, int, FTW*) {
         std::string s(p);
         if (s.size() <= g_root) return 0;
         s = s.substr(g_root);
         // Compares the whole relative path, so a previous version inside a staging folder is
         // still listed.
         if (s == "app" || s == "app.bin") return 0;
         g_walk->push_back(S_ISDIR(st->st_mode) ? s + "/" : s);
         return 0;
       },
       16, FTW_PHYS);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* A = "corvane-previous-AAAAAA";
constexpr const char* B = "corvane-previous-BBBBBB";
constexpr const char* C = "corvane-previous-CCCCCC";

}  // namespace

TEST(UpdateCleanup, NamesOfStagingFoldersAndTheirFiles) {
  // A staging name needs exactly six ASCII letters or digits after the prefix. The escaped row
  // also has six bytes there, but two lie outside ASCII.
  struct Case {
    const char* name;
    bool staging;
    bool temp;
  } cases[] = {
      {"corvane-previous-aZ09xy", true, false}, {"corvane-previous-abc12", false, false},
      {"corvane-previous-abc1234", false, false}, {"corvane-previous-abc-12", false, false},
      {"corvane-previous-\xc3\xa9\x61\x62\x63\x64", false, false}, {".tmpA1b2C3", false, true},
      {".tmpA1b2C", false, false}, {".tmpA1b2C3.", false, false}, {"tmpA1b2C3x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_staging_folder_name(c.name), c.staging) << c.name;
    EXPECT_EQ(is_temp_file_name(c.name), c.temp) << c.name;
  }
  EXPECT_EQ(next_build_name("app"), "app.next");
  EXPECT_EQ(next_build_name("app.bin"), "app.next");
  EXPECT_EQ(next_build_name("app.tar.gz"), "app.tar.next");
}

TEST(UpdateCleanup, EveryRuleOverFixtureTrees) {
  // Folders are taken from newest to oldest. With B at 20 equal to the running file, A at 10 and C
  // at 5, B goes, A is kept as the first differing version, and C goes because one was already
  // kept. A single folder with just a previous version stays even if it equals the running one.
  struct Case {
    const char* what;
    const char* exe;
    std::vector<Folder> folders;
    std::vector<std::string> plain;  // other entries beside the executable: same syntax
    // Expected for an empty folder and for one whose marker was cleaned away; a marker left in
    // place, as beside notes.txt, does not set it.
    bool not_finished;
    std::vector<std::string> left;
  } cases[] = {
      {"no staging folder", "app", {}, {}, false, {}},
      {"names that do not match, a matching file and a matching link are ignored",
       "app",
       {{"corvane-previous-abc12", 10, {"update-in-progress"}},
        {"corvane-previous-abc1234", 10, {"update-in-progress"}}},
       {"corvane-previous-FILE00", "corvane-previous-LINK00@corvane-previous-abc12"},
       false,
       {"corvane-previous-FILE00", "corvane-previous-LINK00", "corvane-previous-abc12/",
        "corvane-previous-abc12/update-in-progress", "corvane-previous-abc1234/",
        "corvane-previous-abc1234/update-in-progress"}},
      {"one folder with only the previous version, even the running one, is not touched",
       "app",
       {{A, 10, {"app=running"}}},
       {},
       false,
       {std::string(A) + "/", std::string(A) + "/app"}},
      {"two previous versions: the newer stays, the older goes",
       "app",
       {{A, 10, {"app=v1"}}, {B, 20, {"app=v2"}}},
       {},
       false,
       {std::string(B) + "/", std::string(B) + "/app"}},
      {"equal times: the greater path counts as newer",
       "app",
       {{A, 10, {"app=v1"}}, {B, 10, {"app=v2"}}},
       {},
       false,
       {std::string(B) + "/", std::string(B) + "/app"}},
      {"the newest previous version equal to the running one goes, the next one stays",
       "app",
       {{A, 10, {"app=v1"}}, {B, 20, {"app=running"}}, {C, 5, {"app=v0"}}},
       {},
       false,
       {std::string(A) + "/", std::string(A) + "/app"}},
      {"an unfinished update: marker and staged build go with the folder",
       "app",
       {{A, 10, {"update-in-progress", "app.next"}}},
       {},
       true,
       {}},
      {"an empty folder goes and counts as unfinished", "app", {{A, 10, {}}}, {}, true, {}},
      {"a rolled-back update keeps its previous version only",
       "app.bin",
       {{A, 10, {"update-in-progress", "app.bin=v1", "update-error.log", ".tmpQwErT1", "app.next"}}},
       {},
       true,
       {std::string(A) + "/", std::string(A) + "/app.bin"}},
      {"an extra folder: only the stale marker goes",
       "app",
       {{A, 10, {"update-in-progress", "app=v1", "extra/"}}},
       {},
       true,
       {std::string(A) + "/", std::string(A) + "/app", std::string(A) + "/extra/"}},
      {"a file of another name without a previous version: untouched",
       "app",
       {{A, 10, {"update-in-progress", "notes.txt"}}},
       {},
       false,
       {std::string(A) + "/", std::string(A) + "/notes.txt", std::string(A) + "/update-in-progress"}},
      {"a link in place of the previous version is abnormal, and not a previous version",
       "app",
       {{A, 10, {"update-in-progress", "app@/etc/hostname"}}},
       {},
       false,
       {std::string(A) + "/", std::string(A) + "/app", std::string(A) + "/update-in-progress"}},
      {"a temporary name one letter short is abnormal",
       "app",
       {{A, 10, {"app=v1", ".tmpQwErT"}}},
       {},
       false,
       {std::string(A) + "/", std::string(A) + "/.tmpQwErT", std::string(A) + "/app"}},
      {"after a version was kept, older ones go even when they differ",
       "app",
       {{A, 30, {"app=v3", "update-in-progress"}}, {B, 20, {"app=v2"}}, {C, 10, {"app=v1", "update-error.log"}}},
       {},
       true,
       {std::string(A) + "/", std::string(A) + "/app"}},
  };
  for (const auto& c : cases) {
    TempDir t;
    // The content is what the comparison sees: a fixture entry app=running equals this executable,
    // app=v1 does not.
    std::string exe = t.write(c.exe, "running", 0755);
    make_tree(t, c.folders);
    for (const auto& e : c.plain) {
      if (auto at = e.find('@'); at != std::string::npos) {
        (void)!symlink(e.substr(at + 1).c_str(), (t / e.substr(0, at)).c_str());
      } else {
        t.write(e, "x");
      }
    }
    corv::testing::reset_log();
    CleanupResult r = clean_previous_updates_for(exe);
    // The streamed text is evaluated only when the check fails, so the error is not dereferenced
    // while it is empty.
    EXPECT_FALSE(r.error) << c.what << ": " << *r.error;
    EXPECT_EQ(r.not_finished, c.not_finished) << c.what;
    EXPECT_EQ(tree_of(t), c.left) << c.what;
  }
}

TEST(UpdateCleanup, AnotherProcessHoldingTheLockChangesNothing) {
  TempDir t;
  std::string exe = t.write("app", "running", 0755);
  make_tree(t, {{A, 10, {"update-in-progress", "app.next"}}, {B, 20, {"app=v1"}}});
  auto before = tree_of(t);

  // One pipe tells the parent that the lock is taken; the other keeps the child alive, and so the
  // lock held, until the cleanup has returned.
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened after the fork, so the lock belongs to an open file that the parent does not share;
    // the child's exit releases it.
    int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    char c = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  CleanupResult r = clean_previous_updates_for(exe);
  (void)!write(release[1], "x", 1);
  waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.not_finished);
  EXPECT_EQ(tree_of(t), before);
}

TEST(UpdateCleanup, AnUnreadablePreviousVersionStopsWithAnErrorAfterEarlierFolders) {
  TempDir t;
  std::string exe = t.write("app", "running", 0755);
  make_tree(t, {{A, 30, {"update-in-progress", "app.next"}}, {B, 20, {"app=v1"}}, {C, 10, {"update-in-progress"}}});
  // Root could read the file whatever its mode, so the cleanup below runs as an unprivileged user,
  // who is given the tree to be able to delete from it.
  chmod((t / B + "/app").c_str(), 0000);
  for (const char* p : {"", "/app", "/" "corvane-previous-AAAAAA", "/corvane-previous-AAAAAA/app.next",
                        "/corvane-previous-AAAAAA/update-in-progress", "/corvane-previous-BBBBBB",
                        "/corvane-previous-BBBBBB/app", "/corvane-previous-CCCCCC",
                        "/corvane-previous-CCCCCC/update-in-progress"})
    corv::testing::give_to_unprivileged(t.path() + p);
  auto out = corv::testing::run_unprivileged_output([&] {
    CleanupResult r = clean_previous_updates_for(exe);
    return std::string(r.not_finished ? "1" : "0") + "|" + r.error.value_or("-");
  });
  ASSERT_EQ(out.status, 0);
  // A at 30 is cleaned, reading B at 20 fails with EACCES, and C at 10 is not reached. The flag is
  // 0 although A held an unfinished update, so a result with an error does not report it.
  EXPECT_EQ(out.output, "0|Permission denied (os error 13)");
  // The newest folder was already handled; the rest stays as it was.
  EXPECT_EQ(tree_of(t), (std::vector<std::string>{std::string(B) + "/", std::string(B) + "/app",
                                                   std::string(C) + "/", std::string(C) + "/update-in-progress"}));
}

TEST(UpdateCleanup, ProblemsAreLoggedOnce) {
  // The running test binary has no staging folders beside it in a normal build tree.
  corv::testing::reset_log();
  EXPECT_FALSE(clean_previous_updates());
  EXPECT_TRUE(corv::testing::pending_log_lines().empty());

  // The root path has no parent folder in which staging folders could be looked for, so an error
  // is expected instead of an empty result.
  CleanupResult r = clean_previous_updates_for("/");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Missing executable folder.");
}
