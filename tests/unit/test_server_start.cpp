// The window-mode start against the real demo server, driven through its test behaviours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "data/log_testing.hpp"
#include "server/start.hpp"
#include "server/supervise.hpp"
#include "support/child_process.hpp"
#include "support/demo_server.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using namespace std::chrono_literals;
using corv::testing::demo_env;
using corv::testing::log_messages;
using corv::testing::demo_server_memory;
using corv::testing::finished_preparation;

namespace {

// The folder as the server reports it, with links resolved. A path that does not exist gives an
// empty string, and free accepts the null pointer of that case.
std::string canonical(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : "";
  free(r);
  return out;
}

// Every child this test process started has been reaped: no failed start leaves a server
// behind.
bool no_children_left() {
  errno = 0;
  // waitpid gives 0 for a child still running and a process id for one that ended unreaped, which
  // it then reaps itself. ECHILD is the answer when there is neither, so both kinds of leftover
  // make this false.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// rfind with position 0 looks at the start of the line and nowhere else, so a prefix in the middle
// of a message is not counted.
size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Gives each test an empty log and a fresh data folder. The helpers wrap the server executable as
// an already finished preparation, so that start_server has nothing to wait for there.
class ServerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corv::testing::reset_log();
    data = dir.mkdir("data");
  }

  // The behaviours travel to the demo server in its environment. Port 0 lets the kernel choose a
  // free port, so a start does not depend on what else is listening.
  Expected<ServerStart, std::string> start(const std::string& behaviours,
                                           std::vector<std::string> args = {"--port", "0"},
                                           StartLimits limits = {}) {
    return start_with(demo_env(data, behaviours), std::move(args), data, limits,
                      ServerPreparation(demo_server_memory()));
  }
  // env tells the server which folder to open, while folder is what start_server expects to be
  // announced. They are separate parameters so that a test can make them disagree.
  Expected<ServerStart, std::string> start_with(ServerEnv env, std::vector<std::string> args,
                                                std::string folder, StartLimits limits,
                                                ServerPreparation prep) {
    // The sender goes to the start and the receiver stays in the fixture, replaced at each call. A
    // test can thus see whether a crash was reported or the channel just closed.
    auto exits = channel<std::string>();
    exits_rx = std::move(exits.second);
    return start_server(std::move(exits.first), std::move(args), std::move(folder),
                        std::move(env), finished_preparation(std::move(prep)), limits);
  }

  corv::testing::TempDir dir;
  std::string data;
  ServerExitsReceiver exits_rx;
};

}  // namespace

TEST_F(ServerStartTest, AcceptsTheAnnouncementOfAFolderGivenThroughALink) {
  std::string link = dir / "link";
  ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
  auto started = start_with(demo_env(link), {"--port", "0"}, link, {},
                            ServerPreparation(demo_server_memory()));
  ASSERT_TRUE(started) << started.error();
  // The link was given, but the process records the folder it leads to. Both sides must be
  // resolved before they are compared, or a valid announcement would be refused.
  EXPECT_EQ(started->process.data_folder, canonical(data));
  EXPECT_EQ(started->args, (std::vector<std::string>{"--port", "0"}));
  EXPECT_EQ(started->env, demo_env(link));
  auto port = url_port(started->origin);
  ASSERT_TRUE(port);
  // The origin holds the port the server really got, not the 0 that was asked for.
  EXPECT_EQ(started->origin, "http://127.0.0.1:" + std::to_string(*port) + "/");
  // Proves that something answers on the announced port; which status it gives does not matter
  // here.
  EXPECT_NE(corv::test::http_request(*port, "GET", "/").status, 0);
  auto log = log_messages();
  EXPECT_EQ(count_prefix(log, "startup server spawned at "), 1u);
  EXPECT_EQ(count_prefix(log, "startup server ready at "), 1u);
  EXPECT_TRUE(stop_server(std::move(started->process)));
  // A stop on request closes the channel without a message, so it cannot be mistaken for a crash.
  EXPECT_EQ(exits_rx.recv_timeout(5s).status, RecvStatus::Disconnected);
}

TEST_F(ServerStartTest, EachFailureOfTheServerGivesItsMessageAndLeavesNoServerRunning) {
  struct Case {
    std::string behaviours;
    std::string message;   // the whole message, or its start when `contains` is set
    std::string contains;  // also required in the message
    StartLimits limits;
  };
  // Two shortened limits, one for the wait for an announcement and one for the wait after the
  // output closed. They keep the two cases that have to run into a limit fast.
  StartLimits quick;
  quick.ready = 1s;
  StartLimits bounded;
  bounded.closed_exit = 300ms;
  Case cases[] = {
      {"not-json", "The Corvane server announced itself unexpectedly:\nhello", "", {}},
      {"quiet-exit,exit-before-ready=3", "The Corvane server could not start (exit status: 3).", "", {}},
      {"stderr-lines=3,exit-before-ready=2",
       "The Corvane server could not start (exit status: 2).\n\ndemo stderr line 1\n"
       "demo stderr line 2\ndemo stderr line 3\ndemo: failing on purpose",
       "",
       {}},
      // Silence until the limit: killed, and its error output follows the sentence.
      {"silent", "The Corvane server did not start within 1 s.\n\n",
       "corvane-server: serving http://127.0.0.1:", quick},
      // Output closed but the server lives on: it is killed after a bounded wait.
      {"close-stdout", "The Corvane server could not start (signal: 9 (SIGKILL)).\n\n",
       "corvane-server: serving http://127.0.0.1:", bounded},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto started = start(c.behaviours, {"--port", "0"}, c.limits);
    ASSERT_FALSE(started) << c.behaviours;
    if (c.contains.empty()) {
      EXPECT_EQ(started.error(), c.message) << c.behaviours;
    } else {
      // The server's error output names the port it was given, which differs between runs. So the
      // fixed beginning is compared, and the rest is searched for a part that stays the same.
      EXPECT_EQ(started.error().substr(0, c.message.size()), c.message) << started.error();
      EXPECT_NE(started.error().find(c.contains), std::string::npos) << started.error();
    }
    // Well above the 1 s and 300 ms limits, so a slow machine passes while a wait without a bound
    // does not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.behaviours;
    // Checked after each case, so that a leftover server is blamed on the behaviour that caused
    // it.
    EXPECT_TRUE(no_children_left()) << c.behaviours;
  }
}

TEST_F(ServerStartTest, TheMessageKeepsTheLastFortyErrorLinesAndTheLogKeepsThemAll) {
  auto started = start("stderr-lines=100,stderr-invalid-utf8,exit-before-ready=1");
  ASSERT_FALSE(started);
  std::string expected = "The Corvane server could not start (exit status: 1).\n\n";
  // The server writes 100 numbered lines, one with bad bytes and a closing one, 102 in all. The
  // last forty are therefore numbers 63 to 100, which are 38 lines, and the two after them.
  for (int i = 63; i <= 100; ++i) expected += "demo stderr line " + std::to_string(i) + "\n";
  expected += "bad \xEF\xBF\xBD\xEF\xBF\xBD byte\ndemo: failing on purpose";
  EXPECT_EQ(started.error(), expected);
  auto log = log_messages();
  // The limit of forty holds for the message alone; the log still has each numbered line.
  EXPECT_EQ(count_prefix(log, "server: demo stderr line "), 100u);
  EXPECT_EQ(count_prefix(log, "server: bad \xEF\xBF\xBD\xEF\xBF\xBD byte"), 1u);
}

TEST_F(ServerStartTest, AnotherFolderAnnouncedIsRefused) {
  std::string other = dir.mkdir("other");
  // The environment names one existing folder and the caller expects another, so the announcement
  // is well formed and fails on the comparison. The server is already running by then and has to
  // be ended as well.
  auto started = start_with(demo_env(other), {"--port", "0"}, data, {},
                            ServerPreparation(demo_server_memory()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The server opened " + canonical(other) + " instead of " +
                                 canonical(data) + ". Reopen Corvane to try again.");
  EXPECT_TRUE(no_children_left());
}

TEST_F(ServerStartTest, ABusyPortInTheErrorOutputGivesThePortMessage) {
  int port = 0;
  // Takes a free port and keeps it, then hands the same number to the server, whose bind must fail
  // while held is open.
  int held = corv::test::listen_loopback(0, &port);
  ASSERT_GE(held, 0);
  auto started = start("", {"--port", std::to_string(port)});
  close(held);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "The Corvane server port is in use. Close the other server or start Corvane with "
            "--port 4900.");
}

TEST_F(ServerStartTest, CopyingLinesKeepExtendingTheWait) {
  StartLimits limits;
  // The copying lines span 4 times 700 ms, 2.8 s, which is more than this limit, while each gap is
  // below it. The start can succeed only if a copying line begins the wait anew.
  limits.ready = 2s;
  // Five copying lines 700 ms apart: the ready line comes 2.8 s after the first.
  auto started = start("copying=5,copying-interval-ms=700", {"--port", "0"}, limits);
  ASSERT_TRUE(started) << started.error();
  // Five copying lines arrive, but the log notes the copying once.
  EXPECT_EQ(count_prefix(log_messages(), "startup server copying the earlier data folder at "),
            1u);
  EXPECT_TRUE(stop_server(std::move(started->process)));

  // A pause longer than the limit between two lines still times out.
  auto late = start("copying=2,copying-interval-ms=3000", {"--port", "0"}, limits);
  // Here the gap is 3 s against a limit of 2 s, so the first copying line alone does not save the
  // start.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().rfind("The Corvane server did not start within 2 s.", 0), 0u)
      << late.error();
}

TEST_F(ServerStartTest, FailuresBeforeTheSpawn) {
  auto unprepared =
      start_with(demo_env(data), {"--port", "0"}, data, {},
                 ServerPreparation(unexpected(std::string("The Corvane server could not be unpacked."))));
  ASSERT_FALSE(unprepared);
  // The text of a failed preparation reaches the caller word for word, with nothing put before it.
  EXPECT_EQ(unprepared.error(), "The Corvane server could not be unpacked.");

  std::string missing = dir / "missing";
  auto no_folder = start_with(demo_env(missing), {"--port", "0"}, missing, {},
                              ServerPreparation(demo_server_memory()));
  ASSERT_FALSE(no_folder);
  // A missing folder is reported with the path as the caller gave it, since a path that does not
  // exist cannot be resolved.
  EXPECT_EQ(no_folder.error(), "Cannot open " + missing + ": No such file or directory (os error 2)");
}

TEST_F(ServerStartTest, AnInMemoryServerThatCannotRunIsNotRetried) {
  // The mode 0755 lets the file pass the permission check, so exec fails on its content, with
  // error 8 (ENOEXEC).
  std::string text = dir.write("not-a-program", "just text\n", 0755);
  auto started = start_with(demo_env(data), {"--port", "0"}, data, {},
                            ServerPreparation(ServerExecutable::memory(
                                ::open(text.c_str(), O_RDONLY | O_CLOEXEC))));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not run the Corvane server: Exec format error (os error 8)");
  // The log line that goes with a second attempt must be absent: a server held in memory has no
  // file that could be unpacked again.
  EXPECT_EQ(count_prefix(log_messages(), "could not run "), 0u);
}

TEST_F(ServerStartTest, ACopyOnDiskThatCannotRunIsUnpackedOnceMore) {
  // Not executable: the first spawn fails, the copy is unpacked again and runs.
  std::string copy = dir.write("corvane-server-test", "damaged\n", 0644);
  // Mode 0644 makes the first exec fail with error 13 (EACCES). The start succeeds only if the
  // file at this path is then replaced by a real server.
  auto started = start_with(demo_env(data), {"--port", "0"}, data, {},
                            ServerPreparation(ServerExecutable::file(copy)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(count_prefix(log_messages(), "could not run " + copy +
                                             ": Permission denied (os error 13); unpacking it again"),
            1u);
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // The file began as 0644, so 0700 shows that it was written anew, for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stop_server(std::move(started->process)));

  // When unpacking fails too, the message names the copy and the first error.
  std::string nowhere = dir / "gone/corvane-server-test";
  auto failed = start_with(demo_env(data), {"--port", "0"}, data, {},
                           ServerPreparation(ServerExecutable::file(nowhere)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not run " + nowhere + ": No such file or directory (os error 2)");
}

TEST(DefaultPortCheck, OnlyPlainPortOrHostArgumentsSkipIt) {
  int port = 0;
  int held = corv::test::listen_loopback(0, &port);
  ASSERT_GE(held, 0);
  using Args = std::vector<std::string>;
  // An argument counts when it is exactly --port or --host. "--port=5000" is not recognised, so
  // "--port 0" is added after it, just as after unrelated arguments.
  struct Case {
    Args args, expected;
  } cases[] = {
      {{}, {"--port", "0"}},
      {{"--port", "5000"}, {"--port", "5000"}},
      {{"--host", "127.0.0.2"}, {"--host", "127.0.0.2"}},
      {{"--port=5000"}, {"--port=5000", "--port", "0"}},
      {{"--open", "a.corv"}, {"--open", "a.corv", "--port", "0"}},
  };
  corv::testing::reset_log();
  // Each case is copied because check_default_port changes the arguments in place.
  for (auto c : cases) {
    check_default_port(c.args, static_cast<uint16_t>(port));
    EXPECT_EQ(c.args, c.expected);
  }
  // Three of the five cases get the added port, and each of those logs the line once; the two that
  // skip the check log nothing.
  EXPECT_EQ(count_prefix(log_messages(), "Port " + std::to_string(port) +
                                             " is busy. Using an available local port."),
            3u);
  close(held);
  // With the port free again the arguments stay empty, so the server is left to its default.
  Args free_args;
  check_default_port(free_args, static_cast<uint16_t>(port));
  EXPECT_TRUE(free_args.empty());
}

// ---------------------------------------------------------------------------------------
// The setup hook

namespace {

// What the hooks were called with. They write under the mutex, while the tests read without it
// once start_server_from_gui has returned, so the hooks must have run by then.
struct HookRecord {
  std::mutex mu;
  std::vector<std::string> failures;
  std::optional<DataFolder> folder;
  std::optional<FirstStartHandle> first;
  std::optional<ServerExitsReceiver> exits;
};

// The hooks hold rec by reference, so it has to outlive them.
GuiStartHooks record_hooks(HookRecord& rec) {
  GuiStartHooks hooks;
  hooks.start_fail_start_thread = [&rec](std::string m) {
    std::lock_guard lk(rec.mu);
    rec.failures.push_back(std::move(m));
  };
  // Starts no thread and keeps what the thread would have received. The test then joins the first
  // start and reads the exit channel itself.
  hooks.start_startup_thread = [&rec](DataFolder f, FirstStartHandle h, ServerExitsReceiver r) {
    std::lock_guard lk(rec.mu);
    rec.folder = std::move(f);
    rec.first = std::move(h);
    rec.exits = std::move(r);
    return true;
  };
  return hooks;
}

}  // namespace

TEST(StartServerFromGui, AFailedOrMissingLaunchGoesToTheFatalPath) {
  // The slot can fail in two ways: empty, which gives a general sentence, or filled with an error,
  // whose own text is shown.
  struct Case {
    std::optional<Expected<ResolvedLaunch, std::string>> slot;
    std::string message;
  } cases[] = {
      {std::nullopt, "Corvane could not start."},
      {Expected<ResolvedLaunch, std::string>(unexpected(std::string("--data needs a folder."))),
       "--data needs a folder."},
  };
  for (auto& c : cases) {
    LaunchSlot slot;
    slot.value = std::move(c.slot);
    HookRecord rec;
    start_server_from_gui(std::string("token"), slot,
                          finished_preparation(ServerPreparation(demo_server_memory())),
                          record_hooks(rec));
    EXPECT_EQ(rec.failures, std::vector<std::string>{c.message});
    EXPECT_FALSE(rec.first.has_value());
    // The slot is emptied on failure too, so the same launch cannot be used twice.
    EXPECT_FALSE(slot.value.has_value());
  }
}

TEST(StartServerFromGui, StartsTheServerWithTheSaveTokenLast) {
  corv::testing::TempDir dir;
  ResolvedLaunch launch;
  launch.data_folder.path = dir.mkdir("data");
  launch.data_folder.source = DataSource::Flag;
  launch.args = {"--port", "0"};
  LaunchSlot slot;
  slot.value = Expected<ResolvedLaunch, std::string>(launch);
  HookRecord rec;
  start_server_from_gui(std::string("0123abcd"), slot,
                        finished_preparation(ServerPreparation(demo_server_memory())),
                        record_hooks(rec));
  EXPECT_FALSE(slot.value.has_value());
  ASSERT_TRUE(rec.failures.empty());
  ASSERT_TRUE(rec.first && rec.folder && rec.exits);
  EXPECT_EQ(rec.folder->path, launch.data_folder.path);
  // Two results in one: the outer says whether the start delivered an answer at all, the inner
  // whether the server came up.
  auto joined = rec.first->join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error();
  ServerStart& s = **joined;
  ServerEnv expected = server_environment(launch.data_folder);
  // The comparison is ordered, so the token has to come after the folder pairs. The arguments must
  // come back without it.
  expected.emplace_back("CORV_SAVE_TOKEN", "0123abcd");
  EXPECT_EQ(s.env, expected);
  EXPECT_EQ(s.args, launch.args);
  EXPECT_TRUE(stop_server(std::move(s.process)));
  // The receiver handed to the start-up thread belongs to this generation.
  EXPECT_EQ(rec.exits->recv_timeout(5s).status, RecvStatus::Disconnected);
}
