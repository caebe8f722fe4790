/*
 * Turns the calling process's control-group CPU quota into a whole number of processors.
 * cgroup_cpu_limit learns from /proc which group the process is in and where the hierarchies are
 * mounted, pairs group and mount for v2 and for v1, and lets hierarchy_limit walk each pair
 * upwards. folder_limit reads the quota of one folder on that walk, and lower merges the results.
 * An empty optional means "no limit" throughout, so a quota file that is missing or does not parse
 * drops out of the minimum.
 */
#include "server/cpu_quota.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace corv {

namespace {

// The pieces are views into text, which must outlive them. Empty pieces are kept: "a,,b" gives
// "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool contains_item(std::string_view list, std::string_view item) {
  for (auto part : split(list, ','))
    if (part == item) return true;
  return false;
}

// A plain decimal number of at most 18 digits.
std::optional<uint64_t> parse_count(std::string_view s) {
  // Eighteen digits stay below 10^18, so the multiplication below cannot wrap a uint64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// mountinfo writes a blank, tab, newline or backslash in a path as a three-digit octal escape.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
    // The size check keeps all three digit reads inside s. A backslash without three octal digits
    // after it is copied unchanged; "\040" becomes 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && octal(1) && octal(2) && octal(3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<size_t> whole_cpus(uint64_t quota, uint64_t period) {
  if (period == 0) return std::nullopt;
  // Rounds up without adding to quota first, which could overflow: 150000 over 100000 gives 1 + 1
  // = 2. A quota of 0 gives 0, which the next line raises to 1.
  uint64_t n = quota / period + (quota % period != 0);
  return static_cast<size_t>(n < 1 ? 1 : n);
}

// The limit one cgroup folder sets by itself.
std::optional<size_t> folder_limit(const std::string& folder, bool v2) {
  if (v2) {
    auto text = fs::read_file(folder + "/cpu.max");
    if (!text) return std::nullopt;
    auto fields = split(trimmed(*text), ' ');
    // "max 100000" sets no quota, while "200000 100000" goes on and gives 2.
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    auto quota = parse_count(fields[0]), period = parse_count(fields[1]);
    if (!quota || !period) return std::nullopt;
    return whole_cpus(*quota, *period);
  }
  auto quota_text = fs::read_file(folder + "/cpu.cfs_quota_us");
  auto period_text = fs::read_file(folder + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto quota = parse_count(trimmed(*quota_text));  // -1, no quota, is no count
  auto period = parse_count(trimmed(*period_text));
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

struct Hierarchy {
  std::string mount_root;   // the cgroup the mount shows at its mount point
  std::string mount_point;
};

std::optional<size_t> lower(std::optional<size_t> a, std::optional<size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

// The lowest limit from the process's cgroup up to the top of what the mount shows.
std::optional<size_t> hierarchy_limit(const std::string& root, const Hierarchy& h,
                                      std::string_view cgroup, bool v2) {
  // rel becomes the group's path below the mount point. With mount root "/a", "/a/b" turns into
  // "/b" and "/a" into nothing, while "/ab" is refused because a slash must follow the root.
  std::string_view rel = cgroup;
  if (h.mount_root != "/") {
    if (rel == h.mount_root)
      rel = {};
    else if (rel.substr(0, h.mount_root.size()) == h.mount_root &&
             rel.size() > h.mount_root.size() && rel[h.mount_root.size()] == '/')
      rel.remove_prefix(h.mount_root.size());
    else
      return std::nullopt;  // the cgroup is not inside this mount
  }
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::optional<size_t> limit;
  // Bounded by the path's own length: each step drops one component.
  for (;;) {
    // An ancestor's quota also binds the groups below it, so each level counts. For "/a/b" the
    // folders read are "/a/b", "/a" and then, with rel empty, the mount point itself, after which
    // the loop returns.
    limit = lower(limit, folder_limit(root + h.mount_point + std::string(rel), v2));
    if (rel.empty()) return limit;
    size_t slash = rel.rfind('/');
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }
}

}  // namespace

std::optional<size_t> cgroup_cpu_limit(const std::string& root) {
  auto groups = fs::read_file(root + "/proc/self/cgroup");
  auto mounts = fs::read_file(root + "/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;

  std::optional<std::string> v2_group, v1_group;
  for (auto line : split(*groups, '\n')) {
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    // A line reads id:controllers:path. Only the first two colons divide it, so the path may
    // contain more.
    auto id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    auto path = line.substr(b + 1);
    if (path.empty() || path[0] != '/') continue;
    // The v2 hierarchy is the entry with id 0 and no controllers.
    if (id == "0" && controllers.empty())
      v2_group = std::string(path);
    else if (contains_item(controllers, "cpu"))
      v1_group = std::string(path);
  }

  std::optional<Hierarchy> v2_mount, v1_mount;
  for (auto line : split(*mounts, '\n')) {
    auto fields = split(line, ' ');
    // The number of optional fields before "-" varies, so type and options are found by their
    // distance from it.
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Fields before the separator: id, parent, device, root, mount point, options...
    if (dash < 5 || dash + 1 >= fields.size()) continue;
    auto type = fields[dash + 1];
    std::string_view options = dash + 3 < fields.size() ? fields[dash + 3] : std::string_view();
    Hierarchy h{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
    // The first matching mount is kept; later ones are ignored.
    if (type == "cgroup2" && !v2_mount)
      v2_mount = std::move(h);
    else if (type == "cgroup" && contains_item(options, "cpu") && !v1_mount)
      v1_mount = std::move(h);
  }

  std::optional<size_t> limit;
  // Both hierarchies can be present at once, and then the stricter limit wins.
  if (v2_group && v2_mount) limit = lower(limit, hierarchy_limit(root, *v2_mount, *v2_group, true));
  if (v1_group && v1_mount) limit = lower(limit, hierarchy_limit(root, *v1_mount, *v1_group, false));
  return limit;
}

}  // namespace corv
