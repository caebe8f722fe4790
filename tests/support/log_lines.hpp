#pragma once
// The process log's pending lines without their timestamp prefix or line end.
#include <string>
#include <vector>

#include "data/log_testing.hpp"

namespace corv::testing {

inline std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  for (const auto& l : pending_log_lines()) {
    auto at = l.find("] ");
    std::string m = at == std::string::npos ? l : l.substr(at + 2);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

}  // namespace corv::testing
