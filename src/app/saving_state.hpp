#pragma once
// The managed state that saving exports and opening slicers read: the save token the server
// was given, and a second handle to the server's origin cell.
#include <memory>
#include <optional>
#include <string>

namespace corv {
class ServerOrigin;
}

namespace corv::app {

struct Saving {
  std::optional<std::string> save_token;  // never logged
  std::shared_ptr<const ServerOrigin> running_server;  // set once the server announced itself
};

// 64 lowercase hexadecimal digits from 32 bytes of getrandom; none when that failed.
std::optional<std::string> make_save_token();

}  // namespace corv::app
