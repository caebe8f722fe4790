#pragma once
// Page commands: what the command handler receives and how it answers.
//
// A page calls `window.__CORV_IPC__.invoke(command, args)`. The shell checks the call
// against the capabilities (calling window label + the calling frame's own origin) before
// decoding anything, answers refused calls with the JSON string "Command {} not allowed by
// ACL", runs its built-in "plugin:window|..." and "plugin:event|..." commands itself and
// hands every other call to the registered CommandHandler on the GTK main thread.
// The handler returns true when it takes the call; false makes the shell answer
// "Command {} not found".
//
// The call's body is read without blocking the GTK main thread and decoded off it. A JSON
// body may hold at most kMaxJsonBody bytes and nest kMaxDepth levels (common/json.hpp); a
// raw byte body at most kMaxRawBody bytes. Beyond that the call is refused with "invalid
// args for command `{}`: ..." naming the limit.
//
// A page in a sub-frame (a same-origin iframe) may call commands and emit events, but only
// the window's main frame may listen or hand a channel to a command: messages are
// delivered into the main frame's document.
//
// A Responder answers exactly once, from any thread: JSON text, raw bytes (the page gets an
// ArrayBuffer) or a JSON error value (the page's promise rejects with that value itself).
// When the last copy of an unanswered Responder goes away the page's call is rejected with
// "Command {} ended without an answer", so no page promise is left waiting.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "shell/permissions.hpp"

namespace corv::shell {

inline constexpr size_t kMaxJsonBody = size_t(4) << 20;
inline constexpr size_t kMaxRawBody = size_t(64) << 20;
// "the JSON body is larger than 4 MiB" and the like.
std::string body_too_large_text(bool raw);
// The text of a listen or channel from a sub-frame.
inline constexpr const char* kMainFrameOnly =
    "only the main frame of a window may listen to events or use channels";

class AppHandle;
struct AppCore;
struct ResponderState;

// A channel the page created (`new __CORV_IPC__.Channel(onmessage)`), named in the
// arguments as "__CHANNEL__:<id>". Messages arrive in the order they were sent.
class Channel {
 public:
  Channel() = default;
  uint32_t id() const { return id_; }
  // Sends one JSON value (as text) to the page; callable from any thread. Fails when the
  // window is gone or the event loop has ended.
  Expected<void, std::string> send(std::string json_text) const;

 private:
  friend class Responder;
  friend struct AppCore;
  std::shared_ptr<AppCore> core_;
  std::string window_label_;
  uint64_t page_serial_ = 0;  // the page generation that created the channel
  uint32_t id_ = 0;
};

// "__CHANNEL__:" followed by decimal digits that fit 32 bits; none otherwise.
std::optional<uint32_t> parse_channel_ref(std::string_view value);

class Responder {
 public:
  Responder() = default;
  // The command's name and the label of the window whose page called it.
  const std::string& command() const;
  const std::string& window_label() const;
  // The calling frame's origin, as checked against the capabilities.
  const Caller& caller() const;

  void resolve_json(std::string json_text) const;
  void resolve_bytes(std::vector<uint8_t> bytes) const;  // handed on without a copy
  void reject_json(std::string json_text) const;         // any JSON value, as text
  void reject_text(std::string_view message) const;      // rejects with a JSON string
  bool answered() const;

  // A page channel from a "__CHANNEL__:<id>" argument of this call, bound to the calling
  // window's page. Error: "invalid channel value `{}`, expected a string in the
  // `__CHANNEL__:ID` format".
  Expected<Channel, std::string> channel(std::string_view value) const;

 private:
  friend struct AppCore;
  std::shared_ptr<ResponderState> st_;
};

// The decoded arguments of a call: a JSON value, or the raw bytes the page sent
// (a Uint8Array or ArrayBuffer as args).
struct InvokeBody {
  bool raw = false;
  nlohmann::json json;        // when !raw
  std::vector<uint8_t> bytes;  // when raw
};

struct Invocation {
  std::string command;
  InvokeBody body;
  Responder responder;
};

// Runs on the GTK main thread and must not block; move slow work to AppHandle::spawn.
using CommandHandler = std::function<bool(AppHandle& app, Invocation& call)>;

}  // namespace corv::shell
