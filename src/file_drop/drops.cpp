/*
 * Keeps one dropped file readable at a time and reads it under a size limit. A drop, or a project
 * path taken from the pending queue, goes through register_drop, which fills the single slot and
 * issues an id; take_dropped trades that id for the path, once. The read works on the path alone
 * and touches no shared state, so it needs no lock. Failures come back as texts for the page.
 */
#include "file_drop/drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "common/io_error.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"

namespace corv::file_drop {

json::Value register_drop(Drops& drops, const std::vector<std::string>& paths, Clock::time_point now) {
  drops.dropped.reset();
  json::Value out = json::Value::object();
  if (paths.size() != 1) {
    out["error"] = kDropOneFile;
    return out;
  }
  const std::string& p = paths.front();
  auto name = path::file_name(p);
  if (!path::is_absolute(p) || !name) {
    out["error"] = kDropLocalFile;
    return out;
  }
  // A refused drop leaves last_id as it was: the previous id still matches in take_dropped, but
  // finds the slot empty.
  drops.last_id += 1;  // unsigned: wraps from 4294967295 to 0
  drops.dropped = p;
  drops.dropped_at = now;
  out["id"] = drops.last_id;
  // Only the name shown to the page is made valid UTF-8; the stored path keeps its original bytes
  // for opening.
  out["name"] = lossy_utf8(*name);
  return out;
}

Expected<std::string, std::string> take_dropped(Drops& drops, uint32_t id, Clock::time_point now) {
  if (id != drops.last_id) return unexpected(std::string(kDropAgain));
  std::optional<std::string> path = std::move(drops.dropped);
  // Moving out of an optional leaves it engaged with a moved-from string, so the slot must be
  // reset explicitly.
  drops.dropped.reset();
  if (!path) return unexpected(std::string(kDropAgain));
  // The cast drops fractions: 29.9 seconds count as 29 and pass, 30.0 are refused.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - drops.dropped_at);
  if (elapsed >= kReadWindow) return unexpected(std::string(kDropAgain));
  return std::move(*path);
}

std::optional<uint64_t> size_limit_for(std::string_view p, bool catalog) {
  if (catalog) return kCatalogLimit;
  auto ext = path::extension(p);
  if (!ext) return std::nullopt;
  std::string e = *ext;
  // Only A to Z are lowered, whatever the locale, so "PART.STL" gets the mesh limit.
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  if (e == "stl" || e == "obj") return kMeshLimit;
  if (e == "step" || e == "stp") return kSolidLimit;
  if (e == "svg" || e == "dxf") return kSketchLimit;
  if (e == "corv") return kProjectLimit;
  return std::nullopt;
}

std::string describe_size_limit(uint64_t limit) {
  // Whole units only: 262144 gives "256 KiB", 16777216 gives "16 MiB".
  if (limit >= 1048576) return "Choose a file up to " + std::to_string(limit / 1048576) + " MiB.";
  return "Choose a file up to " + std::to_string(limit / 1024) + " KiB.";
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Expected<Bytes, std::string> read_dropped_bytes(const std::string& p, bool catalog) {
  auto limit = size_limit_for(p, catalog);
  if (!limit) return unexpected(std::string(kDropSupportedKind));

  struct stat link_st {};
  // lstat describes a link itself, so a symbolic link is refused below even when its target is a
  // regular file.
  if (::lstat(p.c_str(), &link_st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(link_st.st_mode)) return unexpected(std::string(kDropRegularFile));
  if (uint64_t(link_st.st_size) > *limit) return unexpected(describe_size_limit(*limit));
  return detail::read_checked_file(p, link_st, *limit);
}

Expected<Bytes, std::string> detail::read_checked_file(const std::string& p, const struct ::stat& link_st,
                                                             uint64_t limit) {
  // The path may have been swapped since lstat: never follow a link, never block on a FIFO,
  // and read only the very file that was checked.
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino)
    return unexpected(std::string(kDropRegularFile));

  const uint64_t cap = limit + 1;  // one byte more shows that the file grew past the limit
  Bytes buf;
  // One byte beyond the reported size leaves room to see the end: a 100-byte file gets 101 bytes,
  // the first read typically fills 100 and the next returns 0 without growing the buffer.
  buf.resize(size_t(std::min<uint64_t>(uint64_t(std::max<off_t>(st.st_size, 0)) + 1, cap)));
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      // A full buffer at cap already proves the file is over the limit, so reading stops there.
      if (buf.size() >= cap) break;
      buf.resize(size_t(std::min<uint64_t>(uint64_t(buf.size()) * 2, cap)));
    }
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  if (got > limit) return unexpected(describe_size_limit(limit));
  return buf;
}

json::Value next_project_file(SharedDrops& shared, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  Drops& d = shared.drops;
  if (d.pending.empty()) return nullptr;
  std::string p = std::move(d.pending.front());
  d.pending.pop_front();
  // The path has left the queue even if register_drop refuses it, and the call replaces whatever
  // drop was readable before.
  return register_drop(d, {std::move(p)}, now);
}

void push_pending(SharedDrops& shared, std::string p) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.drops.pending.push_back(std::move(p));
}

namespace {
json::Value coordinate(double v) {
  // JSON has no NaN or infinity, so such a coordinate is sent as null.
  if (!std::isfinite(v)) return nullptr;
  return json::Value(v);
}
}  // namespace

json::Value drop_event_payload(SharedDrops& shared, const DragEvent& event, Clock::time_point now) {
  json::Value out;
  switch (event.phase) {
    // The payload for leaving is a bare string, without coordinates.
    case DragEvent::Phase::Leave: return "leave";
    case DragEvent::Phase::Enter: out = {{"phase", "enter"}}; break;
    case DragEvent::Phase::Over: out = {{"phase", "over"}}; break;
    case DragEvent::Phase::Drop: {
      std::lock_guard<std::mutex> lock(shared.mutex);
      // This replaces the whole object, so a drop carries "id" and "name" or "error", plus the
      // coordinates, but no "phase".
      out = register_drop(shared.drops, event.paths, now);
      break;
    }
  }
  out["x"] = coordinate(event.x);
  out["y"] = coordinate(event.y);
  return out;
}

}  // namespace corv::file_drop
