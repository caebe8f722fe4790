#pragma once
// The two lines a window-mode server prints on its standard output: copying progress and
// the ready announcement with its origin and data folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv {

struct ReadyAnnouncement {
  std::string origin;  // the announced URL in its serialised form
  std::string data;    // canonical path of the folder the server opened
};

// None unless the line is {"corvane":"ready"} with an absolute http or https "origin" and
// an absolute "data" that names an existing directory.
std::optional<ReadyAnnouncement> parse_ready_announcement(std::string_view line);
// True for a JSON object whose "corvane" is "copying".
bool is_copying_announcement(std::string_view line);

// The port a URL names: its explicit port, else its scheme's default (80 for http, 443 for
// https); none without either or when the URL does not parse.
std::optional<uint16_t> url_port(std::string_view url);

// The path made absolute with every link resolved; the errno on failure.
struct CanonicalPath {
  std::optional<std::string> path;
  int error = 0;
};
CanonicalPath canonicalize(const std::string& path);

}  // namespace corv
