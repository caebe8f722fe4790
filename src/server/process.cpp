#include "server/process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corv {
ServerOrigin::~ServerOrigin() { delete value_.load(); }

bool ServerOrigin::set(std::string origin) {
  auto* fresh = new std::string(std::move(origin));
  std::string* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

}  // namespace corv
