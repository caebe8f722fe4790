// The atomic replacement of a chosen file and the exchange with the server's export endpoints.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "app/saving/atomic_file.hpp"
#include "app/saving/post_export.hpp"
#include "support/files.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

using namespace corv;
using namespace corv::app::saving;
namespace ct = corv::testing;

namespace {

// Returns 0 when the file cannot be read, so a missing file never compares equal to 0600. The mask
// drops the file type and keeps the permission bits together with set-id and sticky.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicReplace, WritesTheBytesWithModeOwnerOnlyAndLeavesNothingElse) {
  struct Case {
    const char* what;
    const char* old_content;  // null: no file before
    std::string bytes;
  };
  // The binary row gives its length explicitly. The text starts with a zero byte, so without the 3
  // the string would end before its first character.
  const Case cases[] = {
      {"new file", nullptr, "hello"},
      {"replaces a readable file", "old old old", "new"},
      {"empty content", "old", ""},
      {"binary content", nullptr, std::string("\0\xff\n", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ct::TempDir dir;
    std::string dest = dir / "part.stl";
    if (c.old_content) dir.write("part.stl", c.old_content, 0644);
    auto r = replace_file_atomically(dest, std::string_view(c.bytes));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(ct::read_file(dest), c.bytes);
    EXPECT_EQ(mode_of(dest), 0600u);
    // Exactly one name may remain, which also rules out a leftover temporary file.
    EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"part.stl"});
  }
}

TEST(AtomicReplace, ModeIsOwnerOnlyWhateverTheUmask) {
  ct::TempDir dir;
  // This mask takes away the owner's write bit: a file created with 0600 would end up as 0400. The
  // expected 0600 therefore needs a mode that is set explicitly after creation.
  mode_t old = umask(0277);
  auto r = replace_file_atomically(dir / "a", std::string_view("x"));
  // Restored before the assertion, since the mask applies to the whole process and a failed ASSERT
  // would skip anything after it.
  umask(old);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(mode_of(dir / "a"), 0600u);
}

TEST(AtomicReplace, AFailedWriteKeepsTheOldFileAndRemovesTheTemporaryFile) {
  ct::TempDir dir;
  std::string dest = dir.write("part.stl", "precious", 0644);
  int seen_fd = -1;
  // The writer puts some bytes down and then reports an error. The replacement must give up at
  // that point and hand the error back with its kind and text unchanged.
  auto r = replace_file_atomically(dest, [&](int fd) -> Expected<void, IoError> {
    seen_fd = fd;
    if (auto w = write_all(fd, "half of it"); !w) return w;
    return unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "the body ended early"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "the body ended early");
  EXPECT_EQ(ct::read_file(dest), "precious");
  // The old mode is part of the check: a file that had been replaced would have 0600.
  EXPECT_EQ(mode_of(dest), 0644u);
  EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"part.stl"});
  // The descriptor handed to the writer was close-on-exec, and is closed now.
  EXPECT_EQ(fcntl(seen_fd, F_GETFD), -1);
}

TEST(AtomicReplace, TheWritersDescriptorIsCloseOnExec) {
  ct::TempDir dir;
  int flags = -1;
  auto r = replace_file_atomically(dir / "f", [&](int fd) -> Expected<void, IoError> {
    // The flags have to be read inside the writer, because the descriptor is closed once the call
    // returns.
    flags = fcntl(fd, F_GETFD);
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(AtomicReplace, ADirectoryAtTheDestinationIsAnErrorAndStaysAsItWas) {
  ct::TempDir dir;
  std::string dest = dir.mkdir("taken");
  dir.write("taken/inside", "keep");
  auto r = replace_file_atomically(dest, std::string_view("bytes"));
  ASSERT_FALSE(r);
  // EISDIR is what POSIX rename reports when a file is to take the place of a directory. The two
  // checks below make sure that the directory keeps its content and that no temporary file stays
  // beside it.
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(ct::read_file(dir / "taken/inside"), "keep");
  EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"taken"});
}

TEST(AtomicReplace, AMissingFolderIsNotFound) {
  ct::TempDir dir;
  auto r = replace_file_atomically(dir / "nowhere/part.stl", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

// Root writes into any folder, so the read-only case runs as an unprivileged user.
TEST(AtomicReplace, AReadOnlyFolderRefusesAndKeepsTheOldFile) {
  ct::TempDir dir;
  std::string folder = dir.mkdir("ro");
  // The file itself may be written by anyone. The refusal therefore comes from the folder, where a
  // new file has to be created before it can take the old one's place.
  std::string dest = dir.write("ro/part.stl", "precious", 0666);
  // Both are handed to the unprivileged user, so that the missing write bit of the folder is the
  // reason for the refusal and not a foreign owner.
  ct::give_to_unprivileged(folder);
  ct::give_to_unprivileged(dest);
  chmod(folder.c_str(), 0555);
  // The outcome comes back as text, either "written" or the error number. The status is checked
  // first, to tell a broken run from a refused write.
  auto out = ct::run_unprivileged_output([&] {
    auto r = replace_file_atomically(dest, std::string_view("new"));
    return r ? std::string("written") : std::to_string(r.error().code);
  });
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.output, std::to_string(EACCES));
  EXPECT_EQ(ct::read_file(dest), "precious");
  EXPECT_EQ(ct::folder_entries(folder), std::set<std::string>{"part.stl"});
}

// ---- post_export ----

const json::Value kNotConfirmed = {{"code", "internal"}, {"message", kExportNotConfirmed}};

// The status holds both the code and the phrase, so "404 Not Found" gives a message ending in
// "answered 404 Not Found."
json::Value answered(const std::string& status) {
  return {{"code", "internal"}, {"message", "The Corvane server answered " + status + "."}};
}

TEST(PostExport, SendsTheTokenOnlyToTheSaveEndpointWithCompactJson) {
  ct::RawHttpServer server([](const ct::RawRequest&) { return ct::http_reply(200, "{\"bytes\":3}"); });
  json::Value body = {{"export", {{"format", "stl"}, {"name", "a b"}}}, {"target", "/tmp/x.stl"}};

  // The token decides the endpoint: with one the request goes to /api/exports/save, without one to
  // /api/exports and with no token header.
  auto saved = post_export(server.origin(), std::string(64, 'a'), body);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, json::Value({{"bytes", 3}}));
  auto plain = post_export(server.origin(), std::nullopt, body);
  ASSERT_TRUE(plain);

  auto rq = server.requests();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_EQ(rq[0].method, "POST");
  EXPECT_EQ(rq[0].target, "/api/exports/save");
  EXPECT_EQ(rq[0].body, R"({"export":{"format":"stl","name":"a b"},"target":"/tmp/x.stl"})");
  // The lookup gives a null pointer for an absent header, so this has to stop the test before the
  // next line reads through it.
  ASSERT_NE(rq[0].header("x-corv-save-token"), nullptr);
  EXPECT_EQ(*rq[0].header("x-corv-save-token"), std::string(64, 'a'));
  EXPECT_EQ(*rq[0].header("content-type"), "application/json");
  // Both start at 0, so if neither header were found the strict comparison below would fail
  // instead of passing by accident.
  size_t token_at = 0, type_at = 0;
  for (size_t i = 0; i < rq[0].headers.size(); ++i) {
    if (rq[0].headers[i].first == "x-corv-save-token") token_at = i;
    if (rq[0].headers[i].first == "content-type") type_at = i;
  }
  EXPECT_LT(token_at, type_at);

  EXPECT_EQ(rq[1].target, "/api/exports");
  EXPECT_EQ(rq[1].header("x-corv-save-token"), nullptr);
  for (const auto& r : rq) {
    EXPECT_EQ(r.header("accept-encoding"), nullptr);
    // An expect header would make the client wait for an interim answer before it sends the body.
    EXPECT_EQ(r.header("expect"), nullptr);
  }
}

TEST(PostExport, AnswersBecomeTheReplyOrTheRejectionThePageSees) {
  struct Case {
    const char* what;
    ct::RawReply reply;
    Expected<json::Value, json::Value> expected;
  };
  // The two quotes count, so the whole body is exactly as long as the limit and the text inside is
  // two bytes shorter. The later row adds one space, which is still valid JSON but one byte too
  // many.
  const std::string big_string = "\"" + std::string(kMaxExportAnswer - 2, 'x') + "\"";
  // The body is parsed before the status is looked at: text that is not JSON gives the "not
  // confirmed" error even with 200. A parsed 2xx answer is returned whatever its type. For other
  // codes an error object that has a message is passed on whole, without its neighbours such as
  // "x"; failing that, the message names the status. Bad UTF-8 is replaced in a text answer but
  // makes a JSON one invalid.
  const Case cases[] = {
      {"2xx gives any JSON value", ct::http_reply(201, "[1,2]"), json::Value({1, 2})},
      {"server error object passes through whole",
       ct::http_reply(500, R"({"error":{"code":"disk","message":"Full.","hint":[1]},"x":1})"),
       unexpected(json::Value({{"code", "disk"}, {"message", "Full."}, {"hint", {1}}}))},
      {"error object with a non-text message", ct::http_reply(400, R"({"error":{"message":7}})"),
       unexpected(json::Value({{"message", 7}}))},
      {"plain-text 500", ct::http_reply(500, "Internal error", "text/plain"), unexpected(kNotConfirmed)},
      {"404 without an error object", ct::http_reply(404, R"({"missing":true})"),
       unexpected(answered("404 Not Found"))},
      {"error member that holds no message", ct::http_reply(409, R"({"error":{"code":"x"}})"),
       unexpected(answered("409 Conflict"))},
      {"code without a registered phrase", ct::http_reply(599, "{}"),
       unexpected(answered("599 <unknown status code>"))},
      {"redirect is not followed",
       ct::http_reply(302, "{}", "application/json", "Location: /api/exports/other\r\n"),
       unexpected(answered("302 Found"))},
      {"empty body, even with 200", ct::http_reply(200, ""), unexpected(kNotConfirmed)},
      {"invalid UTF-8 in a text answer is replaced",
       ct::http_reply(200, "\"a\xff\"", "text/plain; charset=utf-8"), json::Value("a\xef\xbf\xbd")},
      {"invalid UTF-8 in a JSON answer", ct::http_reply(200, "\"a\xff\""), unexpected(kNotConfirmed)},
      {"exactly the limit", ct::http_reply(200, big_string), json::Value(big_string.substr(1, big_string.size() - 2))},
      {"one byte over the limit", ct::http_reply(200, big_string + " "), unexpected(kNotConfirmed)},
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"bytes\":", false},
       unexpected(kNotConfirmed)},
      {"duplicate keys are not JSON here", ct::http_reply(200, R"({"bytes":1,"bytes":2})"),
       unexpected(kNotConfirmed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ct::RawHttpServer server([&](const ct::RawRequest&) { return c.reply; });
    auto got = post_export(server.origin(), "t", json::Value::object());
    // Both sides must agree on success or failure before either is read, since the value and the
    // error cannot both be there.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->dump() : got.error().dump());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    // One request for each row shows that failures are not retried and that the redirect is not
    // followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(PostExport, NoServerOrABadOriginIsNotConfirmed) {
  // The port is taken from a server that is gone after the block, so connecting to it fails.
  int port;
  {
    ct::RawHttpServer gone([](const ct::RawRequest&) { return ct::RawReply{}; });
    port = gone.port();
  }
  // An unreachable server and an origin that is no URL give the same rejection, so the page has
  // one case to handle.
  for (const std::string& origin : {"http://127.0.0.1:" + std::to_string(port) + "/", std::string("not a url")}) {
    SCOPED_TRACE(origin);
    auto got = post_export(origin, std::nullopt, json::Value::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kNotConfirmed);
  }
}

TEST(PostExport, AProxyInTheEnvironmentIsNeverContacted) {
  ct::RawHttpServer proxy([](const ct::RawRequest&) { return ct::http_reply(200, "{\"via\":\"proxy\"}"); });
  ct::RawHttpServer server([](const ct::RawRequest&) { return ct::http_reply(200, "{\"bytes\":1}"); });
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, proxy.origin().c_str(), 1);
  // An entry for loopback addresses in these variables would bypass the proxy, and the test would
  // then pass without proving anything.
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto got = post_export(server.origin(), "t", json::Value::object());
  // Cleared before the first assertion, so that a failure here cannot leave the proxy set for the
  // tests that follow.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::Value({{"bytes", 1}}));
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
