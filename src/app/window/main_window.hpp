#pragma once
// The program's one window, labelled "main": a native window with one web view, built on
// the placeholder page before the server has announced itself.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/capabilities.hpp"
#include "app/window/theme.hpp"
#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/thread.hpp"
#include "data/data_folder.hpp"
#include "shell/app.hpp"

namespace corv {
class ServerOrigin;
}

namespace corv::app {

// The window labelled "main" when it exists and holds a web view.
std::optional<shell::Window> main_window(const shell::AppHandle& app);

// What other areas give the window.
struct MainWindowExtras {
  // The running build's commit for __CORV_DESKTOP__; none without a build identity.
  std::optional<std::string> commit;
  // The window-download policy; none leaves downloads to the web view.
  shell::DownloadPolicy on_download;
  // Hooks the project-file chooser on the window's web view (main thread).
  std::function<void(WebKitWebView*)> hook_file_chooser;
};

struct MainWindowParts {
  DataFolder data;
  std::shared_ptr<const ServerOrigin> server_origin;
  std::shared_ptr<std::atomic<bool>> notices_ready;
  Sender<Unit> placeholder_painted;
  MainWindowExtras extras;
};

// Worker threads only: waits for the GTK main thread (monitor, GTK settings, the build).
Expected<void, std::string> build_main_window(const shell::AppHandle& app, MainWindowParts parts);

// Listener of "corv:notices-ready": the page now shows notices itself.
void mark_notices_ready(std::atomic<bool>& notices_ready);

// The window's event handler: a theme change starts one detect_theme thread.
void on_main_window_event(const shell::AppHandle& app, const DataFolder& data,
                          const shell::WindowEvent& event);

// The run-time theme update (thread body).
void detect_theme(shell::AppHandle app, DataFolder data);

// The desktop's theme state through the window shell, the portal and GTK_THEME.
ThemeSources desktop_theme_sources(const shell::AppHandle& app);

// The data folder the theme setting is read from; see data_folder_in_use.
std::string theme_folder(const DataFolder& data);

}  // namespace corv::app
