/*
 * Turns page names, URLs and extensions into a save dialog's starting values, and finds the user's
 * download folder. The three suggestion functions cut their input down with last_piece and fall
 * back to a fixed name, so none of them returns an empty string. The folder lookup takes the
 * environment and the user-dirs.dirs text and leaves the parsing to downloads_folder_from, which
 * touches neither. Nothing is kept between calls.
 */
#include "app/saving/save_names.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/fs.hpp"
#include "common/path.hpp"
#include "common/utf8.hpp"
#include "common/url.hpp"

namespace corv::app::saving {
namespace {

constexpr const char* kExportName = "export";
// Compared with the stat size, so an oversized file is turned away unread.
constexpr size_t kMaxUserDirsFile = 64 * 1024;

// The code points with Unicode's White_Space property. Zero-width ones such as U+200B are not
// among them and stay in the name.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Valid UTF-8 only (the callers pass lossy_utf8 output).
std::string trim_white_space(const std::string& s) {
  // Characters vary in width, so their offsets are collected first: trimming steps over whole
  // characters and only then cuts bytes.
  std::vector<std::pair<size_t, uint32_t>> chars;  // start offset, code point
  for (const char* p = s.c_str(); *p; p = g_utf8_next_char(p))
    chars.emplace_back(static_cast<size_t>(p - s.c_str()), g_utf8_get_char(p));
  size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first].second)) ++first;
  while (last > first && is_white_space(chars[last - 1].second)) --last;
  if (first == last) return "";
  size_t begin = chars[first].first;
  // The cut is where the first trimmed character starts. For "é " the space starts at byte 2, so
  // end is 2 although only one character is kept.
  size_t end = last < chars.size() ? chars[last].first : s.size();
  return s.substr(begin, end - begin);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" followed by two hex digits becomes that byte; anything else stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Stepping over the digits keeps decoding to a single pass: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the fallback size. A buffer that is
  // still too small makes getpwuid_r fail, which ends as none.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return std::string(pw.pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz"; ".profile" and "name." give none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string_view last_piece(std::string_view text) {
  size_t cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::string component_suggested_name(std::string_view name) {
  std::string_view piece = last_piece(name);
  if (piece.size() >= 5 && piece.substr(piece.size() - 5) == ".json") return std::string(piece);
  return "component.json";
}

std::string export_suggested_name(std::string_view name) {
  std::string out;
  for (char c : last_piece(name)) {
    unsigned char u = static_cast<unsigned char>(c);
    // Compared as unsigned: a signed char would make the bytes of multi-byte characters negative
    // and drop them too.
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  // GTK's name entry reads "." and ".." as folders, not as names.
  if (out.empty() || out == "." || out == "..") return kExportName;
  return out;
}

std::string download_suggested_name(std::string_view url) {
  std::string segment;
  if (auto parsed = corv::url::parse_url(url)) {
    std::string_view rest = parsed->path_query_fragment;
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.empty() && rest.front() == '/') segment = std::string(rest.substr(rest.rfind('/') + 1));
  }
  // Decoding comes before last_piece because an encoded slash shows only then: "a%2Fb.3mf" ends as
  // "b.3mf".
  std::string decoded = lossy_utf8(percent_decode(segment));
  std::string name = trim_white_space(std::string(last_piece(decoded)));
  return name.empty() ? kExportName : name;
}

shell::FileFilter filter_for_extension(std::string_view extension) {
  std::string ext(extension);
  gchar* upper = g_utf8_strup(ext.c_str(), static_cast<gssize>(ext.size()));
  shell::FileFilter f;
  f.name = upper ? upper : ext;
  g_free(upper);
  std::string pattern = "*.";
  // A bracket around one character matches just that character: "a*b" becomes "*.a[*]b".
  for (char c : ext) {
    if (c == '*' || c == '?' || c == '[')
      pattern += std::string("[") + c + "]";
    else
      pattern += c;
  }
  f.patterns.push_back(std::move(pattern));
  return f;
}

std::optional<std::string> downloads_folder_from(std::string_view user_dirs, std::string_view home) {
  // The last usable entry wins; an unusable line leaves the earlier result in place.
  std::optional<std::string> found;
  size_t pos = 0;
  while (pos < user_dirs.size()) {
    size_t end = user_dirs.find('\n', pos);
    if (end == std::string_view::npos) end = user_dirs.size();
    std::string_view line = user_dirs.substr(pos, end - pos);
    // Moved on before parsing, so every continue below lands on the next line.
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    // Just a prefix test. A longer key such as XDG_DOWNLOAD_DIRS fails at the "=" check.
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    size_t close = std::string_view::npos;
    std::string value;
    for (size_t i = 0; i < line.size(); ++i) {
      // A backslash makes the next character literal, so an escaped quote does not close the
      // value.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        close = i;
        break;
      } else {
        value += line[i];
      }
    }
    if (close == std::string_view::npos) continue;
    std::string folder;
    // $HOME counts only as the whole first component: "$HOME/Downloads" expands, "$HOMEX/a" is
    // skipped as relative.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      if (home.empty()) continue;
      folder = std::string(home) + value.substr(5);
    } else if (!value.empty() && value.front() == '/') {
      folder = value;
    } else {
      continue;  // relative entries mean nothing
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    found = folder;
  }
  return found;
}

std::optional<std::string> downloads_folder() {
  auto home = home_folder();
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored in favour of the default.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    config = x;
  } else if (home) {
    config = path::join(*home, ".config");
  } else {
    return std::nullopt;
  }
  std::string file = path::join(config, "user-dirs.dirs");
  auto st = fs::stat_path(file);
  if (!st || !S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kMaxUserDirsFile)
    return std::nullopt;
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  // Without a home folder, $HOME entries are skipped and absolute ones still work.
  return downloads_folder_from(*text, home.value_or(""));
}

}  // namespace corv::app::saving
