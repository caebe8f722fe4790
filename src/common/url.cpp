/*
 * Parses URLs far enough to compare their origins: scheme, host and port are brought to one
 * canonical form, while the rest stays as text. parse_url reads the scheme, cuts out the
 * authority, drops user info, splits off the port and hands the host to parse_special_host or
 * parse_opaque_host, depending on the scheme. Both send bracketed hosts through the IPv6 parser
 * and serialiser; only the special one decodes escapes, converts names to ASCII and recognises
 * IPv4. A failure at any step is an empty optional that parse_url passes on, so no half-filled URL
 * comes back. Origins can then be compared field by field.
 */
#include "common/url.hpp"

#include <glib.h>

#include <array>
#include <vector>

namespace corv::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Requires a character that is_hex accepts; it does no check of its own.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Besides dropping redundant ports in parse_url, this tells ParsedUrl::origin which schemes have a
// comparable origin, so adding a scheme here changes both.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque host check: it also refuses '%', which in a special host can only be
// left over after percent_decode has run.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as is. Decoding is a single pass, so "%2541"
    // gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal. Values past
// 2^32 are clamped, which is enough to refuse them.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. "0" alone does not get here, since both prefixes need at least two
  // characters.
  if (in.empty()) return 0;
  uint64_t v = 0;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    v = v * uint64_t(radix) + uint64_t(d);
    // Clamping on each digit also keeps the next multiplication far below 64 bits, however long
    // the input is.
    if (v > (uint64_t(1) << 33)) v = uint64_t(1) << 33;
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // Digits alone decide, even where parse_ipv4_number would fail: "a.09" is no valid octal, yet
    // it must reach parse_ipv4 and be refused there instead of passing as a name.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return uint32_t(v);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// The Standard's IPv6 parser, step by step.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // Reads past the end give NUL, which matches neither ':' nor '.', so the lookahead needs no
  // bounds checks.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // The empty piece before the gap is counted too, so compress is the index of the first piece
      // after "::". A second "::" is refused because its length would be ambiguous.
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + unsigned(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so they are given back
      // and read again as decimal. The tail takes two pieces, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_digit(in[p])) {
          int number = in[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 * 0x100 + 2 = 0x0102, and piece moves
        // on after the second and the fourth.
        addr[piece] = uint16_t(addr[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:" is refused.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    addr[piece] = uint16_t(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", compress is 2 and piece is 3, so one swap exchanges addr[2] with addr[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best_len starting at 1
    // leaves a lone zero piece written out.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its ':', so one more completes the "::"; at
      // index 0 both are needed. 1,0,0,0,0,0,0,2 thus becomes "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    g_snprintf(buf, sizeof buf, "%x", unsigned(a[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// RFC 3492 decoding of the part after "xn--", as code points; none when it is no Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::u32string out;
  // Everything before the last '-' is literal ASCII; the rest encodes the insertions. "mnchen-3ya"
  // starts out as "mnchen" and then decodes "3ya".
  size_t delim = in.rfind('-');
  size_t start = 0;
  if (delim != std::string_view::npos) {
    for (size_t i = 0; i < delim; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(char32_t(static_cast<unsigned char>(in[i])));
    }
    start = delim + 1;
  }
  auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  uint32_t n = 128, bias = 72;
  uint64_t i = 0;
  size_t p = start;
  while (p < in.size()) {
    uint64_t old_i = i, w = 1;
    for (uint32_t k = base;; k += base) {
      if (p >= in.size()) return std::nullopt;
      char c = in[p++];
      uint32_t digit;
      if (c >= 'a' && c <= 'z') digit = uint32_t(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = uint32_t(c - 'A');
      else if (is_digit(c)) digit = uint32_t(c - '0') + 26;
      else return std::nullopt;
      i += digit * w;
      // This bound limits i / points to 0x10FFFF, so adding it to n below cannot overflow 32 bits.
      if (i > 0x10FFFF * uint64_t(out.size() + 1)) return std::nullopt;
      uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      w *= base - t;
      if (w > 0xFFFFFFFFu) return std::nullopt;
    }
    uint32_t points = uint32_t(out.size() + 1);
    // i is at least 1 after an insertion, so old_i is 0 only for the first one, which adapt scales
    // down by damp instead of 2.
    bias = adapt(uint32_t(i - old_i), points, old_i == 0);
    // i holds both the code point step and the position. For "mnchen-3ya" it is 869 with 7 points:
    // n becomes 128 + 124 = 252 (ü), and 869 % 7 = 1 puts it after the "m", giving "münchen".
    n += uint32_t(i / points);
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + ptrdiff_t(i), char32_t(n));
    ++i;
  }
  return out;
}

// A label in its "xn--" form must decode to a non-empty label beyond ASCII that is already
// in mapped form, i.e. one that encodes back to exactly the same text.
bool valid_ace_label(std::string_view label) {
  // The caller has checked the "xn--" prefix, so cutting four bytes is within range.
  auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool beyond_ascii = false;
  for (char32_t c : *decoded) beyond_ascii = beyond_ascii || c >= 0x80;
  if (!beyond_ascii) return false;
  std::string utf8;
  for (char32_t c : *decoded) {
    char buf[6];
    utf8.append(buf, size_t(g_unichar_to_utf8(gunichar(c), buf)));
  }
  gchar* again = g_hostname_to_ascii(utf8.c_str());
  if (!again) return false;
  std::string a;
  for (const char* c = again; *c; ++c) a.push_back(lower(*c));
  g_free(again);
  // label was lowercased by the caller, so the new encoding is lowercased too before the exact
  // comparison.
  return a == label;
}

// Host of a special URL, serialised; none on failure.
std::optional<std::string> parse_special_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  // Decoding comes before all checks, so "ex%61mple.com" equals "example.com" and an escaped "%2F"
  // is refused like a plain '/'.
  std::string domain = percent_decode(in);
  std::string ascii;
  bool all_ascii = true;
  for (unsigned char c : domain) all_ascii = all_ascii && c < 0x80;
  if (all_ascii) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(lower(c));
  } else {
    // With an explicit length, g_utf8_validate refuses NUL bytes as well, which
    // g_hostname_to_ascii would take as the end of the name.
    if (!g_utf8_validate(domain.data(), gssize(domain.size()), nullptr)) return std::nullopt;
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (!converted) return std::nullopt;
    for (const char* c = converted; *c; ++c) ascii.push_back(lower(*c));
    g_free(converted);
  }
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  // Names that were ASCII from the start never went through g_hostname_to_ascii, so their "xn--"
  // labels must be checked here.
  for (auto label : split_dots(ascii))
    if (label.substr(0, 4) == "xn--" && !valid_ace_label(label)) return std::nullopt;
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// Host of a non-special URL: kept as written, bytes outside ASCII percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  std::string out;
  for (unsigned char c : in) {
    if (forbidden_host_code_point(c)) return std::nullopt;
    // '%' is neither forbidden nor escaped here, so existing escapes stay as they are, while the
    // bytes of "é" become "%C3%A9". Letter case is kept, and empty input gives an empty host.
    if (c <= 0x1F || c >= 0x7F) {
      char buf[4];
      g_snprintf(buf, sizeof buf, "%%%02X", unsigned(c));
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  // An opaque origin matches nothing, not even itself, so this is no plain equality test.
  if (opaque || other.opaque) return false;
  return scheme == other.scheme && host == other.host && port == other.port;
}

Origin ParsedUrl::origin() const {
  Origin o;
  if (scheme == "blob") {
    // The origin of the URL inside, when that is an http or https URL.
    std::string_view inner = path_query_fragment;
    inner = inner.substr(0, inner.find_first_of("?#"));
    auto parsed = parse_url(inner);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) return parsed->origin();
    return o;
  }
  // "file" is special but has no default port, so it gets no comparable origin, and neither do
  // schemes unknown to default_port.
  if (default_port(scheme) && !host.empty()) {
    o.opaque = false;
    o.scheme = scheme;
    o.host = host;
    o.port = port;
  }
  return o;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  ParsedUrl url;
  size_t p = 0;
  // There is no base URL to resolve against, so relative references such as "/a" are refused.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.'))
    url.scheme.push_back(lower(input[p++]));
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  ++p;

  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(p);
  if (url.scheme == "file") {
    // Its origin is opaque; nothing here looks at its host.
    url.path_query_fragment = std::string(rest);
    return url;
  }

  bool has_authority = false;
  // For special schemes any number of slashes or backslashes, even none, leads to the host:
  // "https:a.example" and "https:\\a.example" both give "a.example".
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    url.path_query_fragment = std::string(rest);
    return url;
  }

  auto is_end = [&](char c) {
    return c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };
  size_t end = 0;
  while (end < rest.size() && !is_end(rest[end])) ++end;
  std::string_view authority = rest.substr(0, end);
  url.path_query_fragment = std::string(rest.substr(end));

  // The last '@' ends the user info, so an earlier one belongs to it: "u@v@host" has host "host".
  // The split must come before the search for ':', which may also occur in a password.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // Host and port: a ':' inside brackets belongs to the IPv6 address.
  bool in_brackets = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host_text.empty()) return std::nullopt;
    std::string_view port_text = authority.substr(colon + 1);
    // An empty port, as in "a.example:", counts as no port.
    if (!port_text.empty()) {
      uint32_t v = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
        // Checking after each digit keeps v from overflowing on long input; leading zeros are
        // accepted, so "0080" is 80.
        if (v > 65535) return std::nullopt;
      }
      url.port = uint16_t(v);
    }
  }

  if (special) {
    if (host_text.empty()) return std::nullopt;
    auto host = parse_special_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  } else {
    auto host = parse_opaque_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }
  if (url.port && url.port == default_port(url.scheme)) url.port.reset();
  return url;
}

Origin origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  // Text that does not parse yields a default-constructed Origin, so callers get no separate
  // error.
  if (!parsed) return Origin{};
  return parsed->origin();
}

}  // namespace corv::url
