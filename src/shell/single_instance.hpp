#pragma once
// One process per application identifier on the D-Bus session bus. A later process hands
// its arguments and working directory to the first and learns that it should end. Both
// travel as bytes, exactly as the OS gave them; only messages turn them into text.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

namespace corv::shell {

struct ForwardedLaunch {
  std::vector<std::string> args;  // the whole argument list, argument zero included, as bytes
  std::string cwd;                // bytes; empty when the launch could not read its own
};

enum class InstanceRole {
  Primary,     // we own the name; forwarded launches will be reported
  HandedOver,  // another process owns it and took our launch: end with status 0
  NoBus,       // no usable session bus: run without single instance (the caller logs detail)
  Refused,     // another process owns the name but refused the launch or did not answer; this
               // process must not open a window of its own (detail says why)
};

// Bounds on what a forwarded launch may carry; beyond them it is refused.
inline constexpr size_t kMaxForwardedArgs = 1024;
inline constexpr size_t kMaxForwardedBytes = 256 * 1024;  // all arguments and the directory
inline constexpr size_t kMaxForwardedCwd = 4096;

class SingleInstance {
 public:
  // Bus name: identifier + ".SingleInstance". args is the process's whole argument list,
  // handed over byte for byte. on_launch runs on the service's own thread (its own
  // GMainContext), never on the GTK main thread.
  // Forwarded launches are accepted only from a peer of our own uid, with the expected
  // argument types, no NUL byte inside an argument or the directory, and within the bounds
  // above; others get a D-Bus error.
  // Returns the service only for Primary; none otherwise.
  static std::unique_ptr<SingleInstance> start(const std::string& identifier,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd,
                                               std::function<void(ForwardedLaunch)> on_launch,
                                               InstanceRole& role, std::string& detail);
  virtual ~SingleInstance() = default;
  // Gives up the name (when the event loop ends, before an update is installed); from then
  // on no launch is reported. Safe to call more than once.
  virtual void release() = 0;
};

// How the shell starts the service; tests hand it a scripted double instead
// (shell/testing/single_instance_double.hpp).
using SingleInstanceStarter = std::function<std::unique_ptr<SingleInstance>(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd,
    std::function<void(ForwardedLaunch)> on_launch, InstanceRole& role, std::string& detail)>;
SingleInstanceStarter dbus_single_instance();  // SingleInstance::start

// Names derived from the identifier. The interface has the bus name's name and one method,
// "Launch" (aay args, ay cwd) -> (): byte arrays without a terminating NUL.
std::string single_instance_bus_name(const std::string& identifier);
std::string single_instance_object_path(const std::string& identifier);
inline constexpr const char* kSingleInstanceMethod = "Launch";
// The method's parameters for a launch (a floating reference).
GVariant* launch_call_parameters(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace corv::shell
