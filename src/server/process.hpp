#pragma once
// A running server generation: the child, our ends of its pipes, and the shared places that
// hold it (ServerSlot) and its origin (ServerOrigin).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/expected.hpp"
#include "common/io_error.hpp"
#include "common/thread.hpp"
#include "server/executable.hpp"
#include "server/output.hpp"

namespace corv {

inline constexpr uint16_t kDefaultServerPort = 4820;

// The server's origin URL: set once, then read without a lock.
class ServerOrigin {
 public:
  ServerOrigin() = default;
  ServerOrigin(const ServerOrigin&) = delete;
  ServerOrigin& operator=(const ServerOrigin&) = delete;
  ~ServerOrigin();
  // False (and the cell unchanged) when it was already set.
  bool set(std::string origin);
  const std::string* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::string*> value_{nullptr};
};

// server_exits: one channel per server generation; the stdout reader sends the recent error
// output when the output ends without a stop request.
using ServerExits = Sender<std::string>;
using ServerExitsReceiver = Receiver<std::string>;

}  // namespace corv
