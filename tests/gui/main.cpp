// The GUI test binary. Started with CORV_GUI_SECOND_LAUNCH set it is a second launch of the
// example application instead: the build must hand the launch over and end with 0.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/example_app.hpp"

int main(int argc, char** argv) {
  if (std::getenv("CORV_GUI_SECOND_LAUNCH")) {
    corv::shell::AppBuilder b;
    b.single_instance([](corv::shell::ForwardedLaunch) {});
    auto app = b.build(corv::gui::ExampleApp::context());
    return app ? 9 : 8;  // reached only when nothing was handed over
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
