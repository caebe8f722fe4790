#include <gtest/gtest.h>

#include "common/url.hpp"

using namespace corv::url;

TEST(UrlOrigin, SerializesTheStandardsOrigin) {
  struct Case {
    const char* url;
    const char* origin;  // "null" for opaque, "" when the URL must not parse
  } cases[] = {
      {"http://127.0.0.1:4820", "http://127.0.0.1:4820"},
      {"http://127.0.0.1:4820/app/?q=1#f", "http://127.0.0.1:4820"},
      {"http://localhost:80/app/", "http://localhost"},
      {"https://localhost:443", "https://localhost"},
      {"https://localhost:80", "https://localhost:80"},
      {"http://localhost:443", "http://localhost:443"},
      {"HTTP://LocalHost.Example:0080/", "http://localhost.example"},
      {"http://user:secret@example.com:8080/x", "http://example.com:8080"},
      {"http://a@b@example.com/", "http://example.com"},
      {"http://example.com:/", "http://example.com"},
      {"http:example.com/path", "http://example.com"},
      {"http:\\\\example.com\\path", "http://example.com"},
      {"  http://exa\tmple.com/ \n", "http://example.com"},
      {"http://ex%41mple.com/", "http://example.com"},
      {"http://example.com./", "http://example.com."},
      // IPv4 in every form the Standard parses
      {"http://2130706433/", "http://127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1"},
      {"http://127.0.1/", "http://127.0.0.1"},
      {"http://0x7F000001:4820/", "http://127.0.0.1:4820"},
      {"http://127.0.0.1./", "http://127.0.0.1"},
      {"http://0x/", "http://0.0.0.0"},
      {"http://4294967295/", "http://255.255.255.255"},
      {"http://4294967296/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://1..2/", ""},
      {"http://09.0.0.1/", ""},
      {"http://1.2.3.0x/", "http://1.2.3.0"},
      {"http://foo.09/", ""},
      {"http://09.foo/", "http://09.foo"},
      // IPv6: brackets, lower case, the first longest zero run compressed
      {"http://[::1]:4820/", "http://[::1]:4820"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]"},
      {"http://[1:0:1:0:1:0:1:0]/", "http://[1:0:1:0:1:0:1:0]"},
      {"http://[::]/", "http://[::]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]"},
      {"http://[1::2::3]/", ""},
      {"http://[::1/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::127.0.0.01]/", ""},
      // what fails outright
      {"http://", ""},
      {"http://:4820/", ""},
      {"http://user@/", ""},
      {"http://example.com:65536/", ""},
      {"http://example.com:12a/", ""},
      {"http://exa mple.com/", ""},
      {"http://exa%20mple.com/", ""},
      {"http://exa<mple.com/", ""},
      {"no scheme", ""},
      {"4http://x/", ""},
      // non-ASCII domains go through IDNA
      {"http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example"},
      // "xn--" labels must be valid Punycode of a label already in mapped form
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example"},
      {"http://a.b.c.xn--pokxncvks", ""},
      {"https://xn--/", ""},
      {"http://xn--abc.example/", ""},           // decodes to ASCII only
      {"http://xn--a-ccb.example/", ""},         // "a" and a combining mark: not in mapped form
      {"http://xn--4ca.example/", "http://xn--4ca.example"},
      {"http://xn--bcher-kva!.example/", ""},
      // the other special schemes have tuple origins too
      {"ws://example.com/", "ws://example.com"},
      {"ws://example.com:80/", "ws://example.com"},
      {"wss://example.com:443/", "wss://example.com"},
      {"wss://example.com:80/", "wss://example.com:80"},
      {"ftp://example.com:21/pub", "ftp://example.com"},
      {"ftp://example.com:2121/", "ftp://example.com:2121"},
      // a blob: URL has the origin of the http or https URL inside it
      {"blob:http://127.0.0.1:4820/3f2a", "http://127.0.0.1:4820"},
      {"blob:https://example.com:443/x?q#f", "https://example.com"},
      {"blob:ws://example.com/x", "null"},
      {"blob:blob:http://example.com/x", "null"},
      {"blob:not a url", "null"},
      {"blob:file:///tmp/x", "null"},
      // every other scheme is opaque
      {"corv://localhost/", "null"},
      {"file:///tmp/x", "null"},
      {"data:text/html,hi", "null"},
      {"about:blank", "null"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url(c.url);
    if (std::string(c.origin).empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.url;
      EXPECT_TRUE(origin_of(c.url).opaque) << c.url;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.url;
    EXPECT_EQ(parsed->origin().serialize(), c.origin) << c.url;
    EXPECT_EQ(origin_of(c.url).serialize(), c.origin) << c.url;
  }
}

TEST(UrlOrigin, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://localhost", "http://localhost:80/x", true},
      {"http://localhost", "http://LOCALHOST/", true},
      {"http://127.0.0.1:4820", "http://2130706433:4820/", true},
      {"http://localhost", "http://localhost:48200", false},
      {"http://localhost", "https://localhost", false},
      {"http://localhost", "http://localhost.example", false},
      {"http://localhost", "http://127.0.0.1", false},
      {"http://[::1]:4820", "http://[0::1]:4820/app", true},
      {"corv://localhost/", "corv://localhost/", false},
      {"about:blank", "about:blank", false},
      {"ws://localhost", "http://localhost", false},
      {"ws://localhost", "ws://localhost:80/", true},
      {"blob:http://localhost/x", "http://localhost/", true},
      {"blob:http://localhost/x", "http://localhost:81/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_of(c.a).same_origin(origin_of(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(UrlParse, KeepsTheRestAndNonSpecialHosts) {
  auto u = parse_url("http://h:81/a/b?c#d");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "h");
  EXPECT_EQ(u->port, 81);
  EXPECT_EQ(u->path_query_fragment, "/a/b?c#d");

  auto c = parse_url("CORV://LocalHost/index.html");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme, "corv");
  EXPECT_EQ(c->host, "LocalHost");  // opaque hosts keep their case
  EXPECT_EQ(c->path_query_fragment, "/index.html");

  auto ws = parse_url("ws://example.com:80/");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->port.has_value());

  EXPECT_FALSE(parse_url("corv://a b/"));
  EXPECT_FALSE(parse_url("corv://:1/"));
}
