/*
 * Takes the pending update out of the shared state, checks the staged files by digest, renames the
 * new build over the installed one and, if asked, starts it. If that start fails, the recovery
 * copy is put back through a temporary file. An error on the way leads to a second stage that
 * looks for a file still matching the old digest, writes a report, and starts that file when a
 * restart was wanted. The update's lock is released last, after the renames, starts and reporting.
 */
#include "app/updates/apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/updates/cleanup.hpp"
#include "app/updates/files.hpp"
#include "app/updates/update_state.hpp"
#include "common/child.hpp"
#include "common/fs.hpp"
#include "data/log.hpp"
#include "launch.hpp"

extern char** environ;

namespace corv::app::updates {
namespace {

constexpr size_t kCmdlineLimit = 1 << 20;

// The '=' must follow the name directly, so CORV_HOME matches "CORV_HOME=/x" but not
// "CORV_HOME_OLD=/x". The size test comes first to keep that index in range.
bool has_name(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// Standard input on the null device for the child only: the child inherits 0, 1 and 2 as
// they are at the fork, so 0 is swapped around the spawn and put back.
class NullStdin {
 public:
  NullStdin() {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    // The lowest number allowed is 3, so the saved copy never lands on a standard stream, and
    // close-on-exec keeps it out of the child. The dup2 below gives descriptor 0 without that
    // flag, so the child does keep the null device.
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (::dup2(null_fd, 0) < 0) {
      if (saved_ >= 0) ::close(saved_);
      saved_ = -2;
    }
    ::close(null_fd);
  }
  ~NullStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else if (saved_ == -1) {
      ::close(0);  // 0 was closed before
    }
  }
  NullStdin(const NullStdin&) = delete;
  NullStdin& operator=(const NullStdin&) = delete;

 private:
  int saved_ = -2;  // -2: nothing changed; -1: 0 was not open
};

// Copies from into a new temporary file in folder (bytes and permission bits), synced.
Expected<TempFile, IoError> copy_to_temp(const path::Bytes& from, const path::Bytes& folder) {
  auto src = fs::open_path(from, O_RDONLY);
  if (!src) return unexpected(src.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*src};
  struct stat st {};
  if (fstat(*src, &st) != 0) return unexpected(IoError::last_os_error());
  auto temp = create_temp_file(folder);
  if (!temp) return unexpected(temp.error());
  // From here on a failure must close and delete the temporary file, or a partial copy would stay
  // in the folder.
  auto fail = [&](IoError e) -> Expected<TempFile, IoError> {
    ::close(temp->fd);
    (void)fs::remove_file(temp->path);
    return unexpected(std::move(e));
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(*src, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last_os_error());
    if (n == 0) break;
    if (auto w = write_all(temp->fd, buf.data(), static_cast<size_t>(n)); !w) return fail(w.error());
  }
  // Only the permission bits are carried over: mode 0100755 becomes 0755, and set-user-ID or
  // set-group-ID bits are dropped.
  if (::fchmod(temp->fd, st.st_mode & 0777) != 0) return fail(IoError::last_os_error());
  if (auto s = sync_fd(temp->fd); !s) return fail(s.error());
  ::close(temp->fd);
  // Marks the descriptor as closed, since its number may be reused; callers go on with the path
  // alone.
  temp->fd = -1;
  return temp;
}

// Best effort: a report that cannot be opened or written is given up silently, and an earlier
// report is replaced.
void write_report(const path::Bytes& report, const std::string& message) {
  auto fd = fs::open_path(report, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return;
  (void)write_all(*fd, message.data(), message.size());
  (void)sync_fd(*fd);
  ::close(*fd);
}

struct Paths {
  path::Bytes installed, recovery, next, marker, report;
};

// Puts the recovery copy back over the installed path; the error text when it could not.
std::optional<std::string> roll_back(const PendingUpdate& p, const Paths& paths) {
  // Works on a copy so that the recovery file itself stays in place if a later step fails.
  auto temp = copy_to_temp(paths.recovery, p.staging_folder);
  if (!temp) return temp.error().text;
  auto drop = [&] { (void)fs::remove_file(temp->path); };
  // Two conditions guard the overwrite: the copy must be the old build, and the installed file
  // must still be the new build this update put there. A file that something else has changed
  // since is left alone.
  if (!file_has_digest(temp->path, p.installed_digest) || !file_has_digest(paths.installed, p.new_digest)) {
    drop();
    return std::string("The installed app or recovery copy changed.");
  }
  // The name is free at this point because apply_update has already renamed the staged build away
  // from it; a file that has appeared there since is not overwritten.
  if (auto m = move_no_replace(temp->path, paths.next); !m) {
    drop();
    return m.error().text;
  }
  if (auto r = fs::rename_path(paths.next, paths.installed); !r) return r.error().text;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& own_args) {
  // Skipping two entries relies on a match meaning that both the flag and its path are present.
  // With a match, {"--import-corv", path, "-v"} becomes {"-v"}, so the relaunched app does not
  // import the project again.
  if (match_launch_argument(own_args)) return std::vector<std::string>(own_args.begin() + 2, own_args.end());
  return own_args;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  auto fd = fs::open_path("/proc/self/cmdline", O_RDONLY);
  if (!fd) return out;
  std::string bytes;
  char buf[8192];
  while (bytes.size() < kCmdlineLimit) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  size_t start = 0;
  bool first = true;
  // Arguments are separated by NUL bytes and empty ones are kept: "app\0\0-v\0" skips "app", then
  // gives "" and "-v".
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (!first) out.push_back(bytes.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

Expected<pid_t, IoError> start_installed_app(const path::Bytes& installed, const path::Bytes& data_folder,
                                             const std::vector<std::string>& args, const path::Bytes& program) {
  child::DetachedProgram prog;
  prog.path = program;
  prog.argv.push_back(program);
  prog.argv.insert(prog.argv.end(), args.begin(), args.end());
  prog.stdio_on_dev_null = false;
  if (!path::equal(program, installed)) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      // Inherited values are dropped before the new ones are added, so each name appears once and
      // the child cannot pick up an old one.
      if (has_name(entry, "CORV_HOME") || has_name(entry, "CORV_RECOVERY_INSTALL")) continue;
      env.push_back(std::move(entry));
    }
    env.push_back("CORV_HOME=" + data_folder);
    env.push_back("CORV_RECOVERY_INSTALL=" + installed);
    prog.env = std::move(env);
  }
  // Swaps descriptor 0 for the whole process, so it is declared just before the spawn and undone
  // when the function returns, after the child exists.
  NullStdin null_stdin;
  return child::spawn_detached(prog);
}

void apply_update(PendingUpdate p, bool clean, const path::Bytes& data_folder, const ApplyInputs& inputs) {
  if (!clean) {
    log_line("Update cancelled because the server did not stop cleanly.");
    p.keep();
    p.release_lock();
    return;
  }
  p.keep();
  Paths paths;
  paths.installed = p.installed_path;
  // With an installed path ending in "app" and staging folder S, the recovery copy is S/app and
  // the staged build S/app.next.
  paths.recovery = path::join(p.staging_folder, path::file_name(p.installed_path).value_or(""));
  paths.next = path::with_extension(paths.recovery, "next");
  paths.marker = path::join(p.staging_folder, kMarkerName);
  paths.report = path::join(p.staging_folder, kErrorLogName);
  log_line("Applying update. Recovery copy at " + path::display(paths.recovery));

  auto start = [&](const path::Bytes& program) -> Expected<void, IoError> {
    auto pid = start_installed_app(paths.installed, data_folder, inputs.args, program);
    if (!pid) return unexpected(pid.error());
    if (inputs.started) inputs.started(*pid);
    return {};
  };

  std::optional<std::string> error;
  // All three files are checked before anything is changed: the staged build must have the new
  // digest, and the recovery copy and the installed file the old one. The marker is removed only
  // on the two branches that finish without an error, so it stays after a failure.
  if (!file_has_digest(paths.next, p.new_digest) || !file_has_digest(paths.recovery, p.installed_digest) ||
      !file_has_digest(paths.installed, p.installed_digest)) {
    error = "The update or the installed app changed.";
  } else if (auto renamed = fs::rename_path(paths.next, paths.installed); !renamed) {
    error = renamed.error().text;
  } else if (!p.restart) {
    (void)fs::remove_file(paths.marker);
  } else if (auto started = start(paths.installed); started) {
    (void)fs::remove_file(paths.marker);
  } else {
    // The start error is kept even when the rollback works, so the block below still runs and
    // restarts the old build.
    std::string s = started.error().text;
    auto rollback = roll_back(p, paths);
    error = rollback ? s + " Rollback failed: " + *rollback : s;
  }

  if (error) {
    std::optional<path::Bytes> candidate;
    // The installed path is preferred and holds the old build after a good rollback. If the
    // rollback failed and the new build is still there, the recovery copy is chosen, and
    // start_installed_app then sets the two variables that tell it where it came from.
    if (file_has_digest(paths.installed, p.installed_digest)) {
      candidate = paths.installed;
    } else if (file_has_digest(paths.recovery, p.installed_digest)) {
      candidate = paths.recovery;
    }
    std::string message =
        candidate ? *error + " The verified previous version is at " + path::display(*candidate) + "."
                  : *error + " No verified previous version remains at " + path::display(paths.installed) + " or " +
                        path::display(paths.recovery) + ".";
    // Written before the restart so that it is on disk when the old version starts. A restart
    // failure is added afterwards and reaches only the log and standard error.
    write_report(paths.report, message);
    if (candidate && p.restart) {
      if (auto started = start(*candidate); !started)
        message += " Could not restart it: " + started.error().text;
    }
    std::string line = "Could not apply desktop update: " + message;
    log_line(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  p.release_lock();
}

void apply_pending_update(bool clean, const path::Bytes& data_folder) {
  std::optional<PendingUpdate> pending;
  {
    auto state = try_lock_update_state();
    if (!state) return;  // an update command still runs: its folder waits for the next start
    // Moving from an optional leaves it engaged, so the reset is what stops a later caller from
    // finding the update again. The block ends before the installation, so the shared state is not
    // held during the file work.
    pending = std::move((*state)->pending);
    (*state)->pending.reset();
  }
  if (!pending) return;
  ApplyInputs inputs;
  inputs.args = relaunch_arguments(own_arguments());
  apply_update(std::move(*pending), clean, data_folder, inputs);
}

}  // namespace corv::app::updates
