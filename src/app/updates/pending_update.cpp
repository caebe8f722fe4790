/*
 * Keeps a staged update's folder and lock owned by one object at a time. Moves hand both over and
 * leave the source with neither, while destruction and assignment first drop what the object
 * holds.
 */
#include "app/updates/pending_update.hpp"

#include <unistd.h>

#include <utility>

#include "app/updates/files.hpp"

namespace corv::app::updates {

void PendingUpdate::release_lock() {
  if (lock_fd >= 0) ::close(lock_fd);
  // With -1 a repeated call, or the drop that follows, closes nothing; the old number may by then
  // belong to another file.
  lock_fd = -1;
}

// The folder is exchanged for an empty path, because a moved-from string may hold anything and the
// source's destructor would remove whatever it names.
PendingUpdate::PendingUpdate(PendingUpdate&& other) noexcept
    : installed_path(std::move(other.installed_path)),
      installed_digest(std::move(other.installed_digest)),
      new_digest(std::move(other.new_digest)),
      staging_folder(std::exchange(other.staging_folder, {})),
      lock_fd(std::exchange(other.lock_fd, -1)),
      restart(other.restart),
      keep_(other.keep_) {}

PendingUpdate& PendingUpdate::operator=(PendingUpdate&& other) noexcept {
  if (this != &other) {
    drop();
    installed_path = std::move(other.installed_path);
    installed_digest = std::move(other.installed_digest);
    new_digest = std::move(other.new_digest);
    staging_folder = std::exchange(other.staging_folder, {});
    lock_fd = std::exchange(other.lock_fd, -1);
    restart = other.restart;
    keep_ = other.keep_;
  }
  return *this;
}

PendingUpdate::~PendingUpdate() { drop(); }

void PendingUpdate::drop() noexcept {
  // The folder goes while the lock still keeps other instances' clean-up out of it.
  if (!keep_ && !staging_folder.empty()) (void)remove_tree(staging_folder);
  staging_folder.clear();
  release_lock();
}

}  // namespace corv::app::updates
