#pragma once
// Running the demo server through the window-mode start: its executable, a preparation that
// is already done, and an environment with its test behaviours.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "server/prepare.hpp"
#include "server/process.hpp"

#ifndef CORV_TEST_SERVER
#error "CORV_TEST_SERVER must name the built demo server"
#endif

namespace corv::testing {

// The demo server run through a descriptor, so that no test can touch the built file.
inline ServerExecutable demo_server_memory() {
  return ServerExecutable::memory(::open(CORV_TEST_SERVER, O_RDONLY | O_CLOEXEC));
}

inline ServerPreparationHandle finished_preparation(ServerPreparation result) {
  auto handle = spawn_thread([result]() { return result; });
  return std::move(*handle);
}

// CORV_HOME and CORV_DATA_SOURCE for `home`, then the behaviours (empty: none).
inline ServerEnv demo_env(const std::string& home, const std::string& behaviours = "") {
  ServerEnv env{{"CORV_HOME", home}, {"CORV_DATA_SOURCE", "flag"}};
  env.emplace_back("CORV_DEMO_TEST", behaviours);
  return env;
}

}  // namespace corv::testing
