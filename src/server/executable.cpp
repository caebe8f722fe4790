#include "server/executable.hpp"

#include <unistd.h>

namespace corv {

ServerExecutable::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

ServerExecutable ServerExecutable::memory(int fd) {
  ServerExecutable e;
  e.v_ = std::make_shared<Fd>(Fd{fd});
  return e;
}

ServerExecutable ServerExecutable::file(std::string path) {
  ServerExecutable e;
  e.v_ = std::move(path);
  return e;
}

int ServerExecutable::fd() const { return std::get<std::shared_ptr<Fd>>(v_)->fd; }
const std::string& ServerExecutable::path() const { return std::get<std::string>(v_); }

}  // namespace corv
