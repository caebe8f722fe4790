#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_sequence.hpp"

using namespace corv;
using namespace corv::app;

namespace {

struct FakeStart {
  std::string origin = "http://127.0.0.1:4820/";
};

// Records each step; fails the step named in fail_at.
struct FakeOps {
  std::vector<std::string> steps;
  std::string fail_at;
  // True makes join_first_start return nullopt, an outcome separate from the error that fail_at
  // set to join produces.
  bool abnormal = false;
  bool paint = true;
  // False makes navigate return nullopt, which the sequence treats as a window that is gone and
  // not as a failed start.
  bool has_window = true;
  std::optional<std::string> notice;
  std::vector<std::string> failures;
  std::vector<Notice> notices;

  // The fakes that can fail record their step before they look at fail_at, so a failed step is
  // still in the list, just ahead of "fail".
  Expected<void, std::string> build_main_window(Sender<Unit> painted) {
    steps.push_back("window");
    if (fail_at == "window") return unexpected(std::string("no display"));
    // The signal is sent before this returns, so the placeholder counts as painted by the time the
    // server is joined.
    if (paint) painted.send(Unit{});
    return {};
  }
  // Three outcomes: nullopt when the start ended without a result, an error that carries its own
  // message, or the started server.
  std::optional<Expected<FakeStart, std::string>> join_first_start() {
    steps.push_back("join");
    if (abnormal) return std::nullopt;
    if (fail_at == "join")
      return Expected<FakeStart, std::string>(unexpected(std::string("Could not run x: y")));
    return Expected<FakeStart, std::string>(FakeStart{});
  }
  void record_running_instance(const FakeStart&) { steps.push_back("instance"); }
  void store_process(FakeStart&) { steps.push_back("slot"); }
  std::optional<std::string> update_leftovers() {
    steps.push_back("leftovers");
    return notice;
  }
  Expected<void, std::string> add_app_bar(const std::string& origin) {
    steps.push_back("app-bar " + origin);
    if (fail_at == "app-bar") return unexpected(std::string("bad pattern"));
    return {};
  }
  void set_server_origin(const std::string& origin) { steps.push_back("origin " + origin); }
  // The outer optional tells whether there was a window to navigate; the inner Expected tells
  // whether the navigation worked.
  std::optional<Expected<void, std::string>> navigate(const std::string& url) {
    steps.push_back("navigate " + url);
    if (!has_window) return std::nullopt;
    if (fail_at == "navigate") return Expected<void, std::string>(unexpected(std::string("gone")));
    return Expected<void, std::string>();
  }
  void show_notice(Notice n) {
    steps.push_back("notice");
    notices.push_back(std::move(n));
  }
  void fail_start(std::string message) {
    steps.push_back("fail");
    failures.push_back(std::move(message));
  }
  void monitor(FakeStart&) { steps.push_back("monitor"); }
};

using Steps = std::vector<std::string>;
// Must equal the default origin in FakeStart, since the expected steps are built from this string.
const std::string kOrigin = "http://127.0.0.1:4820/";

}  // namespace

TEST(AppStartupSequence, RunsEveryStepInOrder) {
  FakeOps ops;
  startup_sequence(ops);
  // No notice step is expected, because notice is unset by default and the sequence then has
  // nothing to show.
  EXPECT_EQ(ops.steps, (Steps{"window", "join", "instance", "slot", "leftovers",
                              "app-bar " + kOrigin, "origin " + kOrigin, "navigate " + kOrigin,
                              "monitor"}));
  EXPECT_TRUE(ops.failures.empty());
}

TEST(AppStartupSequence, FailuresEndTheThreadWithTheirMessage) {
  struct Case {
    const char* fail_at;
    bool abnormal;
    Steps steps;
    std::string message;
  } cases[] = {
      {"window", false, {"window", "fail"}, "Could not open the Corvane window: no display"},
      {"", true, {"window", "join", "fail"}, "The Corvane server could not start."},
      // The start's own message, unchanged, and never the app-bar capability.
      {"join", false, {"window", "join", "fail"}, "Could not run x: y"},
      {"app-bar",
       false,
       {"window", "join", "instance", "slot", "leftovers", "app-bar " + kOrigin, "fail"},
       "Could not open the Corvane window: bad pattern"},
      {"navigate",
       false,
       {"window", "join", "instance", "slot", "leftovers", "app-bar " + kOrigin,
        "origin " + kOrigin, "navigate " + kOrigin, "fail"},
       "Could not open the Corvane window: gone"},
  };
  for (const auto& c : cases) {
    FakeOps ops;
    ops.fail_at = c.fail_at;
    ops.abnormal = c.abnormal;
    // A notice is waiting in each case, so the empty notices list below proves that a failed start
    // does not show it, even when the leftovers step had already returned it.
    ops.notice = "The last update did not finish. Check for updates in Settings to try again.";
    startup_sequence(ops);
    EXPECT_EQ(ops.steps, c.steps) << c.message;
    // Comparing the whole list also checks that fail_start ran exactly once.
    EXPECT_EQ(ops.failures, Steps{c.message});
    EXPECT_TRUE(ops.notices.empty()) << c.message;
  }
}

TEST(AppStartupSequence, PlaceholderWaitIsShortAndBounded) {
  // Painted before the server was ready: no wait at all.
  FakeOps painted;
  auto t0 = std::chrono::steady_clock::now();
  // The 30 second limit is far above the 5 second check, so a sequence that sat out the whole wait
  // despite the signal would fail here.
  startup_sequence(painted, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Never painted: the sequence still navigates after the wait.
  FakeOps never;
  never.paint = false;
  startup_sequence(never, std::chrono::milliseconds(50));
  // monitor is the last step of a good start, so reaching it shows that the missing paint signal
  // did not end the sequence.
  EXPECT_EQ(never.steps.back(), "monitor");
  EXPECT_TRUE(never.failures.empty());
}

TEST(AppStartupSequence, NoWindowSkipsTheNavigationAndTheNoticeIsNative) {
  FakeOps ops;
  ops.has_window = false;
  ops.notice = "body";
  startup_sequence(ops);
  // The navigation is still attempted and recorded; its nullopt leads on to the notice and
  // monitor, with no fail step. The notice comes after the navigation and before monitor.
  EXPECT_EQ(ops.steps, (Steps{"window", "join", "instance", "slot", "leftovers",
                              "app-bar " + kOrigin, "origin " + kOrigin, "navigate " + kOrigin,
                              "notice", "monitor"}));
  ASSERT_EQ(ops.notices.size(), 1u);
  EXPECT_EQ(ops.notices[0].title, "Desktop update interrupted");
  EXPECT_EQ(ops.notices[0].body, "body");
  EXPECT_TRUE(ops.notices[0].native_only);
}

TEST(AppStartupSequence, UpdateLeftoverNotice) {
  int cleaned = 0;
  // The return value says whether an unfinished update was found; the counter shows whether the
  // clean-up was called at all.
  auto unfinished = [&] {
    ++cleaned;
    return true;
  };
  auto finished = [&] {
    ++cleaned;
    return false;
  };
  EXPECT_EQ(update_leftover_notice(std::string("/opt/corvane/corvane-desktop"), unfinished),
            "The update failed and the previous version could not be restored to "
            "/opt/corvane/corvane-desktop. This window is running the recovery copy with your "
            "original library. Repair the installation before updating again.");
  // Set but empty still means the recovery copy; no clean-up runs.
  EXPECT_NE(update_leftover_notice(std::string(), unfinished), std::nullopt);
  // Both calls so far passed a path, and neither may touch the leftovers while the recovery copy
  // is running.
  EXPECT_EQ(cleaned, 0);
  EXPECT_EQ(update_leftover_notice(std::nullopt, unfinished),
            "The last update did not finish. Check for updates in Settings to try again.");
  EXPECT_EQ(update_leftover_notice(std::nullopt, finished), std::nullopt);
  // One clean-up for each of the two calls without a path, whatever it returned.
  EXPECT_EQ(cleaned, 2);
}
