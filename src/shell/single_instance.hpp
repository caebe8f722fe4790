#pragma once
// One process per application identifier on the D-Bus session bus. A later process hands
// its arguments and working directory to the first and learns that it should end.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corv::shell {

struct ForwardedLaunch {
  std::vector<std::string> args;  // without argument zero, as text
  std::string cwd;
};

enum class InstanceRole {
  Primary,     // we own the name; forwarded launches will be reported
  HandedOver,  // another process owns it and took our launch: end with status 0
  NoBus,       // no session bus: run without single instance (the caller logs it)
};

class SingleInstance {
 public:
  // Bus name: identifier + ".SingleInstance". on_launch runs on the service's own thread.
  // Forwarded launches are accepted only from a peer of our own uid, with the expected
  // argument types and within size bounds; others get a D-Bus error.
  static std::unique_ptr<SingleInstance> start(const std::string& identifier,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd,
                                               std::function<void(ForwardedLaunch)> on_launch,
                                               InstanceRole& role, std::string& detail);
  virtual ~SingleInstance() = default;
  // Gives up the name (when the event loop ends, before an update is installed).
  virtual void release() = 0;
};

}  // namespace corv::shell
