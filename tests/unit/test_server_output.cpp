/*
 * Feeds bytes through real pipes into the code that reads the server's output, and checks what
 * comes out. Error output is echoed, logged and kept in a ring of recent lines; standard output is
 * turned into messages on channels, first for the start and then for the end of the server. The
 * ring links the two, as its lines become the text of a failure, and a completion sender tells
 * when the error reader is done. A test must drop that sender, or the wait for late lines runs to
 * its limit, and must close the write end, or the reader never sees the end. The announcement
 * parsers and the write-once origin are tested directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "data/log_testing.hpp"
#include "server/announcement.hpp"
#include "server/output.hpp"

using namespace corv;
using namespace std::chrono_literals;

namespace {

// Owns both ends until one is given away or closed; -1 marks an end it no longer owns. Closing a
// number twice could hit an unrelated file that has received it since.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Hands the read end to the code under test, which closes it from then on; the destructor then
  // skips it.
  int take_read() { return std::exchange(r, -1); }
  // Expects the whole text to go out in one write. When the same thread reads later, the text has
  // to fit into the pipe's buffer, or this call blocks for good.
  void write_all(const std::string& s) {
    ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // The reader sees the end of the output once the last write end is closed, so tests use this to
  // play the server's exit.
  void close_write() {
    close(w);
    w = -1;
  }
};

// Captures what is written to our own standard error while it lives.
struct StderrCapture {
  // Descriptor 2 itself is pointed at a temporary file, so raw writes are caught as well as stdio.
  // finish() has to be called, once: it puts the real standard error back and removes the file.
  int saved = -1;
  std::string path;
  StderrCapture() {
    char tmpl[] = "/tmp/corv-stderr-XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    path = tmpl;
    // Sends text buffered earlier to the real standard error before the switch; it would land in
    // the capture otherwise.
    fflush(stderr);
    saved = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  std::string finish() {
    // The reverse of the flush at the start: what is still buffered belongs to the capture and
    // must go out before descriptor 2 is switched back.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    close(fd);
    unlink(path.c_str());
    return out;
  }
};

}  // namespace

TEST(LineReader, SplitsLinesAcrossBufferBoundariesAndKeepsALastPartialLine) {
  Pipe p;
  std::string longline(20000, 'x');
  // Writes 4 + 20000 + 5 = 20009 bytes from a thread of its own, so a pipe with a smaller buffer
  // cannot block the test.
  std::thread writer([&] {
    p.write_all("one\n" + longline + "\nlast");
    p.close_write();
  });
  LineReader reader(p.r);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  // The newline stays in the line. A last line without one is thereby recognisable as partial, as
  // "last" is below.
  EXPECT_EQ(line, "one\n");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, longline + "\n");
  ASSERT_EQ(reader.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(line), LineReader::Status::End);
  writer.join();
}

TEST(ServerStderr, EchoesRawBytesAndKeepsTrimmedLossyLines) {
  Pipe p;
  p.write_all("first  \r\n");
  p.write_all("bad \xff\xfe byte\n");
  p.write_all("no newline");
  p.close_write();
  RecentLines ring;
  corv::testing::reset_log();
  StderrCapture capture;
  // Runs on this thread and returns at the end of the output, which is already in the pipe with
  // its write end closed. By the time capture and ring are read, nothing more can arrive.
  log_server_stderr(p.take_read(), ring);
  std::string echoed = capture.finish();
  std::vector<std::string> logged;
  // Cuts off what stands before the first "] ", so that the comparison does not depend on the
  // prefix of the log line.
  for (const auto& l : corv::testing::pending_log_lines()) {
    auto at = l.find("] ");
    if (at != std::string::npos) logged.push_back(l.substr(at + 2));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"server: first\n",
                                              "server: bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n",
                                              "server: no newline\n"}));
  // The echo keeps trailing blanks, the carriage return and invalid bytes. The log and the ring
  // get trimmed text in which each of the two bad bytes became its own U+FFFD.
  EXPECT_EQ(echoed, "first  \r\nbad \xff\xfe byte\nno newline");
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
  EXPECT_EQ(lines[2], "no newline");
}

TEST(RecentServerOutput, WaitsForTheStderrReaderButNotForEver) {
  auto [recent, completion] = make_recent_output();
  recent.ring->push("early");
  // The reader still holds its sender (a grandchild keeps the pipe open): the wait ends at
  // its limit with the lines read so far.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(recent_server_output(recent, 300ms), "early");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // The sender moves into the thread, and dropping it there is the signal that the error output is
  // complete.
  std::thread reader([&, tx = std::move(completion)]() mutable {
    std::this_thread::sleep_for(100ms);
    recent.ring->push("late");
    tx.reset();
  });
  // Ends after about 100 ms and not after 10 s, because the sender is gone. "early" is there
  // again: reading the ring does not empty it.
  EXPECT_EQ(recent_server_output(recent, 10s), "early\nlate");
  reader.join();
}

namespace {

// Runs read_server_stdout on its own thread and keeps the receiving ends. The senders move into
// that thread, so Disconnected means that it let go of a channel with nothing left to deliver.
// While completion is held, the error output counts as unfinished.
struct StdoutRun {
  Receiver<ServerOutput> output;
  Receiver<Unit> ended;
  Receiver<std::string> exits;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  RecentOutput recent;
  Sender<Unit> completion;

  explicit StdoutRun(int fd) {
    auto [r, c] = make_recent_output();
    recent = r;
    completion = std::move(c);
    auto out = channel<ServerOutput>();
    auto end = channel<Unit>();
    auto ex = channel<std::string>();
    output = std::move(out.second);
    ended = std::move(end.second);
    exits = std::move(ex.second);
    // Started last, when the fields it copies are filled. The copies of recent and stop share
    // their targets, so a test can still push lines or request a stop through its own fields.
    thread = std::thread(read_server_stdout, fd, std::move(out.first), recent,
                         std::move(end.first), std::move(ex.first), stop);
  }
  ~StdoutRun() {
    // Joins a thread that runs until its input ends, so the pipe's write end has to be closed
    // before this object goes.
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(ServerStdout, CopyingLinesThenTheFirstOtherLineThenACrash) {
  Pipe p;
  StdoutRun run(p.take_read());
  // Puts the crash text in place and drops the sender before the output ends, as if the error
  // reader had already finished.
  run.recent.ring->push("demo: crashing");
  run.completion.reset();
  p.write_all("{\"corvane\":\"copying\"}\n{\"corvane\":\"copying\",\"n\":2}\n");
  p.write_all("{\"corvane\":\"ready\"}\nlater output\n");
  auto m1 = run.output.recv_timeout(5s);
  auto m2 = run.output.recv_timeout(5s);
  auto m3 = run.output.recv_timeout(5s);
  ASSERT_TRUE(m1.ok() && m2.ok() && m3.ok());
  EXPECT_EQ(m1.value->kind, ServerOutput::Kind::Copying);
  EXPECT_EQ(m2.value->kind, ServerOutput::Kind::Copying);
  EXPECT_EQ(m3.value->kind, ServerOutput::Kind::Line);
  EXPECT_EQ(m3.value->text, "{\"corvane\":\"ready\"}\n");
  // Nothing more comes on the output channel: later lines are discarded.
  EXPECT_EQ(run.output.recv_timeout(5s).status, RecvStatus::Disconnected);
  p.close_write();
  // The end of the output after an announcement gives two messages: the bare signal that the
  // server ended, and the recent error lines as the reason.
  auto ended = run.ended.recv_timeout(5s);
  EXPECT_TRUE(ended.ok());
  auto exits = run.exits.recv_timeout(5s);
  ASSERT_TRUE(exits.ok());
  EXPECT_EQ(*exits.value, "demo: crashing");
}

TEST(ServerStdout, ARequestedStopReportsNoCrash) {
  Pipe p;
  StdoutRun run(p.take_read());
  run.completion.reset();
  p.write_all("{\"corvane\":\"ready\"}\n");
  ASSERT_TRUE(run.output.recv_timeout(5s).ok());
  // Set before the write end is closed, since the closing is what makes the reader decide between
  // a stop and a crash.
  run.stop->store(true);
  p.close_write();
  EXPECT_TRUE(run.ended.recv_timeout(5s).ok());
  EXPECT_EQ(run.exits.recv_timeout(5s).status, RecvStatus::Disconnected);
}

TEST(ServerStdout, OutputEndingBeforeAnyLineSendsClosedAndNothingElse) {
  Pipe p;
  StdoutRun run(p.take_read());
  run.recent.ring->push("demo: failing on purpose");
  run.completion.reset();
  p.write_all("{\"corvane\":\"copying\"}\n");
  p.close_write();
  auto m1 = run.output.recv_timeout(5s);
  auto m2 = run.output.recv_timeout(5s);
  ASSERT_TRUE(m1.ok() && m2.ok());
  EXPECT_EQ(m1.value->kind, ServerOutput::Kind::Copying);
  // Copying lines do not count as an announcement. The failure travels once, with its error text,
  // as the Closed message; the two channels for a running server close unused.
  EXPECT_EQ(m2.value->kind, ServerOutput::Kind::Closed);
  EXPECT_EQ(m2.value->text, "demo: failing on purpose");
  EXPECT_EQ(run.ended.recv_timeout(5s).status, RecvStatus::Disconnected);
  EXPECT_EQ(run.exits.recv_timeout(5s).status, RecvStatus::Disconnected);
}

TEST(ServerStdout, TheAnnouncedLineIsLossyText) {
  Pipe p;
  StdoutRun run(p.take_read());
  run.completion.reset();
  p.write_all("h\xffi\n");
  p.close_write();
  auto m = run.output.recv_timeout(5s);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value->kind, ServerOutput::Kind::Line);
  EXPECT_EQ(m.value->text, "h\xEF\xBF\xBDi\n");
}

// ---------------------------------------------------------------------------------------

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/corv-announce-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

TEST(ReadyAnnouncement, AcceptsOnlyWellFormedReadyLines) {
  TempDir dir;
  std::string data = dir.path + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(symlink(data.c_str(), (dir.path + "/link").c_str()), 0);
  std::string file = dir.path + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // The temporary folder may itself lie behind a link, so the expected path is resolved too. The
  // direct path and the link must both give this one.
  char* real = realpath(data.c_str(), nullptr);
  std::string canonical = real;
  free(real);

  auto line = [](std::string origin, std::string d) {
    return "{\"corvane\":\"ready\",\"origin\":\"" + origin + "\",\"data\":\"" + d +
           "\",\"mcp\":\"x\"}\n";
  };
  struct Case {
    std::string line;
    bool ok;
    std::string origin;
  } cases[] = {
      {line("http://127.0.0.1:4820", data), true, "http://127.0.0.1:4820/"},
      {"  " + line("https://127.0.0.1:5000/app", dir.path + "/link") + "  ", true,
       "https://127.0.0.1:5000/app"},
      {line("http://127.0.0.1:80", data), true, "http://127.0.0.1/"},
      {line("ftp://127.0.0.1:21", data), false, ""},
      {line("not a url", data), false, ""},
      {line("http://127.0.0.1:1", "relative/data"), false, ""},
      {line("http://127.0.0.1:1", ""), false, ""},
      {line("http://127.0.0.1:1", dir.path + "/missing"), false, ""},
      {line("http://127.0.0.1:1", file), false, ""},
      {"{\"corvane\":\"ready\",\"origin\":\"http://127.0.0.1:1\"}", false, ""},
      {"{\"corvane\":\"copying\",\"origin\":\"http://127.0.0.1:1\",\"data\":\"" + data + "\"}",
       false, ""},
      {"{\"corvane\":\"ready\",\"origin\":1,\"data\":\"" + data + "\"}", false, ""},
      {"{\"corvane\":\"ready\",\"corvane\":\"ready\",\"origin\":\"http://127.0.0.1:1\",\"data\":\"" +
           data + "\"}",
       false, ""},
      {line("http://127.0.0.1:1", data + "\\u0000x"), false, ""},
      {"hello\n", false, ""},
      {"[1,2]", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_ready_announcement(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->origin, c.origin) << c.line;
    EXPECT_EQ(got->data, canonical) << c.line;
  }
}

TEST(CopyingAnnouncement, RecognisesOnlyCopyingObjects) {
  struct Case {
    const char* line;
    bool copying;
  } cases[] = {
      {"{\"corvane\":\"copying\"}\n", true},
      {"{\"corvane\":\"copying\",\"done\":3}", true},
      {"{\"corvane\":\"ready\"}", false},
      {"\"copying\"", false},
      {"{\"corvane\":[\"copying\"]}", false},
      {"copying", false},
      {"", false},
  };
  // Further keys are allowed, but the value must be the plain string inside an object; a bare
  // string or an array holding it does not count.
  for (const auto& c : cases) EXPECT_EQ(is_copying_announcement(c.line), c.copying) << c.line;
}

TEST(UrlPort, ExplicitOrTheSchemesDefault) {
  EXPECT_EQ(url_port("http://127.0.0.1:4820/"), 4820);
  EXPECT_EQ(url_port("http://127.0.0.1/"), 80);
  EXPECT_EQ(url_port("https://localhost/"), 443);
  EXPECT_EQ(url_port("https://localhost:443/"), 443);
  // A scheme without a default port gives no value, just like text that is no URL.
  EXPECT_EQ(url_port("mailto:a@b"), std::nullopt);
  EXPECT_EQ(url_port("nonsense"), std::nullopt);
}

#include "server/process.hpp"

TEST(ServerOrigin, IsSetOnce) {
  ServerOrigin cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("http://127.0.0.1:4820/"));
  // The second set is refused and changes nothing: the first address is still there afterwards.
  EXPECT_FALSE(cell.set("http://127.0.0.1:4900/"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "http://127.0.0.1:4820/");
}
