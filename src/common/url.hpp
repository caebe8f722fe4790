#pragma once
// URL parsing and origins as the URL Standard defines them, for every origin test in the
// program (window shell, navigation, the server's announcement).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv::url {

struct Origin {
  // Tuple origin for the special schemes but file (http, https, ws, wss, ftp): lower-case
  // scheme, host in its serialised form (domain lower-cased in ASCII, IPv4 dotted, IPv6 in
  // brackets), port none when default. A blob: URL has the origin of the http or https URL
  // inside it. Every other URL gives an opaque origin, which equals no origin, not even
  // itself. Whoever grants by origin checks the scheme it accepts.
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;

  // ASCII serialization: "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialize() const;
  bool same_origin(const Origin& other) const;  // false when either is opaque
};

struct ParsedUrl {
  std::string scheme;  // lower-case
  std::string host;    // serialised host, empty when the URL has none
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string path_query_fragment;  // the rest, as written
  Origin origin() const;
};

// Absolute URLs only (there is no base URL). Special schemes (http, https, ws, wss, ftp)
// get the Standard's host parsing (an "xn--" label must be valid Punycode of a mapped
// label); user information is dropped.
std::optional<ParsedUrl> parse_url(std::string_view url);
// The origin of a URL; an opaque origin when it does not parse.
Origin origin_of(std::string_view url);

}  // namespace corv::url
