#pragma once
// Window downloads: the web view never saves a file itself. A download from the server's
// origin is saved by the shell into a file the user picks; any other goes to the desktop.
#include <memory>
#include <string>
#include <variant>

#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/path.hpp"
#include "shell/app.hpp"

namespace corv {
class ServerOrigin;
}

namespace corv::app::saving {

inline constexpr const char* kDownloadUnavailable =
    "The download is unavailable. Reopen the model and download it again.";
inline constexpr long kMaxDownloadRedirects = 10;

struct DownloadRequest {
  shell::Window window;  // parent of the save dialog and the replace question
  std::string url;
};

// Why a download did not end in the chosen file.
struct DownloadUnavailable {};  // nothing usable came back before the body
struct DownloadNoFolder {};     // the chosen path has no parent folder
using DownloadFailure = std::variant<DownloadUnavailable, DownloadNoFolder, IoError>;

// GET url (redirects followed, at most 10 and only to http or https; 400 to 599 refused) and
// stream the body into dest through the atomic replacement.
Expected<void, DownloadFailure> download_to_file(const std::string& url, const path::Bytes& dest);

// The message the user sees for a failure to save into dest.
std::string describe_download_failure(const path::Bytes& dest, const DownloadFailure& failure);

// The body of a save thread: dialog, request, file; failures as error dialogs.
void save_download(shell::AppHandle app, DownloadRequest request);

// The main window's download policy: always false (the web view's own download is
// cancelled). Main thread; never blocks.
bool route_download(const shell::AppHandle& app, const std::shared_ptr<const ServerOrigin>& server_origin,
                    const shell::Window& window, const std::string& url);
shell::DownloadPolicy download_policy(shell::AppHandle app, std::shared_ptr<const ServerOrigin> server_origin);

}  // namespace corv::app::saving
