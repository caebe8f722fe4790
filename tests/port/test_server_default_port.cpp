// Starts that involve the default port 4820. CTest runs these one at a time (resource lock
// "port4820"); any other test that uses 4820 must take the same lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "data/log_testing.hpp"
#include "server/start.hpp"
#include "server/supervise.hpp"
#include "support/child_process.hpp"
#include "support/demo_server.hpp"
#include "support/temp_dir.hpp"

using namespace corv;

namespace {

// Starts a server with port 4820 busy or free and checks the arguments start_server settled on,
// the log and the port in the origin. Each test arranges the port first, calls start, and stops
// the server at its end. SetUp empties the log beforehand, so that logged_busy sees only lines of
// the current test.
class DefaultPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corv::testing::reset_log();
    data = dir.mkdir("data");
  }
  Expected<ServerStart, std::string> start(std::vector<std::string> args) {
    auto exits = channel<std::string>();
    return start_server(std::move(exits.first), std::move(args), data, corv::testing::demo_env(data),
                        corv::testing::finished_preparation(
                            ServerPreparation(corv::testing::demo_server_memory())));
  }
  // Matches from the closing bracket of the line's prefix to the newline, so the varying part
  // before it does not matter.
  bool logged_busy() {
    auto lines = corv::testing::pending_log_lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("] Port 4820 is busy. Using an available local port.\n") != std::string::npos;
    });
  }
  corv::testing::TempDir dir;
  std::string data;
};

}  // namespace

TEST_F(DefaultPortTest, ABusyDefaultPortAddsPortZero) {
  // A negative result is accepted: if another program holds the port, it is busy all the same.
  int held = corv::test::listen_loopback(4820, nullptr);
  auto started = start({});
  // Closed before the assertions, since a failing ASSERT returns from the test at once.
  if (held >= 0) close(held);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->args, (std::vector<std::string>{"--port", "0"}));
  EXPECT_TRUE(logged_busy());
  EXPECT_NE(url_port(started->origin), 4820);
  EXPECT_TRUE(stop_server(std::move(started->process)));
}

TEST_F(DefaultPortTest, AnExplicitPortSkipsTheCheck) {
  // Port 4820 is held on purpose: if the check ran despite the explicit port, the busy line would
  // be logged.
  int held = corv::test::listen_loopback(4820, nullptr);
  int port = corv::test::free_port();
  auto started = start({"--port", std::to_string(port)});
  if (held >= 0) close(held);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->args, (std::vector<std::string>{"--port", std::to_string(port)}));
  EXPECT_FALSE(logged_busy());
  EXPECT_EQ(url_port(started->origin), port);
  EXPECT_TRUE(stop_server(std::move(started->process)));
}

TEST_F(DefaultPortTest, AFreeDefaultPortIsUsedAsIs) {
  int probe = corv::test::listen_loopback(4820, nullptr);
  if (probe < 0) GTEST_SKIP() << "another program holds port 4820";
  // The probe must be closed before the start, or the test itself would make the port busy.
  close(probe);
  auto started = start({});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->args.empty());
  EXPECT_FALSE(logged_busy());
  EXPECT_EQ(started->origin, "http://127.0.0.1:4820/");
  EXPECT_TRUE(stop_server(std::move(started->process)));
}
