/*
 * Holds the prepared server as a descriptor alone or as a path with an optional descriptor, and
 * says what to execute. Copies share one Fd, so the descriptor closes when the last copy goes.
 */
#include "server/executable.hpp"

#include <unistd.h>

namespace corv {

ServerExecutable::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

ServerExecutable ServerExecutable::memory(int fd) {
  ServerExecutable e;
  e.v_ = std::shared_ptr<Fd>(new Fd(fd));
  return e;
}

ServerExecutable ServerExecutable::file(std::string path) {
  ServerExecutable e;
  e.v_ = Copy{std::move(path), nullptr};
  return e;
}

ServerExecutable ServerExecutable::file(std::string path, int fd) {
  ServerExecutable e;
  // A negative fd leaves the holder null, so exec_path falls back to the path.
  e.v_ = Copy{std::move(path), fd >= 0 ? std::shared_ptr<Fd>(new Fd(fd)) : nullptr};
  return e;
}

bool ServerExecutable::has_fd() const { return fd() >= 0; }

int ServerExecutable::fd() const {
  if (auto* m = std::get_if<std::shared_ptr<Fd>>(&v_)) return *m ? (*m)->fd : -1;
  auto& c = std::get<Copy>(v_);
  return c.fd ? c.fd->fd : -1;
}

// std::get throws std::bad_variant_access for a memory server.
const std::string& ServerExecutable::path() const { return std::get<Copy>(v_).path; }

std::string ServerExecutable::exec_path() const {
  int d = fd();
  if (d >= 0) return "/proc/self/fd/" + std::to_string(d);
  return path();
}

}  // namespace corv
