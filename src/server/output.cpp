/*
 * Carries one server's two output pipes to the rest of the program, both read through LineReader.
 * The stdout side forwards messages up to the first line that is not a copying announcement, then
 * discards the rest until the pipe ends. The stderr side fills a RecentLines ring and drops its
 * completion sender when done. recent_server_output waits for that drop before joining the ring,
 * so an exit message normally has the last error lines.
 */
#include "server/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"
#include "data/log.hpp"
#include "server/announcement.hpp"

namespace corv {

RecentLines::RecentLines() { ring_.reserve(kCapacity); }

void RecentLines::push(std::string line) {
  std::lock_guard lk(mu_);
  if (ring_.size() < kCapacity) {
    ring_.push_back(std::move(line));
    return;
  }
  ring_[head_] = std::move(line);
  // The slot after the newest line is now the oldest. With 40 slots, the 41st line overwrites slot
  // 0 and head_ becomes 1, so readers start at slot 1 and end at slot 0.
  head_ = (head_ + 1) % kCapacity;
}

std::vector<std::string> RecentLines::lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(ring_.size());
  for (size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

std::string RecentLines::joined() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (size_t i = 0; i < ring_.size(); ++i) {
    if (i) out += '\n';
    out += ring_[(head_ + i) % ring_.size()];
  }
  return out;
}

std::pair<RecentOutput, Sender<Unit>> make_recent_output() {
  auto [tx, rx] = channel<Unit>();
  RecentOutput recent{std::make_shared<RecentLines>(),
                      std::make_shared<Receiver<Unit>>(std::move(rx))};
  return {std::move(recent), std::move(tx)};
}

bool LineReader::fill() {
  for (;;) {
    // Overwrites the whole buffer, so callers must have used up or given up what it held.
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    error_ = true;
    return false;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_ && !fill()) {
      // After a read error a partial line is not reported as Line, though its text stays in line.
      if (error_) return Status::Error;
      return line.empty() ? Status::End : Status::Line;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      size_t take = static_cast<const char*>(nl) - start + 1;
      line.append(start, take);
      pos_ += take;
      return Status::Line;
    }
    // No newline yet: keep this part and refill, so a line may be longer than the buffer.
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
}

void LineReader::drain() {
  pos_ = len_ = 0;
  while (fill()) {
  }
}

void trim_end_whitespace(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\t' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
}

void read_server_stdout(int stdout_fd, Sender<ServerOutput> output, RecentOutput recent,
                        Sender<Unit> output_ended, Sender<std::string> server_exits,
                        StopFlag stop_requested) {
  LineReader reader(stdout_fd);
  std::string raw;
  for (;;) {
    if (reader.next(raw) != LineReader::Status::Line) {
      // Ended before any announcement: the waiting thread learns it from Closed, and the
      // other two senders disappear without a message.
      output.send(ServerOutput::closed(recent_server_output(recent)));
      ::close(stdout_fd);
      return;
    }
    std::string text = lossy_utf8(raw);
    if (is_copying_announcement(text)) {
      output.send(ServerOutput::copying());
      continue;
    }
    output.send(ServerOutput::line(std::move(text)));
    break;
  }
  // Gives up the announcement channel now instead of holding it for as long as the server runs.
  output.reset();
  // Keep the pipe drained so the server can never block on a full pipe.
  reader.drain();
  ::close(stdout_fd);
  output_ended.send(Unit{});
  // The flag is read only after the pipe has ended, so a stop requested by then suppresses the
  // exit message. Collecting the error text may wait, which is why output_ended is sent first.
  if (!stop_requested->load()) server_exits.send(recent_server_output(recent));
}

void log_server_stderr(int stderr_fd, RecentLines& ring) {
  LineReader reader(stderr_fd);
  std::string raw;
  while (reader.next(raw) == LineReader::Status::Line) {
    // Holding the stream lock over write and flush keeps other threads' output from splitting the
    // line; the unlocked calls depend on it.
    flockfile(stderr);
    fwrite_unlocked(raw.data(), 1, raw.size(), stderr);
    fflush_unlocked(stderr);
    funlockfile(stderr);
    std::string text = lossy_utf8(raw);
    trim_end_whitespace(text);
    log_line("server: " + text);
    ring.push(std::move(text));
  }
  ::close(stderr_fd);
}

void read_server_stderr(int stderr_fd, std::shared_ptr<RecentLines> ring, Sender<Unit> completion) {
  log_server_stderr(stderr_fd, *ring);
  // Dropped only after the last line is in the ring, so whoever this wakes finds it complete.
  completion.reset();
}

// When the wait runs out, the ring is joined as it stands and later lines are missing.
std::string recent_server_output(const RecentOutput& recent, std::chrono::milliseconds wait) {
  // Nothing is ever sent: the receive ends when the stderr reader drops its sender.
  if (recent.completion) (void)recent.completion->recv_timeout(wait);
  return recent.ring ? recent.ring->joined() : std::string();
}

}  // namespace corv
