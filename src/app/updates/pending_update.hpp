#pragma once
// A staged update waiting for the program to exit.
#include <string>

#include "common/path.hpp"

namespace corv::app::updates {

// Move-only. Dropping it removes the staging folder with everything in it, unless keep()
// was called; the lock descriptor is closed either way.
class PendingUpdate {
 public:
  path::Bytes installed_path;    // canonical path of the installed executable
  std::string installed_digest;  // 64 lowercase hex
  std::string new_digest;        // Release.sha256
  path::Bytes staging_folder;
  int lock_fd = -1;              // holds flock(LOCK_EX) on the executable's folder
  bool restart = false;

  // The installer leaves the folder for the next start.
  void keep() { keep_ = true; }
  bool kept() const { return keep_; }
  // Closes the lock descriptor now (the folder stays as the keep flag says at the drop).
  void release_lock();

  PendingUpdate() = default;
  PendingUpdate(PendingUpdate&& other) noexcept;
  PendingUpdate& operator=(PendingUpdate&& other) noexcept;
  PendingUpdate(const PendingUpdate&) = delete;
  PendingUpdate& operator=(const PendingUpdate&) = delete;
  ~PendingUpdate();

 private:
  void drop() noexcept;
  bool keep_ = false;
};

}  // namespace corv::app::updates
