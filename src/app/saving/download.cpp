#include "app/saving/download.hpp"

#include <fcntl.h>

#include <cctype>
#include <optional>

#include "app/command_errors.hpp"
#include "app/dialogs.hpp"
#include "app/navigation.hpp"
#include "app/saving/atomic_file.hpp"
#include "app/saving/curl_client.hpp"
#include "app/saving/save_dialog.hpp"
#include "app/saving/save_names.hpp"
#include "common/thread.hpp"
#include "server/process.hpp"

namespace corv::app::saving {
namespace {

// libcurl hands the body over in pieces of this size at most.
constexpr long kCopyChunk = 512 * 1024;
constexpr uint64_t kWritebackStep = 8u << 20;

// Follows the transfer through libcurl's callbacks: the file is created only once the final
// answer's headers are in, so nothing is written for a refused or redirected answer.
struct Transfer {
  const path::Bytes* dest = nullptr;
  int status = 0;
  bool location = false;
  std::optional<AtomicReplacement> file;
  std::optional<DownloadFailure> failure;  // ours, not the network's
  bool body_started = false;
  uint64_t written = 0;
  uint64_t flushed = 0;

  // The final answer's headers are complete: the body starts.
  bool start_body() {
    body_started = true;
    if (!path::parent(*dest)) {
      failure = DownloadNoFolder{};
      return false;
    }
    auto f = AtomicReplacement::begin(*dest);
    if (!f) {
      failure = f.error();
      return false;
    }
    file.emplace(std::move(*f));
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    t->status = 0;
    t->location = false;
    if (sp != std::string_view::npos && sp + 3 < line.size()) {
      for (size_t i = sp + 1; i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        t->status = t->status * 10 + (line[i] - '0');
    }
    return n;
  }
  if (line.size() >= 9) {
    std::string head;
    for (char c : line.substr(0, 9)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "location:") t->location = true;
  }
  if (line == "\r\n" || line == "\n") {
    bool interim = t->status >= 100 && t->status < 200;
    bool hop = t->status >= 300 && t->status < 400 && t->location;
    // Refused statuses end in libcurl (fail on error) before any body.
    if (!interim && !hop && t->status < 400 && !t->body_started && !t->start_body()) return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->file) {
    // A body without a header block we recognised (HTTP/0.9 is off, so this is rare).
    if (t->body_started || !t->start_body()) return 0;
  }
  if (auto w = write_all(t->file->fd(), std::string_view(data, n)); !w) {
    t->failure = w.error();
    return 0;
  }
  t->written += n;
  // Start the disk's writeback while the rest still arrives, so the final fsync has little
  // left to wait for. Only a hint: the fsync before the rename is what counts.
  if (t->written - t->flushed >= kWritebackStep) {
    (void)::sync_file_range(t->file->fd(), static_cast<off_t>(t->flushed),
                            static_cast<off_t>(t->written - t->flushed), SYNC_FILE_RANGE_WRITE);
    t->flushed = t->written;
  }
  return n;
}

IoError interrupted() { return IoError::custom(IoErrorKind::UnexpectedEof, "the download ended early"); }

}  // namespace

Expected<void, DownloadFailure> download_to_file(const std::string& url, const path::Bytes& dest) {
  CurlHandle h = new_local_handle();
  if (!h) return unexpected(DownloadFailure(DownloadUnavailable{}));
  Transfer t;
  t.dest = &dest;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxDownloadRedirects);
  // A redirect may only lead to another web address, never to a file or another protocol.
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, kCopyChunk);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h.get());
  if (t.failure) return unexpected(std::move(*t.failure));
  if (rc != CURLE_OK) {
    if (!t.body_started) return unexpected(DownloadFailure(DownloadUnavailable{}));
    // The body broke off: a reset connection, or fewer bytes than announced.
    return unexpected(DownloadFailure(rc == CURLE_RECV_ERROR ? IoError::from_errno(ECONNRESET) : interrupted()));
  }
  if (!t.file && !t.start_body()) return unexpected(std::move(*t.failure));
  if (auto c = t.file->commit(); !c) return unexpected(DownloadFailure(c.error()));
  return {};
}

std::string describe_download_failure(const path::Bytes& dest, const DownloadFailure& failure) {
  if (std::holds_alternative<DownloadUnavailable>(failure)) return kDownloadUnavailable;
  if (std::holds_alternative<DownloadNoFolder>(failure)) return "Choose a file inside a writable folder.";
  return describe_save_failure(dest, std::get<IoError>(failure));
}

void save_download(shell::AppHandle app, DownloadRequest request) {
  std::string suggested = download_suggested_name(request.url);
  auto dest = choose_save_path(app, request.window.label(), suggested, downloads_folder());
  if (!dest) return;
  auto r = download_to_file(request.url, *dest);
  if (!r) show_message(app, describe_download_failure(*dest, r.error()));
}

bool route_download(const shell::AppHandle& app, const std::shared_ptr<const ServerOrigin>& server_origin,
                    const shell::Window& window, const std::string& url) {
  const std::string* origin = server_origin ? server_origin->get() : nullptr;
  if (origin && same_origin(*origin, url)) {
    DownloadRequest request{window, url};
    if (!spawn_thread([app, request = std::move(request)]() mutable { save_download(app, std::move(request)); }))
      show_message(app, kDownloadUnavailable);
  } else if (!is_app_origin(url)) {
    open_external_link(
        url,
        [app](const std::string& u, std::function<void(bool)> done) {
          app.open_url(u, [done = std::move(done)](Expected<void, std::string> r) { done(bool(r)); });
        },
        [app](const std::string& text) { show_message(app, text); });
  }
  return false;
}

shell::DownloadPolicy download_policy(shell::AppHandle app, std::shared_ptr<const ServerOrigin> server_origin) {
  return [app, server_origin](const shell::Window& window, const std::string& url) {
    return route_download(app, server_origin, window, url);
  };
}

}  // namespace corv::app::saving
