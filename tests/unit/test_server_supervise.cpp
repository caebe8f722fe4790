// Supervision and the orderly stop against the real demo server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "server/supervise.hpp"
#include "support/child_process.hpp"
#include "support/demo_server.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using namespace std::chrono_literals;
using corv::testing::demo_env;
using corv::testing::demo_server_memory;
using corv::testing::finished_preparation;

namespace {

// The window side of supervision, recording what it was asked to do.
class FakeShell : public SupervisorShell {
 public:
  // Taken by the callbacks that change the records, because some tests run the monitor on a thread
  // of its own while the test thread polls. The tests read the plain fields directly only once the
  // replay has been seen or the monitor has returned.
  std::mutex mu;
  // With instance_held this tracks one token with three places. It starts in the queue,
  // take_running_instance moves it to held, and replay_pending_launches puts it back. After
  // drop_running_instance both flags are false, which is how the tests recognise that the instance
  // was given up.
  bool instance_in_queue = true;
  bool instance_held = false;
  bool window = true;
  int replays = 0;
  std::vector<std::string> dialogs;
  std::vector<int> exits;
  std::vector<std::string> failures;
  // Answers the n-th crash dialog (0-based); default: "Restart server" by label.
  std::function<DialogChoice(size_t n, const std::string& text)> answer = [](size_t,
                                                                             const std::string&) {
    return DialogChoice{false, "Restart server"};
  };

  int replay_count() {
    std::lock_guard lk(mu);
    return replays;
  }
  // Puts the records back between the rounds of a looped test. answer is left as it was, so each
  // round has to set its own.
  void reset() {
    std::lock_guard lk(mu);
    instance_in_queue = true;
    instance_held = false;
    window = true;
    replays = 0;
    dialogs.clear();
    exits.clear();
    failures.clear();
  }

  bool take_running_instance() override {
    std::lock_guard lk(mu);
    // A second take without a replay in between returns false, as does one where a test cleared
    // the flag beforehand.
    if (!instance_in_queue) return false;
    instance_in_queue = false;
    instance_held = true;
    return true;
  }
  void drop_running_instance() override {
    std::lock_guard lk(mu);
    instance_held = false;
  }
  void replay_pending_launches() override {
    std::lock_guard lk(mu);
    ++replays;
    // Copies the held flag instead of setting true: a replay with nothing held leaves the queue
    // empty, so a test that expects instance_in_queue also proves that the take came first.
    instance_in_queue = instance_held;
    instance_held = false;
  }
  bool main_window_exists() override { return window; }
  DialogChoice show_crash_dialog(const std::string& text) override {
    size_t n;
    {
      // The lock covers only the recording. answer runs without it, since an answer may take long
      // or reach back into the shell, and locking a std::mutex twice on one thread would deadlock.
      std::lock_guard lk(mu);
      n = dialogs.size();
      dialogs.push_back(text);
    }
    return answer(n, text);
  }
  void request_exit(int status) override {
    std::lock_guard lk(mu);
    exits.push_back(status);
  }
  void fail_start(const std::string& message) override {
    std::lock_guard lk(mu);
    failures.push_back(message);
  }
};

constexpr const char* kCrashText =
    "The Corvane server stopped unexpectedly. Restart it to continue editing.\n\n";

class SupervisionTest : public ::testing::Test {
 public:
  void SetUp() override { data = dir.mkdir("data"); }

  // A first generation with its own server_exits, put into the slot.
  std::string start(const std::string& behaviours, ServerExits* keep_sender = nullptr,
                    std::optional<ServerExecutable> exe = std::nullopt) {
    auto exits = channel<std::string>();
    // The copy lets a test send an exit text itself. While that copy lives it also keeps the
    // channel connected, so the test has to reset it.
    if (keep_sender) *keep_sender = exits.first;
    // Port 0 lets the system choose a free port, so the real one is known only from the returned
    // origin.
    auto s = start_server(std::move(exits.first), {"--port", "0"}, data,
                          demo_env(data, behaviours),
                          finished_preparation(ServerPreparation(exe ? *exe : demo_server_memory())));
    // The ASSERT macros work only in functions returning void. The failure is recorded here, and
    // the empty string tells the caller to stop with its own ASSERT.
    EXPECT_TRUE(s) << s.error();
    if (!s) return "";
    exits_rx = std::move(exits.second);
    // A false result means that the slot kept the process, which later calls of slot.take() depend
    // on.
    EXPECT_FALSE(slot.put(std::move(s->process)));
    return s->origin;
  }
  void monitor(const std::string& origin, const std::string& restart_behaviours,
               std::vector<std::string> args = {"--port", "0"}) {
    // The receiver is moved away, so each monitor call needs a start before it. restart_behaviours
    // reach only the restarted server; the first one already runs with those given to start.
    monitor_server(shell, slot, origin, std::move(args), demo_env(data, restart_behaviours),
                   std::move(exits_rx));
  }
  // Stops whatever the slot holds, as the exit path does.
  bool stop_slot() {
    auto p = slot.take();
    // False has two meanings here: the slot was empty, or the server did not exit cleanly.
    return p && stop_server(std::move(*p));
  }

  // Declared before the slot and therefore destroyed after it, so the folder object outlives a
  // server the slot still holds.
  corv::testing::TempDir dir;
  std::string data;
  ServerSlot slot;
  FakeShell shell;
  ServerExitsReceiver exits_rx;
};

// The processes this test process forked that still exist (zombies included).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  // Linux lists children per thread, under the one that forked them. A server started from the
  // monitor thread would be missed if only the main thread's list were read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) out.push_back(pid);
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The length check has to come first: with sizes 2 and 3 the subtraction would wrap around and
  // compare would throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(SupervisionTest, RestartComesBackOnTheSameOriginAndServesQueuedLaunches) {
  std::string origin = start("crash-after-ready=200");
  ASSERT_FALSE(origin.empty());
  // The restarted server runs normally; the exit path stops it once it is back.
  shell.answer = [&](size_t, const std::string&) { return DialogChoice{true, ""}; };
  std::thread monitor_thread([&] { monitor(origin, ""); });
  // Waits up to 500 × 20 ms = 10 s. The replay is the sign that the restart is through; on a
  // timeout the count stays 0 and the next check fails.
  for (int i = 0; i < 500 && shell.replay_count() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(shell.replays, 1);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].rfind(kCrashText, 0), 0u) << shell.dialogs[0];
  EXPECT_TRUE(ends_with(shell.dialogs[0], "\ndemo: crashing on purpose")) << shell.dialogs[0];
  EXPECT_TRUE(shell.instance_in_queue);
  // The server answers on the port of the first generation.
  EXPECT_NE(corv::test::http_request(*url_port(origin), "GET", "/").status, 0);
  // The monitor goes on watching the restarted server, so this stop is what lets the join below
  // return.
  EXPECT_TRUE(stop_slot());
  monitor_thread.join();
  EXPECT_TRUE(shell.failures.empty());
  EXPECT_TRUE(shell.exits.empty());
}

TEST_F(SupervisionTest, QuitOrClosingTheDialogEndsWithStatusOne) {
  // The flag is false in both choices, so the label alone decides; the empty label is the closed
  // dialog.
  for (DialogChoice choice : {DialogChoice{false, "Quit"}, DialogChoice{false, ""}}) {
    shell.reset();
    std::string origin = start("crash-after-ready=100");
    ASSERT_FALSE(origin.empty());
    shell.answer = [&](size_t, const std::string&) { return choice; };
    // Runs on the test thread without polling, because quitting makes the monitor return by
    // itself.
    monitor(origin, "");
    EXPECT_EQ(shell.exits, std::vector<int>{1}) << choice.label;
    EXPECT_EQ(shell.replays, 0);
    EXPECT_FALSE(slot.empty());
    // The crashed process is still in the slot after a quit. It is removed so that the next round
    // can put its own server there.
    slot.take();
  }
}

TEST_F(SupervisionTest, FatalRestarts) {
  struct Case {
    const char* name;
    std::string restart_behaviours;
    bool take_port;  // another program takes the old port while the dialog is open
    std::string message;
  } cases[] = {
      {"other origin", "bad-origin", false,
       "The server restarted on a different port. Reopen Corvane."},
      {"port taken", "", true,
       "The Corvane server port is in use. Close the other server or start Corvane with "
       "--port 4900."},
      {"ends early", "exit-before-ready=4", false,
       "The Corvane server could not start (exit status: 4).\n\ndemo: failing on purpose"},
  };
  for (const auto& c : cases) {
    shell.reset();
    std::string origin = start("crash-after-ready=100");
    ASSERT_FALSE(origin.empty());
    int held = -1;
    shell.answer = [&](size_t, const std::string&) {
      // The listener is opened while the dialog is up, after the first server crashed, and closed
      // only when monitor has returned. The restart therefore meets an occupied port for its whole
      // duration.
      if (c.take_port) held = corv::test::listen_loopback(*url_port(origin), nullptr);
      return DialogChoice{true, ""};
    };
    monitor(origin, c.restart_behaviours);
    if (held >= 0) close(held);
    EXPECT_EQ(shell.failures, std::vector<std::string>{c.message}) << c.name;
    // Both flags false means taken and then dropped: after a fatal restart the instance is neither
    // kept nor offered to queued launches.
    EXPECT_FALSE(shell.instance_in_queue) << c.name;
    EXPECT_FALSE(shell.instance_held) << c.name;
    EXPECT_EQ(shell.replays, 0) << c.name;
    EXPECT_TRUE(slot.empty()) << c.name;
  }
}

TEST_F(SupervisionTest, AnExitPathThatTookTheServerEndsSupervision) {
  struct Case {
    const char* name;
    std::function<void(SupervisionTest&)> meanwhile;  // while the dialog is open
  } cases[] = {
      {"server taken", [](SupervisionTest& t) { EXPECT_FALSE(t.stop_slot()); }},
      {"instance taken", nullptr},
  };
  for (const auto& c : cases) {
    shell.reset();
    std::string origin = start("crash-after-ready=100");
    ASSERT_FALSE(origin.empty());
    // With the token gone before the crash, take_running_instance returns false and supervision
    // ends before it asks anything. In the other case the dialog does appear, and the answer
    // empties the slot behind the supervisor's back. Hence one dialog there and none here.
    if (!c.meanwhile) shell.instance_in_queue = false;
    shell.answer = [&](size_t, const std::string&) {
      if (c.meanwhile) c.meanwhile(*this);
      return DialogChoice{false, "Restart server"};
    };
    monitor(origin, "");
    EXPECT_TRUE(shell.failures.empty()) << c.name;
    EXPECT_TRUE(shell.exits.empty()) << c.name;
    EXPECT_EQ(shell.replays, 0) << c.name;
    EXPECT_EQ(shell.dialogs.size(), c.meanwhile ? 1u : 0u) << c.name;
    slot.take();
  }
}

TEST_F(SupervisionTest, NoDialogWithoutTheMainWindow) {
  std::string origin = start("crash-after-ready=100");
  ASSERT_FALSE(origin.empty());
  shell.window = false;
  monitor(origin, "");
  EXPECT_TRUE(shell.dialogs.empty());
  // The instance was still taken before the missing window ended supervision, and then dropped; an
  // untouched one would still be in the queue.
  EXPECT_FALSE(shell.instance_held);
  EXPECT_FALSE(shell.instance_in_queue);
}

TEST_F(SupervisionTest, AnOldServerStillRunningIsKilledBeforeTheRestart) {
  // The generation reports an end of output while its server still runs and holds the
  // port; the restart on that port can only succeed once the old server is gone.
  ServerExits sender;
  std::string origin = start("", &sender);
  ASSERT_FALSE(origin.empty());
  shell.answer = [&](size_t, const std::string&) { return DialogChoice{true, ""}; };
  std::thread monitor_thread([&] { monitor(origin, ""); });
  // The text arrives while the server is alive and becomes the end of the crash dialog. Resetting
  // the sender afterwards gives up the test's hold on the channel.
  sender.send("reported");
  sender.reset();
  for (int i = 0; i < 500 && shell.replay_count() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shell.replays, 1);
  EXPECT_EQ(shell.dialogs, std::vector<std::string>{std::string(kCrashText) + "reported"});
  EXPECT_TRUE(stop_slot());
  monitor_thread.join();
  EXPECT_TRUE(shell.failures.empty());
}

TEST_F(SupervisionTest, AStopRequestedIsNoCrash) {
  std::string origin = start("");
  ASSERT_FALSE(origin.empty());
  std::thread monitor_thread([&] { monitor(origin, ""); });
  EXPECT_TRUE(stop_slot());
  monitor_thread.join();  // server_exits disconnected without a text
  EXPECT_TRUE(shell.dialogs.empty());
  // Still queued, so supervision ended without even taking the instance.
  EXPECT_TRUE(shell.instance_in_queue);
}

TEST_F(SupervisionTest, StopServerIsTrueOnlyForACleanExit) {
  struct Case {
    std::string behaviours;
    std::chrono::milliseconds grace;
    bool clean;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"", 10s, true, 0ms},
      {"ignore-stdin", 500ms, false, 500ms},
      {"ignore-stdin", 10s, false, 10s},  // the default grace
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(start(c.behaviours).empty());
    auto p = slot.take();
    ASSERT_TRUE(p);
    auto t0 = std::chrono::steady_clock::now();
    // 10s doubles as the mark for calling without a grace argument, so the last case measures the
    // default itself: it passes only if the stop takes at least 10 s and less than 13 s.
    bool clean = c.grace == 10s ? stop_server(std::move(*p)) : stop_server(std::move(*p), c.grace);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(clean, c.clean) << c.behaviours;
    EXPECT_GE(took, c.at_least) << c.behaviours;
    EXPECT_LT(took, c.at_least + 3s) << c.behaviours;
    // A stop the shell asked for is never reported as a crash.
    EXPECT_EQ(exits_rx.recv_timeout(5s).status, RecvStatus::Disconnected) << c.behaviours;
  }
}

TEST_F(SupervisionTest, AnExitDuringTheRestartStopsTheNewServerThere) {
  std::string origin = start("crash-after-ready=100");
  ASSERT_FALSE(origin.empty());
  // Taken out only to read its pid, and put back before the monitor starts, which expects the
  // server in the slot.
  auto first = slot.take();
  ASSERT_TRUE(first);
  pid_t old_pid = first->child.pid();
  ASSERT_FALSE(slot.put(std::move(*first)));
  shell.answer = [&](size_t, const std::string&) { return DialogChoice{true, ""}; };
  // The new server announces itself only after a while, so the exit path comes first.
  std::thread monitor_thread([&] { monitor(origin, "copying=3,copying-interval-ms=300"); });
  pid_t new_pid = 0;
  for (int i = 0; i < 1000 && new_pid == 0; ++i) {
    // A zero wait only asks whether a restart is under way. While one is, a child other than the
    // old server must be the new one.
    if (!slot.wait_for_restart(0ms))
      for (pid_t p : own_children())
        if (p != old_pid) new_pid = p;
    if (new_pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(new_pid, 0) << "no restarted server";
  // The exit path: the slot is empty while the restart holds the server.
  EXPECT_FALSE(slot.close());
  EXPECT_TRUE(slot.wait_for_restart(20s));
  // Joined before the checks, so the supervisor is done. Signal 0 below only probes the pid and
  // would still succeed for a zombie, so -1 shows that the process was reaped as well.
  monitor_thread.join();
  // Stopped and reaped by the supervisor, never put into the slot, nothing shown.
  EXPECT_EQ(::kill(new_pid, 0), -1);
  EXPECT_TRUE(slot.empty());
  EXPECT_TRUE(shell.failures.empty());
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_EQ(shell.replays, 0);
  EXPECT_FALSE(shell.instance_held);
}

TEST_F(SupervisionTest, ACopyOnDiskThatNoLongerVerifiesIsNotRestarted) {
  std::string copy = dir / "corvane-server-copy";
  auto exe = unpack_server_executable(copy);
  ASSERT_TRUE(exe) << exe.error().text;
  std::string origin = start("crash-after-ready=100", nullptr, *exe);
  ASSERT_FALSE(origin.empty());
  shell.answer = [&](size_t, const std::string&) {
    // Changed on disk while the dialog is open: one byte in the middle.
    int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    off_t middle = ::lseek(fd, 0, SEEK_END) / 2;
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, middle), 1);
    // Inverting the bits changes the byte whatever it was, 0x41 to 0xbe for example, while the
    // file keeps its length. Only a look at the content can tell the difference.
    byte = static_cast<char>(~byte);
    EXPECT_EQ(::pwrite(fd, &byte, 1, middle), 1);
    ::close(fd);
    return DialogChoice{true, ""};
  };
  // Counts the first server too. Reaping it without a successor lowers the number, say from 1 to
  // 0, whereas a newly started server would keep it level.
  auto before = own_children().size();
  monitor(origin, "");
  EXPECT_EQ(shell.failures, std::vector<std::string>{"the copy differs from the embedded server"});
  EXPECT_EQ(shell.replays, 0);
  EXPECT_TRUE(slot.empty());
  EXPECT_LT(own_children().size(), before) << "a server was started from the changed copy";
}
