/*
 * Checks how app::portal_color_scheme turns a desktop portal's answer into an optional number,
 * using a fake portal process on a private bus. SetUp starts the bus, then start_portal launches
 * the child on it and waits for its ready line, so a query cannot arrive before the name is owned.
 * Error replies, wrong replies, a missing portal, a missing bus and silence all come back as
 * nullopt.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/window/theme.hpp"
#include "support/private_bus.hpp"

using namespace corv;

namespace {

class AppPortal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.start()); }
  void start_portal(const std::string& mode) {
    ASSERT_TRUE(portal_.start({CORV_FAKE_PORTAL, mode}, {bus_.env_entry()}));
    ASSERT_EQ(portal_.read_line(), "ready") << "the fake portal did not own its name in time";
  }
  // Members are destroyed in reverse order, so the portal child goes before the bus it is
  // connected to.
  test::PrivateBus bus_;
  test::Child portal_;
};

}  // namespace

TEST_F(AppPortal, ReadsTheColourScheme) {
  struct Case {
    const char* mode;
    std::optional<uint32_t> want;
  } cases[] = {{"dark", 1u}, {"light", 2u}, {"error", std::nullopt}, {"wrong", std::nullopt}};
  for (const auto& c : cases) {
    start_portal(c.mode);
    EXPECT_EQ(app::portal_color_scheme(bus_.address().c_str()), c.want) << c.mode;
    portal_.stop();
  }
  // Nobody owns the portal's name.
  EXPECT_EQ(app::portal_color_scheme(bus_.address().c_str()), std::nullopt);
  // No bus at all.
  EXPECT_EQ(app::portal_color_scheme("unix:path=/nonexistent/corv-bus"), std::nullopt);
}

TEST_F(AppPortal, GivesUpAfterFiveSeconds) {
  start_portal("never");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app::portal_color_scheme(bus_.address().c_str()), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 100 ms of slack under five seconds; the upper one allows for a slow
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(15));
}
