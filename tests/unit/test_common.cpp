/*
 * Exercises the shared helpers one group at a time: UTF-8 repair, errno texts, path splitting,
 * channels, threads, JSON, hashing and whole-file reads. Where a group has many inputs, a table
 * pairs each with its expected result and one loop walks it, streaming the input into the failure
 * message so that the failing row can be told. The groups share no state, so they can run in any
 * order. The file-reading group works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/channel.hpp"
#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "support/temp_dir.hpp"

using namespace corv;

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // a truncated three-byte sequence is one maximal subpart
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      // surrogates and overlongs: each byte is its own subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", std::string(4 * 3, '\0')},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  // The row for F4 90 80 80 lies above U+10FFFF, so each of its four bytes becomes its own
  // replacement character. Its table entry only holds space and is overwritten here by index, so a
  // row added before it must also move the 7.
  std::string four;
  for (int i = 0; i < 4; ++i) four += "\xEF\xBF\xBD";
  cases[7].out = four;
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Repair leaves a string unchanged exactly when it was valid, so the table needs no separate
    // column for validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(IoError, UsesTheCLocaleText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  // One errno value must yield both the kind that code branches on and the text that users see.
  auto e = IoError::from_errno(EACCES);
  EXPECT_EQ(e.kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(e.to_string(), "Permission denied (os error 13)");
}

TEST(Path, ByteSemantics) {
  EXPECT_EQ(path::join("/a", "b"), "/a/b");
  EXPECT_EQ(path::join("/a/", "b"), "/a/b");
  // An absolute second part replaces the first instead of being appended to it.
  EXPECT_EQ(path::join("/a", "/b"), "/b");
  EXPECT_EQ(path::join("", "b"), "b");
  // An absent part differs from an empty one: "a" has the empty path as its parent while "/" has
  // none, and "/p/a." has an empty extension while "/p/.corv" has none.
  struct Case {
    const char* p;
    std::optional<std::string> parent, name, ext;
  } cases[] = {
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"/a", "/", "a", std::nullopt},
      {"a", "", "a", std::nullopt},
      {"/p/a.CoRv", "/p", "a.CoRv", "CoRv"},
      {"/p/.corv", "/p", ".corv", std::nullopt},
      {"/p/x/", "/p", "x", std::nullopt},
      {"/p/..", "/p", std::nullopt, std::nullopt},
      {"a//b/", "a", "b", std::nullopt},
      {"/p/a.", "/p", "a.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path::parent(c.p), c.parent) << c.p;
    EXPECT_EQ(path::file_name(c.p), c.name) << c.p;
    EXPECT_EQ(path::extension(c.p), c.ext) << c.p;
  }
  // A name without a dot gets the extension appended; in app.bin the old extension is replaced.
  EXPECT_EQ(path::with_extension("/opt/x/corvane-desktop", "installed"),
            "/opt/x/corvane-desktop.installed");
  EXPECT_EQ(path::with_extension("/opt/x/app.bin", "installed"), "/opt/x/app.installed");
  EXPECT_TRUE(path::equal("a//b/", "a/b"));
  EXPECT_TRUE(path::equal("/a/./b", "/a/b"));
  EXPECT_FALSE(path::equal("/a/b", "a/b"));
  // Equality compares components, dropping doubled slashes and ".", but ".." is not resolved
  // because a link could make it lead elsewhere.
  EXPECT_FALSE(path::equal("/a/../b", "/b"));
  std::string invalid = "/p/\xFF";
  EXPECT_EQ(path::file_name(invalid), std::string("\xFF"));
}

TEST(Channel, ReportsDisconnectionAndTimeouts) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)).status, RecvStatus::Timeout);
  // This second sender keeps the channel connected after the thread's own is gone, so the reset
  // further down decides when it closes.
  auto tx2 = tx;
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(1);
    tx.send(2);
  });
  t.join();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  tx2.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
  // The long timeout must not be waited out: with no sender left, the answer is disconnection and
  // not a timeout.
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5)).status, RecvStatus::Disconnected);

  auto [otx, orx] = oneshot<std::string>();
  orx.reset();
  EXPECT_FALSE(otx.send("gone"));
}

TEST(Thread, JoinReturnsValueOrAbnormalEnd) {
  auto ok = spawn_thread([] { return 42; });
  ASSERT_TRUE(ok);
  auto r = ok->join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  // The exception must not leave the thread function, which would terminate the process; join
  // reports it as an error.
  auto bad = spawn_thread([]() -> int { throw std::runtime_error("x"); });
  auto e = bad->join();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "ended abnormally");
  // Dropping a running handle must not end the process.
  std::atomic<bool> go{false};
  { auto h = spawn_thread([&] { while (!go) std::this_thread::yield(); }); }
  // Until this store the dropped thread is still spinning, so a handle that joined in its
  // destructor would hang before reaching it.
  go = true;
  size_t seen = 0;
  auto big = spawn_thread([&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &seen);
    pthread_attr_destroy(&a);
  }, ThreadOptions{8u << 20});
  // The join also orders the thread's write to seen before the read that follows.
  ASSERT_TRUE(big->join());
  EXPECT_GE(seen, size_t(8u << 20));
}

TEST(Json, StrictReader) {
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t; read as a double it would lose its low
  // digits.
  auto v = json::parse(R"({"a": 18446744073709551615, "b": -1, "c": 1.5, "d": 1})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_EQ((*v)["a"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["b"].is_number_integer());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_FALSE((*v)["d"].is_number_float());

  auto dup = json::parse("{\"a\": 1,\n \"a\": 2}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().problem, "duplicate field `a`");
  EXPECT_EQ(dup.error().line, 2u);

  auto bad = json::parse("{\n  \"a\": tru }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);
  EXPECT_NE(bad.error().to_string().find(" at line 2 column "), std::string::npos);

  json::Value sorted = {{"name", 1}, {"bytes", 2}, {"folder", 3}};
  EXPECT_EQ(sorted.dump(), R"({"bytes":2,"folder":3,"name":1})");
  json::Ordered declared;
  declared["target"] = "t";
  declared["path"] = "p";
  EXPECT_EQ(declared.dump(), R"({"target":"t","path":"p"})");
}

TEST(Sha256, HexDigest) {
  EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fs, ReadFileReadsEveryByteOrTellsWhyNot) {
  corv::testing::TempDir t;
  // The NUL at index 3 catches a read that treats the content as a C string, and the distinct last
  // byte catches a lost tail.
  std::string bytes(20000, 'x');
  bytes[3] = '\0';
  bytes.back() = '\xff';
  std::string file = t.write("f.bin", bytes);
  auto got = fs::read_file(file);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, bytes);
  auto empty = fs::read_file(t.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  struct Case {
    std::string path;
    // The last path has a NUL after an existing file's name. Passed on as a C string it would open
    // that file, so it has to be refused with EINVAL.
    int code;
  } cases[] = {{t / "missing", ENOENT}, {t.path(), EISDIR}, {file + std::string(1, '\0') + "x", EINVAL}};
  for (const auto& c : cases) {
    auto r = fs::read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
  }
}
