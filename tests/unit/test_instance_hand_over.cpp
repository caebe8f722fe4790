/*
 * Checks what an already running window does when another launch is forwarded to it, by passing
 * argument lists to on_second_instance and comparing the ordered calls a fake window recorded.
 * With an instance in the shared queue, the launch is answered at once, either by pushing and
 * emitting a project or by showing a notice. Without one, hand-overs wait in the pending list
 * until replay_pending_launches is given an instance. The fake window holds a reference to the
 * same queue, so it can probe the queue's mutex during each callback.
 */
#include <gtest/gtest.h>

#include <thread>

#include "data/log.hpp"
#include "data/log_testing.hpp"
#include "instance/hand_over.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using namespace corv::instance;
namespace ct = corv::testing;

namespace {

// Records what a launch asked of the window, and fails when launch_queue was held meanwhile.
class FakeWindow final : public LaunchWindow {
 public:
  explicit FakeWindow(LaunchQueue& queue) : queue_(queue) {}
  void raise_main_window() override { note("raise"); }
  void push_project_file(std::string project) override { note("push " + project); }
  void emit_project_file() override { note("emit"); }
  void show_notice(const Notice& n, bool page_ready) override {
    note(std::string("notice") + (n.native_only ? " native" : "") + (page_ready ? " page" : ""));
  }
  std::vector<std::string> calls;

 private:
  // The probe runs on a fresh thread because the calling thread may itself be the holder: try_lock
  // on a std::mutex it already owns is undefined, and on a recursive one it would succeed and hide
  // the problem. The join comes before `free` is read, so the plain bool needs no atomic.
  void note(std::string what) {
    bool free = false;
    std::thread([&] {
      if (queue_.mu.try_lock()) {
        free = true;
        queue_.mu.unlock();
      }
    }).join();
    EXPECT_TRUE(free) << what << " with launch_queue held";
    calls.push_back(std::move(what));
  }
  // Not owned; the queue has to outlive the window, since each callback locks through this
  // reference.
  LaunchQueue& queue_;
};

struct Fixture {
  // Member order matters here: exe is built from t, and window dereferences queue, so both sources
  // must be declared first.
  ct::TempDir t;
  std::string exe = t / "app/corvane-desktop";
  std::shared_ptr<LaunchQueue> queue = std::make_shared<LaunchQueue>();
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(*queue);
  std::shared_ptr<const RunningInstance> running;

  Fixture() {
    t.mkdir("app/data");
    t.write("app/corvane-desktop", "", 0755);
    // The instance is only built here, not put into the queue. A test that wants launches served
    // at once assigns queue->running itself; the others start in the waiting state.
    running = std::make_shared<const RunningInstance>(
        RunningInstance{t / "app/data", {}, t.path(), exe});
  }
  // corv_home: CORV_HOME of this process, which counts for a plain launch but not for a
  // hand-over (that carries its own folder).
  SecondLaunches ctx(std::optional<std::string> corv_home = std::nullopt) {
    return SecondLaunches{queue, ready, window, LaunchEnvironment{corv_home, t / "home", {}}};
  }
  // Takes the queue's lock and copies the project names out in queue order, so callers can compare
  // without holding it. It must not be called with that lock already held.
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    std::lock_guard lk(queue->mu);
    for (const auto& l : queue->pending) out.push_back(l.project);
    return out;
  }
};

using Args = std::vector<std::string>;

}  // namespace

TEST(SecondLaunch, ServedWhileRunning) {
  struct Case {
    const char* name;
    Args args;  // after argument zero (the running program)
    bool page_ready;
    std::vector<std::string> want;
    bool corv_home = false;  // CORV_HOME set to $T/elsewhere in this process
    const char* cwd = nullptr;  // the forwarded working folder; $T when none
  } cases[] = {
      {"hand-over, capital extension", {"--import-corv", "/p/x.CORV"}, true,
       {"raise", "push /p/x.CORV", "emit"}},
      {"hand-over while CORV_HOME names another folder", {"--import-corv", "/p/x.corv"}, true,
       {"raise", "push /p/x.corv", "emit"}, true},
      {"hand-over of a missing file", {"--import-corv", "/nowhere/x.corv"}, false,
       {"raise", "push /nowhere/x.corv", "emit"}},
      {"hand-over naming this window's folder", {"--import-corv", "/p/x.corv", "--data", "$T/app/data"},
       false, {"raise", "push /p/x.corv", "emit"}},
      {"hand-over with another folder", {"--import-corv", "/p/x.corv", "--data", "$T/other"}, true,
       {"raise", "notice native"}},
      {"relative project", {"--import-corv", "x.corv"}, true, {"raise", "notice native page"}},
      {"other extension", {"--import-corv", "/p/x.corvx"}, false, {"raise", "notice native"}},
      {"four arguments", {"--import-corv", "/p/x.corv", "--data"}, true, {"raise", "notice native page"}},
      {"empty folder after --data", {"--import-corv", "/p/x.corv", "--data", ""}, true,
       {"raise", "notice native page"}},
      {"hand-over of a name that is not UTF-8", {"--import-corv", "/p/caf\xE9.corv", "--data", "$T/app/data"},
       true, {"raise", "push /p/caf\xE9.corv", "emit"}},
      // A launch that could not tell its folder: the data it means is unknown, so nothing opens.
      {"hand-over from an unknown folder", {"--import-corv", "/p/x.corv"}, true,
       {"raise", "notice native"}, false, ""},
      {"hand-over from a relative folder", {"--import-corv", "/p/x.corv", "--data", "$T/app/data"},
       true, {"raise", "notice native"}, false, "p"},
      {"plain relaunch", {}, true, {"raise", "notice page"}},
      {"plain relaunch before the page is ready", {}, false, {"raise", "notice"}},
      {"plain relaunch while CORV_HOME names another folder", {}, true,
       {"raise", "notice native page"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps recorded calls and pending entries from leaking into the
    // next one.
    Fixture f;
    f.queue->running = f.running;
    f.ready->store(c.page_ready);
    Args argv{f.exe};
    for (auto a : c.args) {
      // Expands the marker only at the start of an argument: "$T/other" becomes the tree's path
      // followed by "/other", while "/p/x.corv" passes through unchanged.
      if (a.rfind("$T", 0) == 0) a = f.t.path() + a.substr(2);
      argv.push_back(a);
    }
    on_second_instance(f.ctx(c.corv_home ? std::optional(f.t / "elsewhere") : std::nullopt), argv,
                       c.cwd ? std::string(c.cwd) : f.t.path());
    EXPECT_EQ(f.window->calls, c.want);
    // Refused launches must not be left behind either, or a later replay would answer them a
    // second time.
    EXPECT_TRUE(f.pending().empty());
  }
}

TEST(SecondLaunch, LogsEveryForwardedLaunch) {
  // Drops lines logged by earlier tests, since the count below must be exactly one.
  ct::reset_log();
  Fixture f;
  // No instance is set and this is a plain launch, so it is neither queued nor answered with a
  // notice; the log line is expected all the same.
  on_second_instance(f.ctx(), {f.exe}, f.t.path());
  auto lines = ct::pending_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] another launch handed over"), std::string::npos) << lines[0];
}

TEST(SecondLaunch, QueuedUntilRunningThenReplayedOldestFirst) {
  Fixture f;
  auto ctx = f.ctx();
  // Before the first start: hand-overs wait, anything else only raises the window.
  on_second_instance(ctx, {f.exe, "--import-corv", "/p/1.corv"}, f.t.path());
  on_second_instance(ctx, {f.exe}, f.t.path());
  // The folder mismatch is not judged while waiting. This entry is queued like the others and
  // refused only at replay, when there is an instance to compare it with.
  on_second_instance(ctx, {f.exe, "--import-corv", "/p/2.corv", "--data", f.t / "other"}, f.t.path());
  on_second_instance(ctx, {f.exe, "--import-corv", "/p/3.corv"}, f.t.path());
  EXPECT_EQ(f.window->calls, (Args{"raise", "raise", "raise", "raise"}));
  EXPECT_EQ(f.pending(), (Args{"/p/1.corv", "/p/2.corv", "/p/3.corv"}));

  f.window->calls.clear();
  int environments = 0;
  // The environment comes from a callback that runs once per replayed entry, hence the count of 3.
  // CORV_HOME names another folder in it, yet entries 1 and 3 still open because hand-overs
  // disregard it.
  replay_pending_launches(*f.queue, *f.window, f.running, [&] {
    ++environments;
    return LaunchEnvironment{f.t / "elsewhere", f.t / "home", {}};
  });
  EXPECT_EQ(f.window->calls,
            (Args{"push /p/1.corv", "emit", "notice native", "push /p/3.corv", "emit"}));
  EXPECT_EQ(environments, 3);
  EXPECT_TRUE(f.pending().empty());
  {
    std::lock_guard lk(f.queue->mu);
    // Replay also publishes the instance in the queue, which is what lets the next launch skip the
    // pending list.
    EXPECT_EQ(f.queue->running, f.running);
  }

  // Served at once now.
  f.window->calls.clear();
  on_second_instance(ctx, {f.exe, "--import-corv", "/p/4.corv"}, f.t.path());
  EXPECT_EQ(f.window->calls, (Args{"raise", "push /p/4.corv", "emit"}));
}

TEST(SecondLaunch, WhileRestartingThenAfter) {
  Fixture f;
  f.queue->running = f.running;
  auto ctx = f.ctx();
  // The supervisor takes the instance out while it restarts the server.
  auto taken = app::take_running(*f.queue);
  ASSERT_EQ(taken, f.running);
  // This launch carries no project, so it raises the window and leaves nothing to replay.
  on_second_instance(ctx, {f.exe, "--verbose"}, f.t.path());
  on_second_instance(ctx, {f.exe, "--import-corv", "/p/r.corv"}, f.t.path());
  EXPECT_EQ(f.window->calls, (Args{"raise", "raise"}));
  EXPECT_EQ(f.pending(), (Args{"/p/r.corv"}));

  f.window->calls.clear();
  replay_pending_launches(*f.queue, *f.window, taken);
  EXPECT_EQ(f.window->calls, (Args{"push /p/r.corv", "emit"}));
  f.window->calls.clear();
  // The same arguments that were dropped during the restart now earn a notice, because the replay
  // put the instance back.
  on_second_instance(ctx, {f.exe, "--verbose"}, f.t.path());
  EXPECT_EQ(f.window->calls, (Args{"raise", "notice native"}));
}

TEST(SecondLaunch, ReplayWithoutAnInstanceKeepsTheQueue) {
  Fixture f;
  on_second_instance(f.ctx(), {f.exe, "--import-corv", "/p/1.corv"}, f.t.path());
  // A null instance means there is still nothing to serve with, so the entry has to survive for a
  // later replay.
  replay_pending_launches(*f.queue, *f.window, nullptr);
  EXPECT_EQ(f.pending(), (Args{"/p/1.corv"}));
}

TEST(SecondLaunch, HandOverIgnoresThisProcessCorvHome) {
  // With CORV_HOME counted, the prediction would be $T/elsewhere and the project refused.
  Fixture f;
  // Called directly, past on_second_instance, so no "raise" is expected before the push.
  hand_over_launch(*f.window, *f.running, {f.exe, "--import-corv", "/p/x.corv"}, f.t.path(),
                   "/p/x.corv", LaunchEnvironment{f.t / "elsewhere", f.t / "home", {}});
  EXPECT_EQ(f.window->calls, (Args{"push /p/x.corv", "emit"}));
}
