/*
 * Checks how a dropped path becomes an id and a name, waits in a single slot, is taken back once
 * within thirty seconds, and is read from disk under limits of kind and size. Time points are
 * passed in, so the thirty-second rule is tested without waiting. Project files queue separately
 * but pass through the same slot when next_project_file hands them out, replacing an earlier drop.
 * The disk tests work in a temporary folder, and some pass an earlier lstat result to
 * detail::read_checked_file to imitate a path that changes between check and open. The last test
 * shares one SharedDrops among threads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_drop/drops.hpp"

using namespace corv;
using namespace corv::file_drop;
using namespace std::chrono_literals;

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class DropFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corv-drops-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700. OpenFailureGivesTheSystemText reads from it as
    // another user, who must be able to pass through the folder so that the file's own mode causes
    // the refusal.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A sparse file of the given size: cheap even at 100 MiB.
  std::string sized(const std::string& name, off_t size) {
    std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
  std::string with_text(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    return p;
  }

  std::string dir_;
};

}  // namespace

TEST(RegisterDrop, IdsNamesAndRefusals) {
  Drops d;
  auto t0 = Clock::now();
  EXPECT_EQ(register_drop(d, {"/home/u/a.stl"}, t0).dump(), R"({"id":1,"name":"a.stl"})");
  EXPECT_EQ(d.dropped, "/home/u/a.stl");

  // Two cases have the wrong number of paths. The others give one path that is not absolute or has
  // no usable file name: the root, an empty string, a relative path, and one ending in "..".
  struct Refusal {
    std::vector<std::string> paths;
    const char* error;
  } refusals[] = {
      {{}, kDropOneFile},
      {{"/a.stl", "/b.stl"}, kDropOneFile},
      {{"/"}, kDropLocalFile},
      {{""}, kDropLocalFile},
      {{"relative.stl"}, kDropLocalFile},
      {{"/home/.."}, kDropLocalFile},
  };
  for (const auto& r : refusals) {
    // The slot is filled again for each case, otherwise the check that a refusal empties it would
    // pass without proving anything.
    d.dropped = "/still/there.stl";
    json::Value out = register_drop(d, r.paths, t0);
    EXPECT_EQ(out, json::Value({{"error", r.error}}));
    EXPECT_FALSE(d.dropped.has_value());  // a refusal still ends the earlier drop
    // A refusal uses up no id, so the next accepted drop gets 2.
    EXPECT_EQ(d.last_id, 1u);
  }

  // The byte FF is not valid UTF-8 and could not go into JSON, so the name carries the replacement
  // character U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(register_drop(d, {"/x/b\xFF.obj"}, t0).dump(), "{\"id\":2,\"name\":\"b\xEF\xBF\xBD.obj\"}");

  // The id is an unsigned 32-bit counter that wraps: 4294967295 is followed by 0 and then 1. So 0
  // is a real id and cannot be used to mean "no drop".
  d.last_id = 4294967294u;
  EXPECT_EQ(register_drop(d, {"/c.stl"}, t0)["id"], 4294967295u);
  EXPECT_EQ(register_drop(d, {"/c.stl"}, t0)["id"], 0u);
  EXPECT_EQ(register_drop(d, {"/c.stl"}, t0)["id"], 1u);
}

TEST(TakeDropped, IdAndThirtySecondRule) {
  Drops d;
  auto t0 = Clock::now();
  // nothing registered yet: id 0 is the latest but the slot is empty
  EXPECT_EQ(take_dropped(d, 0, t0).error(), kDropAgain);

  // The limit is exclusive: 29999 ms after the drop is still readable, exactly 30000 ms is not.
  struct Case {
    Clock::duration after;
    bool readable;
  } cases[] = {{0ms, true}, {29900ms, true}, {29999ms, true}, {30000ms, false}, {45s, false}};
  for (const auto& c : cases) {
    register_drop(d, {"/a.stl"}, t0);
    auto r = take_dropped(d, d.last_id, t0 + c.after);
    EXPECT_EQ(r.has_value(), c.readable) << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count();
    if (r) {
      EXPECT_EQ(*r, "/a.stl");
    }
    EXPECT_FALSE(d.dropped.has_value());  // a matching id empties the slot either way
    // Asked at t0, well within the time limit, so only the emptied slot can be the reason for this
    // refusal.
    EXPECT_EQ(take_dropped(d, d.last_id, t0).error(), kDropAgain);  // second read
  }

  // An outdated id leaves the newest drop readable.
  register_drop(d, {"/old.stl"}, t0);
  uint32_t old_id = d.last_id;
  register_drop(d, {"/new.stl"}, t0);
  EXPECT_EQ(take_dropped(d, old_id, t0).error(), kDropAgain);
  EXPECT_EQ(d.dropped, "/new.stl");
  EXPECT_EQ(*take_dropped(d, d.last_id, t0), "/new.stl");
}

// Ids are given when an entry is taken from the queue, not when it is pushed.
TEST(ProjectQueue, OldestFirstEachWithTheNextId) {
  SharedDrops s;
  EXPECT_TRUE(next_project_file(s).is_null());
  push_pending(s, "/p/one.corv");
  push_pending(s, "/p/two.corv");
  auto t0 = Clock::now();
  EXPECT_EQ(next_project_file(s, t0).dump(), R"({"id":1,"name":"one.corv"})");
  EXPECT_EQ(next_project_file(s, t0).dump(), R"({"id":2,"name":"two.corv"})");
  EXPECT_EQ(s.drops.dropped, "/p/two.corv");  // the later one replaced the earlier
  EXPECT_TRUE(next_project_file(s, t0).is_null());
  EXPECT_EQ(s.drops.dropped, "/p/two.corv");  // an empty queue touches nothing
  // The time limit runs from the moment the entry was handed out, so 29 seconds later it can still
  // be taken.
  EXPECT_EQ(*take_dropped(s.drops, 2, t0 + 29s), "/p/two.corv");
}

TEST(DropEvent, Payloads) {
  SharedDrops s;
  auto t0 = Clock::now();
  using P = DragEvent::Phase;
  // Enter carries paths here, but only a position may come out and the slot stays empty: a file
  // counts as dropped only in the Drop phase.
  EXPECT_EQ(drop_event_payload(s, {P::Enter, {"/ignored.stl"}, 1.5, 2}, t0).dump(),
            R"({"phase":"enter","x":1.5,"y":2.0})");
  EXPECT_FALSE(s.drops.dropped.has_value());
  // JSON has no form for NaN or infinity, so such a coordinate is sent as null and the other one
  // is kept.
  EXPECT_EQ(drop_event_payload(s, {P::Over, {}, 3, std::nan("")}, t0).dump(), R"({"phase":"over","x":3.0,"y":null})");
  EXPECT_EQ(drop_event_payload(s, {P::Leave, {}, 0, 0}, t0).dump(), R"("leave")");
  EXPECT_EQ(drop_event_payload(s, {P::Drop, {"/m/a.stl"}, 10, 20}, t0).dump(),
            R"({"id":1,"name":"a.stl","x":10.0,"y":20.0})");
  // A refused drop still reports its position next to the error, and it clears the accepted drop
  // with id 1 from the slot.
  EXPECT_EQ(drop_event_payload(s, {P::Drop, {"/a.stl", "/b.stl"}, 1, HUGE_VAL}, t0).dump(),
            R"({"error":"Drop one file at a time.","x":1.0,"y":null})");
  EXPECT_FALSE(s.drops.dropped.has_value());
}

TEST(SizeLimits, Messages) {
  EXPECT_EQ(describe_size_limit(kMeshLimit), "Choose a file up to 16 MiB.");
  EXPECT_EQ(describe_size_limit(kSketchLimit), "Choose a file up to 256 KiB.");
  EXPECT_EQ(describe_size_limit(1048576), "Choose a file up to 1 MiB.");
  // One byte short of 1 MiB is 1023.99 KiB and is rounded down, so the message never promises more
  // than the limit allows.
  EXPECT_EQ(describe_size_limit(1048575), "Choose a file up to 1023 KiB.");
}

TEST_F(DropFiles, LimitsByKindAtTheLimitAndOneByteOver) {
  // Without the catalog flag the extension picks the limit, whatever its case. With the flag one
  // limit covers any name, so "i.stl" gets 32 MiB instead of 16 and a name with no extension is
  // accepted.
  struct Case {
    std::string name;
    bool catalog;
    uint64_t limit;
    std::string over;
  } cases[] = {
      {"a.stl", false, kMeshLimit, "Choose a file up to 16 MiB."},
      {"MODEL.STL", false, kMeshLimit, "Choose a file up to 16 MiB."},
      {"b.obj", false, kMeshLimit, "Choose a file up to 16 MiB."},
      {"c.step", false, kSolidLimit, "Choose a file up to 8 MiB."},
      {"d.StP", false, kSolidLimit, "Choose a file up to 8 MiB."},
      {"e.svg", false, kSketchLimit, "Choose a file up to 256 KiB."},
      {"f.dxf", false, kSketchLimit, "Choose a file up to 256 KiB."},
      {"g.corv", false, kProjectLimit, "Choose a file up to 100 MiB."},
      {"h.3mf", true, kCatalogLimit, "Choose a file up to 32 MiB."},
      {"noextension", true, kCatalogLimit, "Choose a file up to 32 MiB."},
      {"i.stl", true, kCatalogLimit, "Choose a file up to 32 MiB."},
  };
  for (const auto& c : cases) {
    // The prefix goes in front of the name so that the extension, which decides the limit, is
    // unchanged.
    std::string at = sized("at-" + c.name, off_t(c.limit));
    auto ok = read_dropped_bytes(at, c.catalog);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error();
    EXPECT_EQ(ok->size(), c.limit) << c.name;
    std::string over = sized("over-" + c.name, off_t(c.limit + 1));
    auto big = read_dropped_bytes(over, c.catalog);
    ASSERT_FALSE(big) << c.name;
    EXPECT_EQ(big.error(), c.over) << c.name;
    ::unlink(at.c_str());
    ::unlink(over.c_str());
  }
}

TEST_F(DropFiles, KindAndEntryRefusals) {
  std::string regular = with_text("real.stl", "solid x\n");
  EXPECT_EQ(text_of(*read_dropped_bytes(regular, false)), "solid x\n");
  // An empty file is a valid read with no bytes, not an error.
  EXPECT_TRUE(read_dropped_bytes(with_text("empty.svg", ""), false)->empty());

  // The link points to a file that was just read successfully, so it is refused for being a link
  // and not for its content.
  ASSERT_EQ(symlink(regular.c_str(), (dir_ + "/link.stl").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.stl").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder.stl").c_str(), 0755), 0);
  // These files exist and are regular, so only their names can cause a refusal. ".corv" counts as
  // a name without an extension, "a." has an empty one, and "a.st\xFFl" has one that is not valid
  // UTF-8.
  with_text("model.3mf", "x");
  with_text(".corv", "x");
  with_text("a.", "x");
  with_text("a.st\xFFl", "x");

  struct Case {
    std::string name;
    bool catalog;
    std::string error;
  } cases[] = {
      {"link.stl", false, kDropRegularFile},
      {"link.stl", true, kDropRegularFile},
      {"fifo.stl", false, kDropRegularFile},
      {"folder.stl", false, kDropRegularFile},
      {"missing.stl", false, "No such file or directory (os error 2)"},
      {"model.3mf", false, kDropSupportedKind},
      {".corv", false, kDropSupportedKind},
      {"a.", false, kDropSupportedKind},
      {"a.st\xFFl", false, kDropSupportedKind},
      {"missing.3mf", false, kDropSupportedKind},  // the kind is checked before the file
  };
  for (const auto& c : cases) {
    auto r = read_dropped_bytes(dir_ + "/" + c.name, c.catalog);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The same file that was refused above is accepted with the catalog flag, which skips the check
  // of the kind.
  EXPECT_EQ(text_of(*read_dropped_bytes(dir_ + "/model.3mf", true)), "x");
}

// The path is checked with lstat and then swapped before it is opened.
TEST_F(DropFiles, SwappedAfterTheCheckIsRefused) {
  std::string target = with_text("target.stl", "target");
  std::string p = with_text("swap.stl", "original");
  // Holds the identity of the original file and is passed unchanged to each call below, while the
  // path is made to point to something else.
  struct stat checked {};
  ASSERT_EQ(lstat(p.c_str(), &checked), 0);

  // Unchanged: read through.
  EXPECT_EQ(text_of(*detail::read_checked_file(p, checked, kMeshLimit)), "original");

  // A symbolic link is not followed.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
  auto link = detail::read_checked_file(p, checked, kMeshLimit);
  ASSERT_FALSE(link);
  // This is the system's own text for ELOOP, so the open itself refuses the link, even though the
  // earlier check had seen a regular file.
  EXPECT_EQ(link.error(), "Too many levels of symbolic links (os error 40)");

  // A FIFO neither blocks nor is read.
  ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
  auto fifo = detail::read_checked_file(p, checked, kMeshLimit);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), kDropRegularFile);

  // Another regular file is not the one that was checked.
  ASSERT_EQ(unlink(p.c_str()), 0);
  // target.stl existed beside the original, so its inode number is surely different. A file
  // created after the unlink could be given the freed number and pass for the original.
  ASSERT_EQ(rename(target.c_str(), p.c_str()), 0);
  auto other = detail::read_checked_file(p, checked, kMeshLimit);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kDropRegularFile);
}

TEST_F(DropFiles, GrowthPastTheLimitIsRefused) {
  std::string p = sized("grow.svg", 10);
  struct stat checked {};
  ASSERT_EQ(lstat(p.c_str(), &checked), 0);
  // Growing in place keeps the same inode, so the identity check passes. The limit must therefore
  // be applied to what is there at the time of reading and not to the 10 bytes seen by lstat.
  ASSERT_EQ(truncate(p.c_str(), off_t(kSketchLimit + 1)), 0);  // grew after the check
  auto r = detail::read_checked_file(p, checked, kSketchLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Choose a file up to 256 KiB.");
  ASSERT_EQ(truncate(p.c_str(), off_t(kSketchLimit)), 0);
  // The size still differs from the checked one, yet the file is read: growth is refused only when
  // it goes past the limit.
  EXPECT_EQ(detail::read_checked_file(p, checked, kSketchLimit)->size(), kSketchLimit);
}

// Root may open anything, so the open failure is tested as an unprivileged user.
TEST_F(DropFiles, OpenFailureGivesTheSystemText) {
  std::string p = with_text("locked.stl", "secret");
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  if (geteuid() != 0) {  // already unprivileged: a mode-0 file is unreadable to its owner too
    auto r = read_dropped_bytes(p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    return;
  }
  // A failed expectation in the forked child would not reach this process, so the child sends its
  // result through a pipe and the parent does the checking.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The groups have to go first, because after setuid the process no longer has the right to
    // change them. Status 3 makes a failure here show up as a bad exit and not as a wrong message.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto r = read_dropped_bytes(p, false);
    // The prefix keeps a successful read from being mistaken for an error text.
    std::string out = r ? "bytes:" + text_of(*r) : r.error();
    (void)!::write(fds[1], out.data(), out.size());
    // _exit ends the child on the spot. Returning would run TearDown here as well and delete the
    // folder that the parent still uses.
    _exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the loop below sees the end of the data once the
  // child exits.
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "Permission denied (os error 13)");
}

TEST(ProjectQueue, ConcurrentPushesAllArriveOnceAndOneReadTakesADrop) {
  SharedDrops s;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Thread and index make each name unique, for example "2-17.corv", so a repeated name can
      // only mean that an entry was handed out twice.
      for (int i = 0; i < 500; ++i) push_pending(s, "/p/" + std::to_string(t) + "-" + std::to_string(i) + ".corv");
    });
  // A lost entry fails the test at the limit instead of waiting for ever.
  std::multiset<std::string> names;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (names.size() < 2000 && std::chrono::steady_clock::now() < deadline) {
    json::Value next = next_project_file(s);
    // Null means only that the queue is empty for the moment, as the writers may still be pushing,
    // so the loop asks again.
    if (!next.is_null()) names.insert(next["name"].get<std::string>());
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(names.size(), 2000u);
  // The multiset keeps repeats and the set drops them, so equal sizes mean that no name came
  // twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "an entry came twice";
  EXPECT_TRUE(next_project_file(s).is_null());
  // Each entry handed out uses exactly one id, and the empty reads in between use none.
  EXPECT_EQ(s.drops.last_id, 2000u);

  // Readers racing for the last one, as read_dropped_file takes it under the lock: one wins.
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      // take_dropped is given the Drops alone and not the mutex beside it, so the caller must hold
      // the lock.
      std::lock_guard lk(s.mutex);
      auto got = take_dropped(s.drops, 2000, Clock::now());
      if (got) {
        ++taken;
      } else if (got.error() == kDropAgain) {
        ++refused;
      }
    });
  for (auto& th : readers) th.join();
  EXPECT_EQ(taken.load(), 1);
  // The first reader empties the slot, and the other seven have the right id but find nothing
  // there.
  EXPECT_EQ(refused.load(), 7);
}
