#pragma once
// Who the application is: the fixed identity, icon and permission manifests that the window
// shell is built from.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "shell/context.hpp"

namespace corv::app {

// The identity. The identifier names the single-instance bus name and the per-application
// data folder, so it must never change.
inline constexpr const char* kProductName = "Corvane";
inline constexpr const char* kAppIdentifier = "app.corvane.Desktop";
inline constexpr const char* kVersionText = "0.1.0";
inline constexpr const char* kDescription = "Corvane desktop app: the server in a native window";
inline constexpr const char* kPackageName = "corvane-desktop";
inline constexpr const char* kAuthors = "";
inline constexpr const char* kIconFiles[] = {"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.png",
                                             "icons/icon.ico"};
inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kContextFailureStatus = 101;
inline constexpr const char* kNoContextThread = "unable to create thread with 8MiB stack";

// The default window icon, embedded at build time from icons/32x32.png.
extern const uint32_t kAppIconWidth;
extern const uint32_t kAppIconHeight;
extern const uint8_t kAppIconRgba[4096];

using AssetTable = std::map<std::string, std::vector<uint8_t>>;

// "major.minor.patch[-pre][+build]".
Expected<shell::Version, std::string> parse_version(std::string_view text);

// The context from the fixed values and the asset table given (always empty).
Expected<shell::Context, std::string> generate_context(AssetTable assets);
// The body of the context thread.
Expected<shell::Context, std::string> generate_context_on_thread(AssetTable assets);

// Builds the context on a thread with an 8 MiB stack and joins it. When no such thread can
// start, or building fails, one line goes to standard error and the process ends with 101.
shell::Context create_context();
// The same over any builder (tests).
shell::Context create_context_with(std::function<Expected<shell::Context, std::string>()> build);

}  // namespace corv::app
