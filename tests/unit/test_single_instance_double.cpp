#include <gtest/gtest.h>

#include <thread>

#include "shell/app.hpp"
#include "shell/testing/single_instance_double.hpp"

using namespace corv::shell;
using corv::shell::testing::ScriptedSingleInstance;

TEST(ScriptedSingleInstance, ReportsForwardedLaunchesOnItsOwnThreadUntilReleased) {
  ScriptedSingleInstance bus(InstanceRole::Primary);
  EXPECT_FALSE(bus.forward({{"corvane-desktop"}, "/"})) << "nothing started yet";

  std::vector<ForwardedLaunch> seen;
  std::thread::id where;
  // Both start with values other than the expected ones, so the checks prove that the starter
  // writes them.
  InstanceRole role = InstanceRole::NoBus;
  std::string detail = "stale";
  auto service = bus.starter()("app.x.Y", {"corvane-desktop"}, "/",
                               [&](ForwardedLaunch l) {
                                 seen.push_back(std::move(l));
                                 where = std::this_thread::get_id();
                               },
                               role, detail);
  ASSERT_TRUE(service);
  EXPECT_EQ(role, InstanceRole::Primary);
  EXPECT_EQ(detail, "");
  EXPECT_TRUE(bus.forward({{"corvane-desktop", "--import-corv", "/a.corv"}, "/home"}));
  // seen is read without a lock, which relies on forward() returning only after the callback has
  // finished on the other thread.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args[2], "/a.corv");
  EXPECT_EQ(seen[0].cwd, "/home");
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(bus.service_thread(), where);

  service->release();
  EXPECT_TRUE(bus.released());
  EXPECT_FALSE(bus.forward({{"corvane-desktop"}, "/"}));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ScriptedSingleInstance, ScriptsTheLaterProcessAndNoBus) {
  ScriptedSingleInstance later(InstanceRole::HandedOver);
  InstanceRole role;
  std::string detail;
  // The null callback is fine here: this process passes its launch on and receives none.
  EXPECT_FALSE(later.starter()("app.x.Y", {"corvane-desktop", "f.corv"}, "/w", nullptr, role,
                               detail));
  EXPECT_EQ(role, InstanceRole::HandedOver);
  ASSERT_EQ(later.handed_over().size(), 1u);
  EXPECT_EQ(later.handed_over()[0].args[1], "f.corv");
  EXPECT_EQ(later.handed_over()[0].cwd, "/w");

  ScriptedSingleInstance none(InstanceRole::NoBus, "no session bus: test");
  EXPECT_FALSE(none.starter()("app.x.Y", {}, "/", nullptr, role, detail));
  EXPECT_EQ(role, InstanceRole::NoBus);
  EXPECT_EQ(detail, "no session bus: test");
  EXPECT_EQ(none.starts(), 1);
}

// A launch the running window did not take never goes on to a window of its own: the build
// fails with a sentence that says what to do, before GTK or anything else is started.
TEST(ScriptedSingleInstance, ARefusedLaunchFailsTheBuild) {
  ScriptedSingleInstance refused(InstanceRole::Refused,
                                 "the launch has too many or too long arguments");
  AppBuilder b;
  // The double's starter takes the place of the real one, so the build needs no session bus.
  b.single_instance([](ForwardedLaunch) {}, refused.starter());
  Context c;
  c.identifier = "app.x.Y";
  auto built = b.build(c);
  ASSERT_FALSE(built);
  // The detail given to the double is set into the middle of the sentence, after the colon and
  // without a full stop of its own.
  EXPECT_EQ(built.error(),
            "Corvane is already open, but the open window did not take this launch: the launch "
            "has too many or too long arguments. Use the open Corvane window, or close it and "
            "start Corvane again.");
  EXPECT_EQ(refused.starts(), 1);
}
