/*
 * Decides which folder holds the program's data and prepares it. resolve_data_folder collects the
 * environment, the executable's path and the home folder, then choose_data_folder tries --data,
 * CORV_HOME, the installed layout, a data folder beside the executable and last the home folder. A
 * folder that already exists must pass a probe write before it is returned. Failures come back as
 * text for the user, except that a folder beside the executable that cannot be created gives way
 * to the home folder with a notice. On success the cache/server path is sent on the channel before
 * the result returns.
 */
#include "data/data_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "data/log.hpp"

namespace corv {
namespace {

constexpr const char* kMakeWritable =
    "\n\nMake the folder writable, or start Corvane with --data <folder> to keep the data in "
    "another folder.";

std::string cannot_write_message(std::string_view description, const std::string& folder,
                                 const std::string& error) {
  return "Corvane cannot write to " + std::string(description) + ", " + path::display(folder) +
         ": " + error + kMakeWritable;
}

std::string keeps_data_message(const std::string& folder, const std::string& error) {
  return "Corvane keeps its data in " + path::display(folder) + ", but cannot write there: " +
         error + kMakeWritable;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size; the loop below doubles
  // the buffer on ERANGE until it reaches 1 MiB.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    // pw_dir points into buf, so the text is copied out before buf is destroyed.
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> own_executable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink reports no truncation and adds no terminator. A result that fills the buffer may have
  // been cut, so the path counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string current_directory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// std::to_string has no overload for this type. Digits come off the low end and go in at the
// front: 120 grows as "0", "20", "120".
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

ResolvedLaunch resolved(std::string folder, DataSource source,
                        std::optional<std::string> migrate_from, std::optional<std::string> notice,
                        const LaunchOptions& options) {
  ResolvedLaunch r;
  r.data_folder.path = std::move(folder);
  r.data_folder.migrate_from = std::move(migrate_from);
  r.data_folder.notice = std::move(notice);
  r.data_folder.source = source;
  r.args = options.args;
  return r;
}

// The rules in order; the first that applies decides.
Expected<ResolvedLaunch, std::string> choose_data_folder(const LaunchOptions& options,
                                                         const DataFolderInputs& in) {
  // Needed by more than the last rule: the installed and portable rules use it as the possible
  // migration source, and the notice names it.
  const std::optional<std::string> home_data = home_data_folder(in);

  // An explicit choice has no fallback: if the folder cannot be created or written, the error is
  // returned and no later rule is tried. It gets no migration source either.
  if (options.data) {
    std::string folder = path::join(in.current_dir, *options.data);
    if (auto ok = ensure_data_folder(folder, "the folder given with --data"); !ok)
      return unexpected(ok.error());
    return resolved(folder, DataSource::Flag, std::nullopt, std::nullopt, options);
  }

  // An empty CORV_HOME counts as unset. A set one is as binding as --data.
  if (in.corv_home && !in.corv_home->empty()) {
    std::string folder = path::join(in.current_dir, *in.corv_home);
    if (auto ok = ensure_data_folder(folder, "the folder CORV_HOME names"); !ok)
      return unexpected(ok.error());
    return resolved(folder, DataSource::Env, std::nullopt, std::nullopt, options);
  }

  // Filled only when the folder beside the executable cannot be created, and carried down to the
  // home result at the end.
  std::optional<std::string> notice;
  if (in.executable) {
    const std::string& exe = *in.executable;
    std::string marker = installed_marker(exe);
    auto marker_st = fs::stat_path(marker);
    // Only ENOENT proves that the marker is absent. With another error, such as EACCES, the layout
    // stays undecided, and carrying on could start the program on the wrong folder.
    if (!marker_st && marker_st.error().code != ENOENT)
      return unexpected(cannot_check_error(marker, marker_st.error()));

    if (marker_st) {
      auto xdg = xdg_data_home(in);
      if (!xdg) return unexpected(no_local_data_error());
      // With XDG_DATA_HOME unset and HOME=/home/u this is /home/u/.local/share/Corvane/data.
      std::string folder = path::join(path::join(*xdg, "Corvane"), "data");
      if (auto ok = ensure_data_folder(folder, "the installed app's data folder"); !ok)
        return unexpected(ok.error());
      auto from = migration_source(folder, home_data);
      if (!from) return unexpected(from.error());
      // from is an Expected around an optional, so *from is still an optional, empty when there is
      // nothing to migrate.
      return resolved(folder, DataSource::Installed, *from, std::nullopt, options);
    }

    if (auto exe_dir = path::parent(exe)) {
      std::string folder = path::join(*exe_dir, "data");
      bool usable = false;
      if (fs::is_directory(folder)) {
        // An existing folder that refuses writes is an error, not a reason to fall back: the home
        // folder would hide the data already kept here.
        if (auto ok = write_check(folder); !ok)
          return unexpected(keeps_data_message(folder, ok.error().text));
        usable = true;
      } else if (auto made = fs::create_dir(folder); made) {
        // Make the new entry durable before the server fills it.
        auto dir = fs::open_path(*exe_dir, O_RDONLY | O_DIRECTORY);
        // A failed sync is only logged, since the folder exists and can be used either way.
        if (!dir) {
          log_line("Could not sync " + path::display(*exe_dir) + ": " + dir.error().text);
        } else {
          if (fsync(*dir) != 0)
            log_line("Could not sync " + path::display(*exe_dir) + ": " +
                     IoError::last_os_error().text);
          ::close(*dir);
        }
        usable = true;
      } else if (made.error().code == EEXIST) {
        // is_directory said no, yet the name exists. Another process may have created the folder
        // between the two calls, so it is tested again; a plain file still fails and gets its own
        // message.
        if (!fs::is_directory(folder))
          return unexpected(data_not_a_folder_error(folder));
        if (auto ok = data_folder_write_check(folder); !ok) return unexpected(ok.error());
        usable = true;
      } else {
        // The one failure that falls through. There is no folder here whose data could be
        // overlooked, so usable stays false, control reaches the home rule and the user is told
        // why.
        notice = "Corvane could not create its data folder " + path::display(folder) + " (" +
                 made.error().text + "), so it keeps its data in " +
                 describe_home_data_folder(home_data) + ".";
      }
      if (usable) {
        auto from = migration_source(folder, home_data);
        if (!from) return unexpected(from.error());
        return resolved(folder, DataSource::Portable, *from, std::nullopt, options);
      }
    }
  }

  // Reached when the executable or its parent is unknown, or when the folder beside it could not
  // be created. The home folder is itself the migration source of the other rules, so none is
  // passed on.
  if (!home_data) return unexpected(no_home_folder_error());
  if (auto ok = ensure_data_folder(*home_data, "the data folder in the home folder"); !ok)
    return unexpected(ok.error());
  return resolved(*home_data, DataSource::Home, std::nullopt, notice, options);
}

}  // namespace

DataFolderInputs gather_data_folder_inputs() {
  DataFolderInputs in;
  in.corv_home = env_value("CORV_HOME");
  in.executable = own_executable();
  in.xdg_data_home = env_value("XDG_DATA_HOME");
  in.home_env = env_value("HOME");
  in.user_home = user_database_home();
  in.current_dir = current_directory();
  return in;
}

std::optional<std::string> home_folder(const DataFolderInputs& in) {
  if (in.home_env && !in.home_env->empty()) return in.home_env;
  if (in.user_home && !in.user_home->empty()) return in.user_home;
  return std::nullopt;
}

std::optional<std::string> xdg_data_home(const DataFolderInputs& in) {
  // The XDG rules call a relative value invalid, so it is treated like an unset one.
  if (in.xdg_data_home && path::is_absolute(*in.xdg_data_home)) return in.xdg_data_home;
  if (auto home = home_folder(in)) return path::join(*home, ".local/share");
  return std::nullopt;
}

std::optional<std::string> home_data_folder(const DataFolderInputs& in) {
  if (auto home = home_folder(in)) return path::join(*home, ".corvane");
  return std::nullopt;
}

Expected<ResolvedLaunch, std::string> resolve_data_folder(
    const ServerFolderSender& folder_tx, const Expected<LaunchOptions, std::string>& options) {
  if (!options) return unexpected(options.error());
  return resolve_data_folder(folder_tx, options, gather_data_folder_inputs());
}

Expected<ResolvedLaunch, std::string> resolve_data_folder(
    const ServerFolderSender& folder_tx, const Expected<LaunchOptions, std::string>& options,
    const DataFolderInputs& inputs) {
  if (!options) return unexpected(options.error());
  auto result = choose_data_folder(*options, inputs);
  // Sent only on success: for /srv/data the message is /srv/data/cache/server. A failed send does
  // not change the result.
  if (result)
    (void)folder_tx.send(path::join(path::join(result->data_folder.path, "cache"), "server"));
  return result;
}

Expected<void, std::string> ensure_data_folder(const std::string& folder,
                                               std::string_view description) {
  auto made = fs::create_dir_all(folder);
  if (!made) return unexpected(cannot_write_message(description, folder, made.error().text));
  // Creation alone proves too little: a folder that was already there can still refuse new files.
  if (auto ok = write_check(folder); !ok)
    return unexpected(cannot_write_message(description, folder, ok.error().text));
  return {};
}

// Creates a real file because permission bits do not show every obstacle, such as a file system
// out of inodes. O_EXCL makes the call fail on a name already taken, so the removal below cannot
// hit a file that was there before. A failed removal is ignored, as the creation has already
// answered the question.
Expected<void, IoError> write_check(const std::string& folder) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned __int128 nanos = 0;
  // A time before 1970 would wrap when made unsigned, so the stamp stays 0 then. Otherwise 5 s and
  // 7 ns give 5000000007.
  if (now.tv_sec >= 0)
    nanos = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
            static_cast<unsigned __int128>(now.tv_nsec);
  std::string name =
      ".corvane-write-check-" + std::to_string(getpid()) + "-" + u128_decimal(nanos);
  std::string file = path::join(folder, name);
  auto fd = fs::open_path(file, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd) return unexpected(fd.error());
  ::close(*fd);
  (void)fs::remove_file(file);
  return {};
}

Expected<void, std::string> data_folder_write_check(const std::string& folder) {
  if (auto ok = write_check(folder); !ok)
    return unexpected(keeps_data_message(folder, ok.error().text));
  return {};
}

// A home data folder that exists and differs from folder is returned at once. Otherwise the
// .copying marker decides: without it there is nothing to migrate; with it a copy was interrupted,
// so the home path is returned even though no directory is there now. If that path is unknown or
// is folder itself, the interrupted copy cannot be checked and the result is an error.
Expected<std::optional<std::string>, std::string> migration_source(
    const std::string& folder, const std::optional<std::string>& home_data) {
  std::optional<std::string> candidate;
  if (home_data && !path::equal(*home_data, folder)) {
    if (fs::is_directory(*home_data)) return std::optional<std::string>(*home_data);
    candidate = home_data;
  }
  std::string marker = path::join(folder, ".copying");
  // lstat does not follow links, so a dangling symbolic link with this name still counts as a
  // marker.
  auto st = fs::lstat_path(marker);
  if (!st) {
    if (st.error().code == ENOENT) return std::optional<std::string>();
    return unexpected(cannot_check_error(marker, st.error()));
  }
  if (candidate) return candidate;
  return unexpected("Cannot verify the interrupted copy in " + path::display(marker) +
                    " without the original home folder path.");
}

std::string describe_home_data_folder(const std::optional<std::string>& home_data) {
  return home_data ? path::display(*home_data) : std::string(".corvane");
}

std::string no_local_data_error() {
  return "Cannot locate local application data for the installed app.";
}

std::string installed_marker(std::string_view executable) {
  return path::with_extension(executable, "installed");
}

std::string cannot_check_error(std::string_view p, const IoError& e) {
  return "Cannot check " + path::display(p) + ": " + e.text;
}

std::string data_not_a_folder_error(std::string_view folder) {
  return "Corvane keeps its data in a folder named data next to the app, but " +
         path::display(folder) +
         " is not a folder.\n\nMove it away, or start Corvane with --data <folder> to keep the "
         "data in another folder.";
}

std::string no_home_folder_error() {
  return "Corvane found no folder for its data: the home folder is unknown. Start it with "
         "--data <folder>.";
}

bool parent_is_writable(std::string_view p) {
  auto parent = path::parent(p);
  // access takes a C string, so a path with an embedded NUL would be cut short and a different
  // folder tested.
  if (!parent || parent->find('\0') != std::string::npos) return false;
  if (!fs::is_directory(*parent)) return false;
  // "" is the current directory.
  std::string dir = parent->empty() ? std::string(".") : *parent;
  // Adding an entry to a directory needs search permission as well as write permission. access
  // answers for the real user, not the effective one.
  return access(dir.c_str(), W_OK | X_OK) == 0;
}

// The result refers to a string inside folder, so folder must outlive it; passing a temporary
// would leave the reference dangling.
const std::string& data_folder_in_use(const DataFolder& folder) {
  if (!folder.migrate_from) return folder.path;
  // The top-level entries that hold user data.
  static constexpr std::string_view kDataNames =
      "[\"settings.json\", \"recent.json\", \"projects\", \"catalog\", \"printers\"]\n";
  // Built once on first use, with the initialisation guarded by the language against concurrent
  // callers, and never freed, so it stays valid during exit.
  static const std::vector<std::string>* names = [] {
    auto* out = new std::vector<std::string>();
    auto parsed = json::parse(kDataNames);
    if (parsed)
      for (const auto& v : *parsed) out->push_back(v.get<std::string>());
    return out;
  }();
  // Either migration.json or a single listed entry, say projects, is enough to settle on the new
  // folder. The old one is chosen only when none is found and it is still a directory.
  if (fs::stat_path(path::join(folder.path, "migration.json"))) return folder.path;
  for (const auto& name : *names)
    if (fs::stat_path(path::join(folder.path, name))) return folder.path;
  if (fs::is_directory(*folder.migrate_from)) return *folder.migrate_from;
  return folder.path;
}

}  // namespace corv
