/*
 * Takes paths apart and builds them purely as text, with no file system access, so ".." and
 * symbolic links stay unresolved. parent, file_name and with_extension first cut the end with
 * trim_end, so "a/b/" and "a/b/." act like "a/b". extension and file_stem rest on file_name and
 * give none wherever it does, and with_extension rests on file_stem.
 */
#include "common/path.hpp"

#include "common/utf8.hpp"

namespace corv::path {

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

Bytes join(std::string_view a, std::string_view b) {
  if (is_absolute(b) || a.empty()) return Bytes(b);
  Bytes out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

namespace {

// Strips trailing separators and trailing "." components, keeping a lone root.
std::string_view trim_end(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      // Only the dot goes, so the next pass can strip the slash: "a/./" becomes "a/.", "a/", then
      // "a", while "/." stops at "/".
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

}  // namespace

std::optional<Bytes> parent(std::string_view p) {
  p = trim_end(p);
  if (p.empty() || p == "/" || p == ".") {
    if (p == ".") return Bytes();
    return std::nullopt;
  }
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return Bytes();
  std::string_view head = p.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  // "/a" leaves an empty head; returning that would turn the parent of an absolute path into a
  // relative one.
  if (head.empty()) return Bytes("/");
  return Bytes(head);
}

std::optional<Bytes> file_name(std::string_view p) {
  p = trim_end(p);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return Bytes(name);
}

std::optional<Bytes> extension(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // A leading dot starts no extension: ".profile" has none, while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<Bytes> file_stem(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

Bytes with_extension(std::string_view p, std::string_view ext) {
  auto stem = file_stem(p);
  if (!stem) return Bytes(p);
  std::string_view trimmed = trim_end(p);
  size_t slash = trimmed.rfind('/');
  // The prefix comes from the trimmed path, so "dir/a.txt/" with "md" gives "dir/a.md", without
  // the trailing slash.
  Bytes out(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash + 1));
  out += *stem;
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::vector<Bytes> components(std::string_view p) {
  std::vector<Bytes> out;
  size_t i = 0;
  if (is_absolute(p)) {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  } else if (p == "." || p.substr(0, 2) == "./") {
    out.emplace_back(".");
    // Skips just the dot; the slash after it gives an empty part that is dropped below. "./a" thus
    // yields "." and "a" and is not equal to "a".
    i = 1;
  }
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

bool equal(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

std::string display(std::string_view p) { return lossy_utf8(p); }

}  // namespace corv::path
