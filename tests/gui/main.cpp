// The GUI test binary. Started with CORV_GUI_SECOND_LAUNCH set it is a second launch of the
// example application instead: the build must hand the launch over and end with 0.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/example_app.hpp"
#include "shell/testing/single_instance_double.hpp"

int main(int argc, char** argv) {
  if (std::getenv("CORV_GUI_SECOND_LAUNCH")) {
    corv::shell::AppBuilder b;
    b.single_instance([](corv::shell::ForwardedLaunch) {});
    auto app = b.build(corv::gui::ExampleApp::context());
    return app ? 9 : 8;  // reached only when nothing was handed over
  }
  if (std::getenv("CORV_GUI_SCRIPTED_HANDOVER")) {
    corv::shell::testing::ScriptedSingleInstance handed(corv::shell::InstanceRole::HandedOver);
    corv::shell::AppBuilder b;
    b.single_instance([](corv::shell::ForwardedLaunch) {}, handed.starter());
    auto app = b.build(corv::gui::ExampleApp::context());
    return app ? 9 : 8;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
