/*
 * Tests the desktop log from its in-memory start to the rotated file. log_line holds lines in
 * memory until start_logging has settled the data folder and opened logs/desktop.log there; from
 * then on lines go straight to the file, and a line that would push it past 1 MiB first moves the
 * file to desktop.1.log. The log is state of the whole process, so the Log fixture resets it
 * around each test, and the tests that need a fresh process or an unprivileged user run their part
 * in a child.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "data/log.hpp"
#include "data/log_testing.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;
namespace ct = corv::testing;
using ct::exists;

namespace {

constexpr uint64_t kMiB = 1048576;

// The message part of a log line.
std::string message_of(const std::string& line) {
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// A missing file counts as 0, like an empty one, so absence is checked with exists() instead.
uint64_t file_size(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}


// Bytes a line with a message of length n takes.
uint64_t line_length(size_t n) {
  // The parts are the timestamp of 24, a space, the process id with two brackets, a space, the
  // message and the line break. With a four-digit process id an empty message takes 24 + 1 + 4 + 2
  // + 1 + 0 + 1 = 33 bytes.
  return 24 + 1 + std::to_string(getpid()).size() + 2 + 1 + n + 1;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override { ct::reset_log(); }
  void TearDown() override { ct::reset_log(); }

  // Opens the log in dir (given with --data).
  Expected<ResolvedLaunch, std::string> open_in(const std::string& dir) {
    auto [tx, rx] = channel<std::string>();
    auto r = start_logging(std::move(tx), LaunchOptions{dir, {}});
    // Read without waiting once start_logging has returned, so sent stays empty if nothing was
    // sent by then.
    sent = rx.try_recv().value;
    return r;
  }
  // What start_logging sent: after a successful start, the cache/server folder inside the data
  // folder.
  std::optional<std::string> sent;
};

}  // namespace

TEST_F(Log, LineFormat) {
  log_line("plain");
  log_line("bad \xff byte");
  auto lines = ct::pending_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[)" + std::to_string(getpid()) +
                  R"(\] plain\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(message_of(lines[1]), "bad \xEF\xBF\xBD byte\n");
}

TEST_F(Log, Timestamps) {
  // A time before 1970 is shown as the epoch itself, and nanoseconds are cut, not rounded:
  // 999999999 gives .999 and 1999999 gives .001.
  struct Case {
    timespec ts;
    const char* want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000Z"},
      {{-86400, 5}, "1970-01-01T00:00:00.000Z"},
      {{951782400, 999999999}, "2000-02-29T00:00:00.999Z"},
      {{1798761599, 1999999}, "2026-12-31T23:59:59.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ct::format_log_timestamp(c.ts), c.want);
}

TEST_F(Log, HeldLinesAreWrittenInOrderWhenTheFileOpens) {
  ct::TempDir t;
  // Only the first 256 held lines are kept, so numbers 256 to 299 are lost; with the version line
  // the file has 257.
  for (int i = 0; i < 300; ++i) log_line("held " + std::to_string(i));
  ASSERT_TRUE(open_in(t.path()));
  EXPECT_TRUE(ct::log_is_open());
  EXPECT_EQ(sent, t.path() + "/cache/server");
  auto lines = ct::split_on(ct::read_file(t / "logs/desktop.log"));
  ASSERT_EQ(lines.size(), 257u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(message_of(lines[i]), "held " + std::to_string(i));
  EXPECT_EQ(message_of(lines[256]), "Corvane desktop 0.1.0 with data in " + t.path() + " (flag)");
  log_line("after");
  EXPECT_TRUE(ct::pending_log_lines().empty());
  EXPECT_EQ(message_of(ct::split_on(ct::read_file(t / "logs/desktop.log")).back()), "after");
}

TEST_F(Log, DescriptorIsCloseOnExec) {
  ct::TempDir t;
  ASSERT_TRUE(open_in(t.path()));
  std::string want = t / "logs/desktop.log";
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[4096];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(p.c_str(), link, sizeof link);
    // readlink does not end its result with a null byte, so the length comes from n. Entries that
    // are not links give -1 and are skipped.
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == want) found = atoi(e->d_name);
  }
  closedir(d);
  ASSERT_GE(found, 0);
  EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
}

// A full file moves aside before the log opens; one byte short of the limit it is opened for
// appending, and then its first line (longer than one byte) passes the limit and moves it.
TEST_F(Log, RotationAtStart) {
  struct Case {
    uint64_t size;
    bool moves;
  } cases[] = {{100, false}, {kMiB - 1, true}, {kMiB, true}, {kMiB + 4000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // SetUp runs once for the whole test, so each further case has to reset the log itself.
    ct::reset_log();
    ct::TempDir t;
    t.mkdir("logs");
    t.write("logs/desktop.1.log", "older\n");
    std::string old(c.size - 1, 'o');
    // The line break at the end keeps the first new line from joining the old text.
    old += "\n";
    t.write("logs/desktop.log", old);
    ASSERT_TRUE(open_in(t.path()));
    std::string version_line = "Corvane desktop 0.1.0 with data in " + t.path() + " (flag)";
    auto current = ct::read_file(t / "logs/desktop.log");
    if (c.moves) {
      // Compared through EXPECT_TRUE, so a failure does not print a megabyte of text.
      EXPECT_TRUE(ct::read_file(t / "logs/desktop.1.log") == old);
      ASSERT_EQ(ct::split_on(current).size(), 1u);
      EXPECT_EQ(message_of(ct::split_on(current)[0]), version_line);
    } else {
      EXPECT_EQ(ct::read_file(t / "logs/desktop.1.log"), "older\n");
      ASSERT_GT(current.size(), c.size);
      EXPECT_TRUE(current.substr(0, c.size) == old);
      EXPECT_EQ(message_of(ct::split_on(current.substr(c.size))[0]), version_line);
    }
  }
}

TEST_F(Log, RotationDuringTheRun) {
  ct::TempDir t;
  ASSERT_TRUE(open_in(t.path()));
  std::string log = t / "logs/desktop.log";
  // A line that makes the file exactly 1 MiB stays in it.
  uint64_t now = file_size(log);
  // The message fills what is left after the present size and the line's fixed part. With 100
  // bytes in the file and 33 for the fixed part it is 1048576 - 100 - 33 = 1048443 characters
  // long.
  log_line(std::string(kMiB - now - line_length(0), 'x'));
  EXPECT_EQ(file_size(log), kMiB);
  EXPECT_FALSE(exists(t / "logs/desktop.1.log"));
  // The next one passes the limit: it starts the new file.
  log_line("first of the new file");
  EXPECT_EQ(file_size(t / "logs/desktop.1.log"), kMiB);
  auto lines = ct::split_on(ct::read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "first of the new file");
}

// A stale desktop.1.log that cannot be replaced never costs the run its log.
TEST_F(Log, FailedRenameKeepsAppending) {
  ct::TempDir t;
  // A file cannot be renamed onto a folder, and the entry inside also keeps the folder from being
  // removed with rmdir.
  t.mkdir("logs/desktop.1.log");
  t.write("logs/desktop.1.log/keep", "x");
  std::string log = t.write("logs/desktop.log", std::string(kMiB, 'o'));
  log_line("held");
  ASSERT_TRUE(open_in(t.path()));
  EXPECT_TRUE(ct::log_is_open());
  log_line("later");
  log_line("and later");
  auto text = ct::read_file(log);
  ASSERT_GT(text.size(), kMiB);
  // The old text has no line break, so the new lines are cut out by size: the held one, the
  // version line at index 1, and the two later ones.
  auto lines = ct::split_on(text.substr(kMiB));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(message_of(lines[0]), "held");
  EXPECT_EQ(message_of(lines[2]), "later");
  EXPECT_EQ(message_of(lines[3]), "and later");
}

TEST_F(Log, NoLogsFolderMeansNoFile) {
  ct::TempDir t;
  // With a regular file in the place of the logs folder, neither the folder nor the log inside it
  // can be created.
  t.write("logs", "a file\n");
  log_line("held");
  auto r = open_in(t.path());
  ASSERT_TRUE(r);  // the resolution's result is returned unchanged
  EXPECT_FALSE(ct::log_is_open());
  EXPECT_EQ(ct::read_file(t / "logs"), "a file\n");
  // the held line is gone; later lines are held again
  auto pending = ct::pending_log_lines();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(message_of(pending[0]), "Corvane desktop 0.1.0 with data in " + t.path() + " (flag)\n");
}

TEST_F(Log, FailedResolutionOpensNothing) {
  log_line("held");
  auto [tx, rx] = channel<std::string>();
  auto r = start_logging(std::move(tx), Expected<LaunchOptions, std::string>(
                                            unexpected(std::string("--data needs a folder."))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--data needs a folder.");
  // The sender was destroyed without sending, so a receiver learns that no folder will come
  // instead of waiting on.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(ct::pending_log_lines().size(), 1u);
}

TEST_F(Log, ConcurrentWritersNeverInterleave) {
  ct::TempDir t;
  ASSERT_TRUE(open_in(t.path()));
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([w] {
      for (int i = 0; i < kLines; ++i)
        log_line("writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                 std::string(100, static_cast<char>('a' + w)));
    });
  for (auto& th : threads) th.join();
  auto lines = ct::split_on(ct::read_file(t / "logs/desktop.log"));
  // The version line plus 8 * 300 gives 2401. Fewer would mean lost lines, or lines run together.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] writer (\d) line (\d+) ([a-h])+$)");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    int w = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[w]++);  // each writer's lines in its order
    // The pattern accepts a mix of letters; this comparison ties all 100 to the writer's number,
    // which two mixed lines would break.
    EXPECT_EQ(lines[i].substr(lines[i].size() - 100), std::string(100, static_cast<char>('a' + w)));
  }
}

TEST_F(Log, MilestonesOncePerLabelAndSummary) {
  // The result is true only the first time a label is seen. A repeat writes nothing, so three step
  // lines and the summary remain.
  EXPECT_TRUE(log_startup_step("main"));
  EXPECT_TRUE(log_startup_step("server ready"));
  EXPECT_FALSE(log_startup_step("server ready"));
  EXPECT_TRUE(log_startup_step("server copying the earlier data folder"));
  EXPECT_FALSE(log_startup_step("main"));
  {
    // format_startup_summary takes the lock as an argument; the block gives it up before the
    // pending lines are read.
    auto held = lock_log();
    format_startup_summary(held);
  }
  auto lines = ct::pending_log_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::regex step(R"(^startup (.+) at (\d+) ms\n$)");
  std::vector<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < 3; ++i) {
    std::smatch m;
    std::string msg = message_of(lines[i]);
    ASSERT_TRUE(std::regex_match(msg, m, step)) << msg;
    seen.emplace_back(m[1], m[2]);
  }
  EXPECT_EQ(seen[0].first, "main");
  EXPECT_EQ(seen[1].first, "server ready");
  EXPECT_EQ(seen[2].first, "server copying the earlier data folder");
  // Spaces inside a label become hyphens, so each name=value pair stays one word.
  EXPECT_EQ(message_of(lines[3]), "startup summary main=" + seen[0].second + " server-ready=" +
                                      seen[1].second + " server-copying-the-earlier-data-folder=" +
                                      seen[2].second + "\n");
}

TEST_F(Log, ProcessStartTicks) {
  // In a process's stat file under /proc the start time is field 22. The state and 18 numbers here
  // are fields 3 to 21, so the next one is the value. Counting starts after the last closing
  // parenthesis, since a program name may contain parentheses and spaces, as in the second case.
  std::string tail20 = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"42 (corvane) " + tail20 + "98765 19 20\n", 98765},
      {"42 (a) (b c) d) " + tail20 + "777 1\n", 777},
      {"42 (x) " + tail20 + "+31", 31},
      {"42 (x) " + tail20 + "3a1", std::nullopt},
      {"42 (x) " + tail20 + "-3", std::nullopt},
      {"42 (x) S 1 2 3", std::nullopt},
      {"no parenthesis", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ct::parse_process_start_ticks(c.text), c.want) << c.text;
}

// Milestones count from the process start, not from the call.
TEST_F(Log, MillisecondsCountFromTheProcessStart) {
  // a fresh process (the forked child), already 400 ms old when the clock is recorded
  auto child = ct::run_child_output(
      [] {
        ct::reset_log();
        usleep(400000);
        process_start_instant();
        return std::to_string(startup_elapsed_ms());
      },
      false);
  ASSERT_EQ(child.status, 0);
  uint64_t ms = std::stoull(child.output);
  // Counted from the call, the result would be near 0. The bound lies below 400 because the kernel
  // reports the start in whole clock ticks.
  EXPECT_GE(ms, 350u);
  EXPECT_LT(ms, 60000u);
}

// The home folder is used because the folder next to the program cannot be created: the log
// names the folder and its source, then the notice on a line of its own.
TEST_F(Log, NoticeFollowsTheDataFolderLine) {
  ct::TempDir t;
  // Root ignores these permission bits, so the start runs as an unprivileged user, who is given
  // just the home folder.
  t.mkdir("app", 0555);
  t.mkdir("home");
  ct::give_to_unprivileged(t / "home");
  auto child = ct::run_unprivileged_output([&] {
    DataFolderInputs in;
    in.executable = t / "app/corvane";
    in.home_env = t / "home";
    auto [tx, rx] = channel<std::string>();
    auto r = ct::start_logging_with(std::move(tx), LaunchOptions{}, in);
    if (!r) return "error: " + r.error();
    std::string out;
    // The child hands back a single string, so the messages are joined with a bar and compared in
    // one go.
    for (const auto& line : ct::split_on(ct::read_file(t / "home/.corvane/logs/desktop.log")))
      out += message_of(line) + "|";
    return out;
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "Corvane desktop 0.1.0 with data in " + t.path() +
                              "/home/.corvane (home)|Corvane could not create its data folder " +
                              t.path() + "/app/data (Permission denied (os error 13)), so it keeps "
                              "its data in " + t.path() + "/home/.corvane.|");
}
