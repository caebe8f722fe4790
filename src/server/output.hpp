#pragma once
// The two reader threads of one server generation: standard output becomes messages for
// whoever waits for the announcement and then stays drained; standard error is echoed,
// logged and its last lines kept for messages.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/thread.hpp"

namespace corv {

// A message from the stdout reader to the thread that waits for the announcement.
struct ServerOutput {
  enum class Kind { Copying, Line, Closed };
  Kind kind = Kind::Copying;
  // Line: the raw line (lossy UTF-8, newline kept). Closed: the recent error output.
  std::string text;

  static ServerOutput copying() { return {Kind::Copying, {}}; }
  static ServerOutput line(std::string t) { return {Kind::Line, std::move(t)}; }
  static ServerOutput closed(std::string t) { return {Kind::Closed, std::move(t)}; }
};

// The last error lines of one server, oldest first.
class RecentLines {
 public:
  static constexpr size_t kCapacity = 40;
  RecentLines();
  void push(std::string line);
  // All lines in order joined with "\n".
  std::string joined() const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ring_;  // reserved for kCapacity at once
  size_t head_ = 0;                // index of the oldest line once the ring is full
};

// Shared by the stderr reader (which fills the ring and holds the completion sender) and
// the stdout reader (which reads the ring).
struct RecentOutput {
  std::shared_ptr<RecentLines> ring;
  // Never carries a message; disconnected once the stderr reader has ended.
  std::shared_ptr<Receiver<Unit>> completion;
};

// A ring and its completion channel; the sender goes to the stderr reader.
std::pair<RecentOutput, Sender<Unit>> make_recent_output();

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Thread body. Owns stdout_fd and closes it; every sender is dropped when it returns.
void read_server_stdout(int stdout_fd, Sender<ServerOutput> output, RecentOutput recent,
                        Sender<Unit> output_ended, Sender<std::string> server_exits,
                        StopFlag stop_requested);

// Thread body: log_server_stderr, then the completion sender is dropped.
void read_server_stderr(int stderr_fd, std::shared_ptr<RecentLines> ring, Sender<Unit> completion);

// Echoes each line raw to our own standard error, logs "server: {}" and keeps it in the
// ring. Returns at the end of the pipe or on a read error; closes the pipe.
void log_server_stderr(int stderr_fd, RecentLines& ring);

// Waits (at most `wait`) for the stderr reader to finish, then joins the ring's lines.
std::string recent_server_output(const RecentOutput& recent,
                                 std::chrono::milliseconds wait = std::chrono::seconds(2));

// Removes trailing ASCII whitespace (the line ends of error lines and messages).
void trim_end_whitespace(std::string& s);

// Reads a descriptor one line at a time through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { Line, End, Error };
  // A line up to and including "\n", or the rest of the output for a last line without one.
  // Interrupted reads are repeated.
  Status next(std::string& line);
  // Reads and throws away everything up to the end of the output.
  void drain();

 private:
  bool fill();  // false at the end of the output or on an error (error_ set)
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
  bool error_ = false;
};

}  // namespace corv
