// The data folder: settings, atomic writes and the one-time migration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <condition_variable>
#include <thread>

#include "demo.hpp"

namespace fs = std::filesystem;

namespace demo {

// Looks after the data folder: the settings file, the replacement of files as a whole and the
// one-time copy from another folder. Settings and the migration record are written through
// write_file_atomic, so a reader finds either the old content or the new. ensure_settings,
// read_settings and write_settings each hold settings_mu for one call, and valid_settings decides
// for reading and recovery alike what counts as undamaged. The functions that write report success
// as an empty string and failure as text built here.
std::string error_text(int err) {
  const char* name = nullptr;
  switch (err) {
    case EADDRINUSE: name = "EADDRINUSE"; break;
    case EACCES: name = "EACCES"; break;
    case ENOENT: name = "ENOENT"; break;
    case EADDRNOTAVAIL: name = "EADDRNOTAVAIL"; break;
    case ENOSPC: name = "ENOSPC"; break;
    case EISDIR: name = "EISDIR"; break;
    case ENOTDIR: name = "ENOTDIR"; break;
    default: break;
  }
  std::string text = std::strerror(err);
  // bind_failure in http.cpp searches for "EADDRINUSE", so the symbolic name must stay in the
  // text.
  if (name) text += std::string(" (") + name + ")";
  return text;
}

std::string write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  fs::path target(path);
  // The temporary file sits beside the target because rename cannot cross file systems. Process id
  // and counter keep writers apart: the first write of settings.json in process 1234 uses
  // ".settings.json.1234-0.tmp".
  std::string tmp = (target.parent_path() /
                     ("." + target.filename().string() + "." + std::to_string(getpid()) + "-" +
                      std::to_string(counter++) + ".tmp"))
                        .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return error_text(errno);
  // open applies the umask to mode; fchmod then sets exactly the bits asked for.
  if (::fchmod(fd, mode) != 0) {
    // errno is saved first, since close and unlink may change it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return error_text(e);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return error_text(e);
    }
    // write may take less than it was given: of 100 bytes it may accept 60, and the next round
    // offers the other 40.
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a power cut could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return error_text(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return error_text(e);
  }
  return {};
}

namespace {

std::mutex settings_mu;

nlohmann::json default_settings() {
  return {{"format", "corvane-settings"}, {"formatVersion", 1}, {"settings", {{"theme", "system"}}}};
}

std::string settings_path(const std::string& home) { return (fs::path(home) / "settings.json").string(); }

// Appends to *out, so callers pass an empty string. *err is written only on failure.
bool read_whole(const std::string& path, std::string* out, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool valid_settings(const nlohmann::json& j) {
  // contains comes before each [], which must not be used on a const object for a key it lacks.
  // The version must be the integer 1; 1.0 is refused.
  return j.is_object() && j.value("format", "") == "corvane-settings" &&
         j.contains("formatVersion") && j["formatVersion"].is_number_integer() &&
         j["formatVersion"] == 1 && j.contains("settings") && j["settings"].is_object();
}

}  // namespace

std::string ensure_settings(const std::string& home) {
  std::lock_guard lk(settings_mu);
  struct stat st;
  std::string path = settings_path(home);
  // Any existing entry is left alone, damaged or not, so recover_settings has to move the file
  // aside first.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return "Cannot read " + path + ": " + error_text(errno);
  std::string err = write_file_atomic(path, default_settings().dump(2) + "\n");
  if (!err.empty()) return "Cannot write " + path + ": " + err;
  return {};
}

nlohmann::json read_settings(const std::string& home, std::string* error) {
  std::lock_guard lk(settings_mu);
  std::string text;
  int err = 0;
  std::string path = settings_path(home);
  if (!read_whole(path, &text, &err)) {
    // A missing file is no error: the defaults are returned and nothing is written.
    if (err == ENOENT) return default_settings();
    *error = "Cannot read " + path + ": " + error_text(err);
    return nullptr;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!valid_settings(j)) {
    *error = path + " is damaged. Run the server with --recover to replace it.";
    return nullptr;
  }
  return j;
}

std::string write_settings(const std::string& home, const nlohmann::json& settings) {
  std::lock_guard lk(settings_mu);
  std::string path = settings_path(home);
  std::string err = write_file_atomic(path, settings.dump(2) + "\n");
  if (!err.empty()) return "Cannot write " + path + ": " + err;
  return {};
}

// Takes no lock itself, because ensure_settings locks settings_mu and a std::mutex must not be
// locked twice by one thread.
std::string recover_settings(const std::string& home) {
  std::string path = settings_path(home);
  std::string text;
  int err = 0;
  if (read_whole(path, &text, &err) && valid_settings(nlohmann::json::parse(text, nullptr, false)))
    return "Nothing to recover in " + home + ".";
  // After a file that could be read but is not valid, err is still 0 and the code goes on to the
  // rename.
  if (err == ENOENT) {
    std::string e = ensure_settings(home);
    return e.empty() ? "Wrote fresh settings to " + path + "." : e;
  }
  std::string aside = path + ".damaged";
  // An earlier ".damaged" file is replaced by this one.
  if (::rename(path.c_str(), aside.c_str()) != 0) return "Cannot move " + path + " aside: " + error_text(errno);
  std::string e = ensure_settings(home);
  if (!e.empty()) return e;
  return "Moved the damaged " + path + " to " + aside + " and wrote fresh settings.";
}

namespace {
std::string record_text(const nlohmann::json& rec) {
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
}  // namespace

void migrate_from(const std::string& from, const std::string& home, void (*announce)()) {
  std::error_code ec;
  if (from.empty() || !fs::is_directory(from, ec)) return;
  if (fs::equivalent(from, home, ec)) return;
  fs::path record = fs::path(home) / "migration.json";
  if (fs::exists(record, ec)) return;  // started earlier: the data is here already
  // A long copy keeps saying so, so that the shell never takes it for a server that hangs.
  std::mutex announce_mu;
  std::condition_variable done_cv;
  bool done = false;
  auto say = [&] {
    std::lock_guard lk(announce_mu);
    announce();
  };
  say();
  std::thread ticker([&] {
    // wait_for gives up the lock while waiting and holds it again during announce, so the ticker
    // and say do not announce at the same time.
    std::unique_lock lk(announce_mu);
    while (!done_cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; })) announce();
  });
  nlohmann::json rec = {{"from", from}, {"state", "copying"}};
  // The record is written before the first copy; if that fails, nothing is copied.
  std::string err = write_file_atomic(record.string(), record_text(rec));
  if (err.empty()) {
    for (const char* name : {"settings.json", "recent.json", "projects", "catalog", "printers"}) {
      fs::path src = fs::path(from) / name, dst = fs::path(home) / name;
      // symlink_status looks at the link itself, so a dangling link also counts as present.
      // Whatever home already has is kept.
      if (!fs::exists(fs::symlink_status(src, ec)) || fs::exists(fs::symlink_status(dst, ec))) continue;
      say();
      fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) diag("cannot copy " + src.string() + ": " + ec.message());
    }
  }
  {
    std::lock_guard lk(announce_mu);
    // Set under the lock, or the ticker could miss the notification between its check and its wait
    // and sleep on for up to five seconds.
    done = true;
  }
  done_cv.notify_all();
  // The thread uses this function's locals and must have ended before they go.
  ticker.join();
  if (!err.empty()) {
    diag("cannot record the migration from " + from + ": " + err);
    return;
  }
  rec["state"] = "done";
  err = write_file_atomic(record.string(), record_text(rec));
  if (!err.empty()) diag("cannot record the migration from " + from + ": " + err);
}

}  // namespace demo
