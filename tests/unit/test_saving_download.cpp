// Window downloads into the chosen file, against a scripted loopback server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "app/saving/download.hpp"
#include "support/files.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

using namespace corv;
using namespace corv::app::saving;
namespace ct = corv::testing;

namespace {

// The bytes are the same on every run, so a failure can be repeated. Without the i / 7 term the
// sequence would repeat every 256 bytes; with it, data shifted by 256 differs in every byte, by 36
// or 37. For i = 7 the sum is 917 + 1 = 918, which leaves 150.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// /r/N redirects N more times before the file; /get is the file.
ct::RawReply serve(const ct::RawRequest& rq, const std::string& body) {
  // rfind with position 0 looks only at the start, so this is a prefix test. "/r/2" leads to
  // "/r/1" and that to "/get", which makes two redirects and three requests.
  if (rq.target.rfind("/r/", 0) == 0) {
    int left = std::stoi(rq.target.substr(3));
    std::string next = left > 1 ? "/r/" + std::to_string(left - 1) : "/get";
    return ct::http_reply(302, "", "", "Location: " + next + "\r\n");
  }
  if (rq.target == "/get") return ct::http_reply(200, body, "application/octet-stream");
  if (rq.target == "/empty") return ct::http_reply(200, "", "application/octet-stream");
  if (rq.target == "/to-file") return ct::http_reply(302, "", "", "Location: file:///etc/hostname\r\n");
  if (rq.target == "/gone") return ct::http_reply(404, "{\"error\":{\"message\":\"no\"}}");
  if (rq.target == "/broken") return ct::http_reply(503, "busy", "text/plain");
  // This reply and the two after it break off early. Two promise 100000 bytes and carry 5000; the
  // chunked one sends a single chunk of 16 bytes (10 in hex) without the zero-length chunk that
  // ends a body.
  if (rq.target == "/short")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + body.substr(0, 5000), false};
  if (rq.target == "/reset")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 5000), true};
  if (rq.target == "/chunked-short")
    return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10\r\n0123456789abcdef\r\n", false};
  return ct::http_reply(404, "");
}

class Download : public ::testing::Test {
 protected:
  // Declared before the server, whose handler reads it. Members are destroyed in reverse order, so
  // the server is gone before the body is.
  std::string body = pattern_bytes(300000);
  ct::RawHttpServer server{[this](const ct::RawRequest& rq) { return serve(rq, body); }};
  ct::TempDir dir;
  // The origin already ends in a slash, so the one that starts the path is cut off.
  std::string url(const std::string& path) { return server.origin() + path.substr(1); }
};

TEST_F(Download, TheBodyArrivesByteForByteWithModeOwnerOnly) {
  std::string dest = dir.write("part.stl", "old", 0644);
  auto r = download_to_file(url("/get"), dest);
  ASSERT_TRUE(r) << describe_download_failure(dest, r.error());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice.
  EXPECT_TRUE(ct::read_file(dest) == body);
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The old file had mode 0644. Ending up with 0600 shows that the mode is not taken over from the
  // file being replaced.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"part.stl"});
  auto rq = server.requests();
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].method, "GET");
  // Without this header the server is not invited to compress the body, so what arrives can be
  // saved as it is.
  EXPECT_EQ(rq[0].header("accept-encoding"), nullptr);
}

TEST_F(Download, AnEmptyBodyGivesAnEmptyFile) {
  std::string dest = dir / "empty.bin";
  ASSERT_TRUE(download_to_file(url("/empty"), dest));
  EXPECT_TRUE(ct::exists(dest));
  EXPECT_EQ(ct::read_file(dest), "");
}

TEST_F(Download, TenRedirectsAreFollowedTheEleventhIsNot) {
  std::string dest = dir / "r.bin";
  ASSERT_TRUE(download_to_file(url("/r/10"), dest));
  EXPECT_TRUE(ct::read_file(dest) == body);
  // Ten redirects and the file itself make eleven requests.
  EXPECT_EQ(server.requests().size(), 11u);
  ::unlink(dest.c_str());
  auto r = download_to_file(url("/r/11"), dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_download_failure(dest, r.error()), kDownloadUnavailable);
  EXPECT_FALSE(ct::exists(dest));
}

TEST_F(Download, FailuresBeforeTheBodyAreUnavailableAndWriteNothing) {
  // The server exists only inside the block below. Afterwards its port is known but nobody listens
  // there, which gives a refused connection.
  int closed_port;
  {
    ct::RawHttpServer gone([](const ct::RawRequest&) { return ct::RawReply{}; });
    closed_port = gone.port();
  }
  const std::string cases[] = {
      url("/gone"), url("/broken"), url("/to-file"),
      "http://127.0.0.1:" + std::to_string(closed_port) + "/get",
  };
  for (const auto& u : cases) {
    SCOPED_TRACE(u);
    // The file is written anew for each address, so that damage done in one round cannot hide in
    // the next.
    std::string dest = dir.write("keep.stl", "precious");
    auto r = download_to_file(u, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_download_failure(dest, r.error()), kDownloadUnavailable);
    EXPECT_EQ(ct::read_file(dest), "precious");
    EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"keep.stl"});
  }
}

TEST_F(Download, ARedirectToAnotherProtocolIsNeverFollowed) {
  ct::RawHttpServer other([](const ct::RawRequest&) { return ct::RawReply{"220 ready\r\n", false}; });
  ct::RawHttpServer hop([&](const ct::RawRequest&) {
    return ct::http_reply(302, "", "", "Location: ftp://127.0.0.1:" + std::to_string(other.port()) + "/x\r\n");
  });
  std::string dest = dir / "x.bin";
  auto r = download_to_file(hop.origin() + "start", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_download_failure(dest, r.error()), kDownloadUnavailable);
  // Counting connections shows that the redirect was turned down before the other server was
  // contacted, not after a failed exchange.
  EXPECT_EQ(other.connections(), 0u);
  EXPECT_FALSE(ct::exists(dest));
}

TEST_F(Download, ABodyThatBreaksOffIsInterruptedAndKeepsTheOldFile) {
  // The three ways to break off are an orderly close before the promised length, a dropped
  // connection and a missing final chunk. None may pass for a complete file.
  for (const char* path : {"/short", "/reset", "/chunked-short"}) {
    SCOPED_TRACE(path);
    std::string dest = dir.write("keep.stl", "precious");
    auto r = download_to_file(url(path), dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(describe_download_failure(dest, r.error()),
              "Could not save " + dest + ". The download was interrupted. Download it again.");
    EXPECT_EQ(ct::read_file(dest), "precious");
    EXPECT_EQ(ct::folder_entries(dir.path()), std::set<std::string>{"keep.stl"});
  }
}

TEST_F(Download, TheChosenFileMustBeInAnExistingFolder) {
  // The root folder names no file at all, while the second path below names one in a folder that
  // does not exist; the two get different messages.
  auto root = download_to_file(url("/get"), "/");
  ASSERT_FALSE(root);
  EXPECT_EQ(describe_download_failure("/", root.error()), "Choose a file inside a writable folder.");
  std::string missing = dir / "nowhere/part.stl";
  auto r = download_to_file(url("/get"), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_download_failure(missing, r.error()), "Could not save " + missing + ". Choose an existing folder.");
}

TEST_F(Download, AProxyInTheEnvironmentIsIgnored) {
  ct::RawHttpServer proxy([](const ct::RawRequest&) { return ct::http_reply(200, "proxied"); });
  for (const char* n : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) setenv(n, proxy.origin().c_str(), 1);
  std::string dest = dir / "p.bin";
  auto r = download_to_file(url("/get"), dest);
  // The environment belongs to the whole process. It is cleared before the first assertion because
  // a failed ASSERT leaves the test at once and would pass the proxy on to later tests.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(n);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ct::read_file(dest) == body);
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
