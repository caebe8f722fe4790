/*
 * Removes what earlier update attempts left in staging folders beside the executable, keeping at
 * most one previous version in the folders it clears. It gathers matching folders, locks the
 * parent folder, and goes through them from newest to oldest, comparing the executable inside with
 * the running one by SHA-256. Folders holding anything unexpected are left in place, apart from a
 * leftover marker. The result says whether an earlier update seems not to have finished, which is
 * judged from files other than the previous executable.
 */
#include "app/updates/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/updates/files.hpp"
#include "common/fs.hpp"
#include "data/log.hpp"

namespace corv::app::updates {
namespace {

// The length is checked first, so the loop sees exactly six characters. For ".tmp", the name
// ".tmpA1b2C3" passes with 10 characters, while ".tmpA1b2C" and ".tmpA1b2C-" fail.
bool alnum_suffix(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

struct Candidate {
  struct timespec mtime;
  path::Bytes path;
};

// Equal seconds are decided by nanoseconds and equal times by path, so the order, and with it the
// version that is kept, does not depend on the order of the listing.
bool newer_first(const Candidate& a, const Candidate& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return path::components(a.path) > path::components(b.path);
}

// Names in a folder as the system delivers them; an entry that cannot be read ends the
// listing with readable false.
struct Listing {
  std::vector<std::string> names;
  bool complete = true;
};

Expected<Listing, IoError> list_folder(const path::Bytes& folder) {
  auto fd = fs::open_path(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  // On success the stream owns the descriptor and closedir closes it. On failure it is still ours
  // to close, and errno is saved first because close may change it.
  DIR* dir = fdopendir(*fd);
  if (!dir) {
    int e = errno;
    ::close(*fd);
    return unexpected(IoError::from_errno(e));
  }
  Listing out;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (!ent) {
      if (errno != 0) out.complete = false;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
  }
  closedir(dir);
  return out;
}

// Uses lstat so that a symbolic link counts as something foreign, even when it points to a regular
// file.
bool is_regular_no_follow(const path::Bytes& p) {
  auto st = fs::lstat_path(p);
  return st && S_ISREG(st->st_mode);
}

// Owns the locked folder's descriptor and closes it on every way out of the clean-up. Copying is
// deleted because a copy would close the same descriptor twice.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

CleanupResult failed(std::string text) { return CleanupResult{false, std::move(text)}; }

}  // namespace

bool is_staging_folder_name(std::string_view name) { return alnum_suffix(name, kStagingPrefix); }
bool is_temp_file_name(std::string_view name) { return alnum_suffix(name, ".tmp"); }

path::Bytes next_build_name(std::string_view executable_name) {
  return path::with_extension(executable_name, "next");
}

CleanupResult clean_previous_updates_for(const path::Bytes& executable) {
  auto folder = path::parent(executable);
  auto exe_name = path::file_name(executable);
  if (!folder || !exe_name || folder->empty()) return failed("Missing executable folder.");

  auto listing = list_folder(*folder);
  if (!listing) return failed(listing.error().text);
  std::vector<Candidate> candidates;
  for (const auto& name : listing->names) {
    if (!is_staging_folder_name(name)) continue;
    path::Bytes p = path::join(*folder, name);
    auto st = fs::lstat_path(p);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    candidates.push_back({st->st_mtim, std::move(p)});
  }
  // Without candidates there is nothing to lock or hash, which keeps an ordinary start cheap.
  if (candidates.empty()) return {};

  auto lock = lock_exclusive(*folder);
  if (!lock) {
    // Another instance is staging or cleaning: its folders are not ours to judge now.
    auto kind = lock.error().kind;
    if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::AlreadyExists) return {};
    return failed(lock.error().text);
  }
  FolderLock held(*lock);

  // The usual state after a successful update: one folder holding only the previous version.
  if (candidates.size() == 1) {
    // Returning here avoids hashing two executables on every start. An incomplete listing does not
    // qualify, since it could hide other files.
    auto only = list_folder(candidates[0].path);
    if (only && only->complete && only->names.size() == 1 && only->names[0] == *exe_name) return {};
  }

  std::sort(candidates.begin(), candidates.end(), newer_first);
  auto running = sha256_of_file(executable);
  if (!running) return failed(running.error().text);

  const path::Bytes next_name = next_build_name(*exe_name);
  bool kept = false;
  bool not_finished = false;
  // Example with three normal folders, newest first: the first holds a copy equal to the running
  // executable and is emptied, the second holds a different one and is kept, and the third is
  // emptied without being hashed.
  for (const auto& c : candidates) {
    const path::Bytes r = path::join(c.path, *exe_name);
    const path::Bytes m = path::join(c.path, kMarkerName);
    auto names = list_folder(c.path);
    // The candidates were gathered before the lock was taken, so a folder may have vanished since;
    // one that cannot be opened is passed over.
    if (!names) continue;

    std::vector<path::Bytes> collected;
    bool normal = names->complete;
    for (const auto& name : names->names) {
      // Nothing is deleted during this pass. One unknown name, link or subfolder, or an incomplete
      // listing, must rule out the whole folder before any file goes.
      if (!normal) break;
      bool known = name == *exe_name || name == next_name || name == kErrorLogName ||
                   name == kMarkerName || is_temp_file_name(name);
      path::Bytes p = path::join(c.path, name);
      if (!known || !is_regular_no_follow(p)) {
        normal = false;
        break;
      }
      collected.push_back(std::move(p));
    }

    if (!normal) {
      // Someone put other things here; only a stale marker beside a previous version goes.
      if (is_regular_no_follow(m) && is_regular_no_follow(r)) {
        (void)fs::remove_file(m);
        not_finished = true;
      }
      continue;
    }

    bool has_r = std::find(collected.begin(), collected.end(), r) != collected.end();
    bool only_r = collected.size() == 1 && has_r;
    bool r_stays = false;
    if (!kept && has_r) {
      auto digest = sha256_of_file(r);
      // Without a digest it is unknown whether this is a previous version, so the clean-up stops
      // before deleting anything from this folder.
      if (!digest) return failed(digest.error().text);
      r_stays = *digest != *running;
    }
    for (const auto& p : collected) {
      if (r_stays && p == r) continue;
      (void)fs::remove_file(p);
    }
    // rmdir removes only an empty folder, so one with a file that could not be deleted stays for a
    // later start.
    if (!r_stays) (void)::rmdir(c.path.c_str());
    // Staged builds, markers, logs and temporary files are signs of an interrupted attempt, and so
    // is an empty folder. A lone executable is not, even when it is deleted as a duplicate.
    if (!only_r) not_finished = true;
    if (r_stays) kept = true;
  }
  return CleanupResult{not_finished, std::nullopt};
}

bool clean_previous_updates() {
  auto exe = canonical_executable();
  CleanupResult r = exe ? clean_previous_updates_for(*exe) : failed(exe.error().text);
  if (r.error) log_line("Could not clean previous updates: " + *r.error);
  return r.not_finished;
}

}  // namespace corv::app::updates
