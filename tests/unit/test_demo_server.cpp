// The demo server's side of the child contract, driven through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corv::test;
using namespace std::chrono_literals;
using corv::testing::read_file;

namespace {

// Each instance owns a fresh data folder, so settings, exports or migrated files from one case
// cannot influence the next. A test calls start() once, normally reads the announcement with
// ready(), and then stops the child by closing its standard input or by a signal.
struct DemoServer {
  std::string home = make_temp_dir("corv-demo");
  TestChild child;

  // Starts in window mode with "--desktop" followed by args.
  void start(std::vector<std::string> args, Env env = {}) {
    ChildSpec spec;
    // The binary's path is separate from argv[0], so the terminal tests below can run the same
    // program under other names.
    spec.program = CORV_TEST_SERVER;
    spec.argv = {"corvane-server", "--desktop"};
    for (auto& a : args) spec.argv.push_back(a);
    spec.unset = program_variables();
    spec.env = {{"CORV_HOME", home}, {"CORV_DATA_SOURCE", "flag"}};
    // The caller's entries go after the defaults, so a test can give a variable a second time, as
    // the first test does with CORV_HOME.
    for (auto& e : env) spec.env.push_back(e);
    child = TestChild::start(spec);
  }
  // The ready announcement, parsed.
  nlohmann::json ready() {
    // No line gives a null value, and a line that is not JSON gives a discarded value instead of
    // an exception. Neither is an object, so a single is_object() check in the test covers both.
    auto line = child.read_line();
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
  }
  static int port_of(const nlohmann::json& ready) {
    std::string origin = ready.value("origin", "");
    return std::atoi(origin.substr(origin.rfind(':') + 1).c_str());
  }
  ~DemoServer() { fs::remove_all(home); }
};

TEST(DemoServer, AnnouncesOnceWithItsPortAndCanonicalFolderThenEndsWhenStdinCloses) {
  DemoServer s;
  std::string link = s.home + "-link";
  // The server is given the folder through a symbolic link, so the "data" comparison below passes
  // only if it announces the resolved path and not the one it was handed.
  fs::create_directory_symlink(s.home, link);
  s.start({"--port", "0"}, {{"CORV_HOME", link}});
  auto ready = s.ready();
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["corvane"], "ready");
  EXPECT_EQ(ready["data"], fs::canonical(s.home).string());
  int port = DemoServer::port_of(ready);
  // Port 0 asks for any free port, so the announcement is the only place where the test can learn
  // the real number.
  ASSERT_GT(port, 0);
  EXPECT_EQ(ready["origin"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(http_request(port, "GET", "/api/info").status, 200);

  // settings.json was created with the theme "system".
  auto settings = nlohmann::json::parse(read_file(s.home + "/settings.json"));
  EXPECT_EQ(settings["format"], "corvane-settings");
  EXPECT_EQ(settings["formatVersion"], 1);
  EXPECT_EQ(settings["settings"]["theme"], "system");

  // An idle connection, as a web view keeps one, must not hold the stop up past the shell's
  // 10-second patience.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(idle, "GET /api/info HTTP/1.1\r\n", 25, MSG_NOSIGNAL), 25);
  // The second connection is still open here and its request has no blank line to end the headers.
  // It is closed only after the exit status is known, so the server has to finish while a client
  // is still attached.
  s.child.close_stdin();
  EXPECT_EQ(s.child.exit_code(10s), 0);
  ::close(idle);
  // ready() has already consumed the first line, so whatever is left would be a second
  // announcement or stray output.
  EXPECT_EQ(s.child.read_stdout(1s), "") << "nothing but the announcement on standard output";
  fs::remove(link);
}

TEST(DemoServer, TheLastPortOrHostOptionWins) {
  int p1 = free_port(), p2 = free_port();
  struct Case {
    std::vector<std::string> args;
    int port;  // 0: any port but p1
    std::string host;
  } cases[] = {
      {{"--port", std::to_string(p1), "--port=" + std::to_string(p2)}, p2, "127.0.0.1"},
      {{"--port=" + std::to_string(p1), "--port", std::to_string(p2)}, p2, "127.0.0.1"},
      {{"--port", std::to_string(p1), "--port", "0"}, 0, "127.0.0.1"},
      {{"--host", "localhost", "--port", "0", "--host=127.0.0.1"}, 0, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // The label uses the first three arguments, so each case must have at least three.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    DemoServer s;
    s.start(c.args);
    auto ready = s.ready();
    ASSERT_TRUE(ready.is_object());
    int port = DemoServer::port_of(ready);
    // A fixed port must match exactly. With 0 the system chooses, so the test can only require
    // that the earlier p1 was not used.
    if (c.port) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_NE(port, p1);
    }
    EXPECT_EQ(ready["origin"], "http://" + c.host + ":" + std::to_string(port));
    s.child.close_stdin();
    EXPECT_EQ(s.child.exit_code(10s), 0);
  }
}

TEST(DemoServer, BusyPortIsReportedAsEaddrinuseWithStatusOne) {
  int port = 0;
  // This socket takes a port and stays open until the child has ended, so the server cannot bind
  // the same one.
  int busy = listen_loopback(0, &port);
  ASSERT_GE(busy, 0);
  DemoServer s;
  s.start({"--port", std::to_string(port)});
  // Standard input is still open, so the server must give up by itself and not because the shell
  // went away.
  EXPECT_EQ(s.child.exit_code(10s), 1);
  EXPECT_NE(s.child.read_stderr(2s).find("EADDRINUSE"), std::string::npos);
  // A failed bind must not be preceded by a ready line, since the reader of standard output would
  // take that as success.
  EXPECT_EQ(s.child.read_stdout(1s), "");
  ::close(busy);
}

TEST(DemoServer, EndsOnSigtermWithStatusZero) {
  DemoServer s;
  s.start({"--port", "0"});
  // Waiting for the announcement makes sure that the signal reaches a serving process and not one
  // that is still starting.
  ASSERT_TRUE(s.ready().is_object());
  ::kill(s.child.pid(), SIGTERM);
  // Status 0 means the signal was handled and led to an orderly end. Death by a signal shows up as
  // a negative number, as the SIGKILL check in the last test expects.
  EXPECT_EQ(s.child.exit_code(10s), 0);
}

TEST(DemoServer, SaveNeedsTheExactTokenAndNeverLogsIt) {
  const std::string token(64, 'a');
  // Differs from the token in the 64th character only, so a comparison that stops early would
  // wrongly accept it.
  const std::string wrong = std::string(63, 'a') + "b";
  std::string target_dir = make_temp_dir("corv-save");
  struct Case {
    const char* what;
    bool server_has_token;
    // An empty optional sends no header at all, while an empty string sends the header with no
    // value. Both must be refused.
    std::optional<std::string> header;
    int status;
  } cases[] = {
      {"right token", true, token, 200},
      {"no header", true, std::nullopt, 403},
      {"last byte differs", true, wrong, 403},
      {"prefix of the token", true, token.substr(0, 32), 403},
      {"token plus a byte", true, token + "a", 403},
      {"empty header", true, std::string(), 403},
      {"server without a token", false, token, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoServer s;
    Env env;
    // Without this variable even the header that is right elsewhere gets 403: a server that has no
    // token accepts no save.
    if (c.server_has_token) env.push_back({"CORV_SAVE_TOKEN", token});
    s.start({"--port", "0"}, env);
    int port = DemoServer::port_of(s.ready());
    std::string target = target_dir + "/out.stl";
    // The target is shared by the cases, so a file left by the successful one would spoil the
    // existence checks of the refusals after it.
    fs::remove(target);
    std::vector<std::string> headers = {"content-type: application/json"};
    if (c.header) headers.push_back("x-corv-save-token: " + *c.header);
    nlohmann::json body = {{"export", {{"format", "stl"}}}, {"target", target}};
    auto reply = http_request(port, "POST", "/api/exports/save", headers, body.dump());
    EXPECT_EQ(reply.status, c.status);
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    if (c.status == 200) {
      ASSERT_TRUE(fs::exists(target));
      EXPECT_EQ(value["bytes"], fs::file_size(target));
    } else {
      // A 403 alone is not enough: the refusal has to come before anything is written to the
      // target.
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(value["error"]["code"], "forbidden");
      EXPECT_TRUE(value["error"]["message"].is_string());
    }
    s.child.close_stdin();
    // The child has ended before its log is read, so the search below covers everything it wrote.
    EXPECT_EQ(s.child.exit_code(10s), 0);
    std::string err = s.child.read_stderr(2s);
    // Only the first 32 characters are searched for, so a shortened token in the log is found too.
    // The wrong, cut and lengthened headers all begin with the same 32 characters and are covered
    // as well.
    EXPECT_EQ(err.find(token.substr(0, 32)), std::string::npos) << err;
    // Finding the request path proves that the log was captured, without which the missing token
    // above would mean nothing.
    EXPECT_NE(err.find("/api/exports/save"), std::string::npos) << "requests are logged";
  }
  fs::remove_all(target_dir);
}

TEST(DemoServer, SaveRefusesBadBodiesWithJsonErrors) {
  const std::string token = "t0k3n";
  DemoServer s;
  // A single server takes all the cases in turn, so it must also stay usable after each bad
  // request.
  s.start({"--port", "0"}, {{"CORV_SAVE_TOKEN", token}});
  int port = DemoServer::port_of(s.ready());
  // The token is right throughout, so the body alone causes each refusal: not JSON, no target, a
  // relative target, and a format that save does not take. The last body is well formed but names
  // a folder that does not exist, so it fails at the write with 500 and not 400.
  struct Case {
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"not json", 400, "bad_request"},
      {R"({"export":{"format":"stl"}})", 400, "bad_request"},
      {R"({"export":{"format":"stl"},"target":"relative/out.stl"})", 400, "bad_request"},
      {R"({"export":{"format":"obj"},"target":"/tmp/x.obj"})", 400, "bad_request"},
      {R"({"export":{"format":"stl"},"target":"/nonexistent-folder-corv/x.stl"})", 500, "write_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = http_request(port, "POST", "/api/exports/save", {"x-corv-save-token: " + token}, c.body);
    EXPECT_EQ(reply.status, c.status);
    // A reply that is not JSON becomes a discarded value, and indexing it below throws, which
    // fails the test.
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(value["error"]["code"], c.code);
    EXPECT_TRUE(value["error"]["message"].is_string());
  }
  // An unknown path must answer in the same JSON error shape as the API's own refusals.
  auto missing = http_request(port, "GET", "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body, nullptr, false)["error"]["code"], "not_found");
}

TEST(DemoServer, ExportsWriteOnlyIntoTheirOwnFolder) {
  DemoServer s;
  s.start({"--port", "0"});
  int port = DemoServer::port_of(s.ready());
  std::string outside = make_temp_dir("corv-outside");
  // The names show how a file name is formed. "../../escape" becomes "escape", and an absolute
  // path loses its slashes, so "/tmp/corv-outside-XXXXXX/abs" becomes "tmpcorv-outside-XXXXXXabs".
  // A name of dots alone, or none, falls back to "export". The "target" in the first request must
  // have no effect.
  struct Case {
    nlohmann::json request;
    std::string file;  // expected name under exports/
  } cases[] = {
      {{{"format", "3mf"}, {"name", "../../escape"}, {"target", outside + "/evil.3mf"}}, "escape.3mf"},
      {{{"format", "stl"}, {"name", outside + "/abs"}}, "tmpcorv-outside-" + outside.substr(outside.size() - 6) + "abs.stl"},
      {{{"format", "json"}, {"name", "...."}}, "export.json"},
      {{{"format", "3mf"}, {"perPart", false}, {"threeMf", {{"target", "cura"}}}}, "export.3mf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto reply = http_request(port, "POST", "/api/exports", {"content-type: application/json"}, c.request.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto value = nlohmann::json::parse(reply.body);
    std::string path = value["path"];
    // The expected path starts from the canonical home, so this also fixes that exports land
    // directly in its exports folder.
    EXPECT_EQ(path, fs::canonical(s.home).string() + "/exports/" + c.file);
    EXPECT_EQ(value["bytes"], fs::file_size(path));
    if (c.request["format"] == "3mf") {
      EXPECT_EQ(value["plateCount"], 1);
      // A 3MF file is a ZIP package, and these four bytes open a ZIP entry.
      EXPECT_EQ(read_file(path).substr(0, 4), std::string("PK\x03\x04", 4));
    }
  }
  // Checked after all the cases, because two of them name this folder, one through "target" and
  // one through an absolute "name".
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

TEST(DemoServer, ServesItsWebClientWithContentTypes) {
  DemoServer s;
  s.start({"--port", "0"});
  int port = DemoServer::port_of(s.ready());
  struct Case {
    const char* path;
    const char* type;
    const char* file;
  } cases[] = {
      {"/", "text/html", "index.html"},
      {"/app.js", "text/javascript", "app.js"},
      {"/commands.js", "text/javascript", "commands.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = http_request(port, "GET", c.path);
    EXPECT_EQ(reply.status, 200);
    // A substring search lets parameters such as a charset follow the type.
    EXPECT_NE(reply.headers.find(std::string("Content-Type: ") + c.type), std::string::npos) << reply.headers;
    // Compares with the file in the source tree, byte for byte, so a changed or cut body fails.
    EXPECT_EQ(reply.body, read_file(std::string(CORV_SOURCE_DIR) + "/demo-server/web/" + c.file));
  }
  // Decoded, this is "/../main.cpp", one level above the web folder, and must not be served.
  EXPECT_EQ(http_request(port, "GET", "/..%2fmain.cpp").status, 404);
}

TEST(DemoServer, TerminalHelpAndVersionNeedNoDataFolder) {
  // The usage line repeats the command as the user typed it: the second case sets no CORV_COMMAND,
  // so the name comes from argv[0]. The third shows that --version still counts after other
  // options.
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::string expect;
  } cases[] = {
      {{"./corvane-desktop", "--help"}, {{"CORV_COMMAND", "./corvane-desktop"}}, "Usage: ./corvane-desktop "},
      {{"/some/where/srv", "-h"}, {}, "Usage: /some/where/srv "},
      {{"x", "--port", "1", "--version"}, {}, "Corvane server "},
      {{"x", "-v"}, {}, "Corvane server "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    ChildSpec spec{CORV_TEST_SERVER, c.argv, c.env, program_variables(), false};
    auto child = TestChild::start(spec);
    EXPECT_EQ(child.exit_code(10s), 0);
    // rfind with position 0 tests for a prefix, since the rest of the text may vary.
    EXPECT_EQ(child.read_stdout(2s).rfind(c.expect, 0), 0u);
  }
  // Serving does need one.
  ChildSpec spec{CORV_TEST_SERVER, {"./corvane-desktop", "--port", "0"}, {{"CORV_COMMAND", "./corvane-desktop"}},
                 program_variables(), false};
  auto child = TestChild::start(spec);
  EXPECT_EQ(child.exit_code(10s), 1);
  // The complaint starts with the command name and then names the variable that has to be set.
  EXPECT_EQ(child.read_stderr(2s).rfind("./corvane-desktop: CORV_HOME", 0), 0u);
}

TEST(DemoServer, TerminalModeServesUntilSigtermWhateverStdinDoes) {
  std::string home = make_temp_dir("corv-term");
  ChildSpec spec{CORV_TEST_SERVER, {"corvane-desktop", "--port", "0"}, {{"CORV_HOME", home}}, program_variables(), false};
  auto child = TestChild::start(spec);
  auto line = child.read_line();
  ASSERT_TRUE(line);
  // Without --desktop the announcement is a plain sentence for a person, not the JSON line that
  // ready() parses.
  EXPECT_EQ(line->rfind("Corvane server listening on http://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(child.wait(300ms)) << "standard input at its end does not stop it";
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.exit_code(10s), 0);
  fs::remove_all(home);
}

TEST(DemoServer, RecoverReplacesDamagedSettings) {
  std::string home = make_temp_dir("corv-recover");
  { std::ofstream(home + "/settings.json") << "{broken"; }
  // --recover does its work and exits with 0 by itself; no signal is sent to stop it.
  ChildSpec spec{CORV_TEST_SERVER, {"srv", "--recover"}, {{"CORV_HOME", home}}, program_variables(), false};
  auto child = TestChild::start(spec);
  EXPECT_EQ(child.exit_code(10s), 0);
  // The unreadable settings are kept under another name, byte for byte, so that the user's data is
  // not lost when the defaults are written.
  EXPECT_EQ(read_file(home + "/settings.json.damaged"), "{broken");
  EXPECT_EQ(nlohmann::json::parse(read_file(home + "/settings.json"))["settings"]["theme"], "system");
  fs::remove_all(home);
}

TEST(DemoServer, MigratesAnEarlierFolderAnnouncingCopying) {
  DemoServer s;
  std::string old = make_temp_dir("corv-old");
  fs::create_directories(old + "/projects/a");
  { std::ofstream(old + "/projects/a/p.corv") << "project"; }
  { std::ofstream(old + "/settings.json") << R"({"format":"corvane-settings","formatVersion":1,"settings":{"theme":"dark"}})"; }
  // The old folder has the theme "dark" while a new one would get "system", so the theme found at
  // the end tells copied settings from fresh ones.
  s.start({"--port", "0"}, {{"CORV_MIGRATE_FROM", old}});
  auto first = s.child.read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first)["corvane"], "copying");
  nlohmann::json ready;
  // The number of copying lines is not fixed, so they are skipped until another kind arrives. If
  // output ends early, the value kept is not a ready line and the check below fails.
  while (auto line = s.child.read_line()) {
    ready = nlohmann::json::parse(*line);
    if (ready["corvane"] != "copying") break;
  }
  EXPECT_EQ(ready["corvane"], "ready");
  // These files are read only after the ready line, by which time the copy must be complete.
  EXPECT_EQ(read_file(s.home + "/projects/a/p.corv"), "project");
  EXPECT_EQ(nlohmann::json::parse(read_file(s.home + "/settings.json"))["settings"]["theme"], "dark");
  EXPECT_EQ(nlohmann::json::parse(read_file(s.home + "/migration.json"))["state"], "done");
  fs::remove_all(old);
}

TEST(DemoServer, TestBehavioursOnlyWhenAsked) {
  // "ready" and "other" in first_line are markers that select a check; other text is compared
  // literally after HOME is replaced. Where ends_on_stdin is false the test leaves standard input
  // open, so the program must end by itself with the status in exit.
  struct Case {
    const char* spec;
    std::optional<std::string> first_line;  // "ready": a ready line; none: no line
    std::string stderr_has;
    bool ends_on_stdin;
    std::optional<int> exit;                // when it ends by itself
  } cases[] = {
      {"stderr-lines=3,exit-before-ready=2", std::nullopt,
       "demo stderr line 1\ndemo stderr line 2\ndemo stderr line 3\ndemo: failing on purpose\n", false, 2},
      {"stderr-invalid-utf8,exit-before-ready=4", std::nullopt, "bad \xff\xfe byte\n", false, 4},
      {"not-json", "hello", "", true, std::nullopt},
      {"silent", std::nullopt, "", true, std::nullopt},
      {"close-stdout", std::nullopt, "", true, std::nullopt},
      {"bad-origin", R"({"corvane":"ready","data":"HOME","origin":"http://example.com:1"})", "", true, std::nullopt},
      {"other-folder", "other", "", true, std::nullopt},
      {"crash-after-ready=50,exit-status=5", "ready", "demo: crashing on purpose\n", false, 5},
      {"crash-after-ready=50", "ready", "demo: crashing on purpose\n", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    DemoServer s;
    s.start({"--port", "0"}, {{"CORV_DEMO_TEST", c.spec}});
    // A line that is due may take up to 20 seconds on a slow machine, whereas silence can only be
    // shown by waiting, so that wait is kept short.
    auto line = s.child.read_line(c.first_line ? 20000ms : 500ms);
    if (!c.first_line) {
      EXPECT_FALSE(line);
    } else if (*c.first_line == "ready") {
      ASSERT_TRUE(line);
      EXPECT_EQ(nlohmann::json::parse(*line)["corvane"], "ready");
    } else if (*c.first_line == "other") {
      ASSERT_TRUE(line);
      EXPECT_EQ(nlohmann::json::parse(*line)["data"], "/nonexistent-other-folder");
    } else {
      ASSERT_TRUE(line);
      std::string expect = *c.first_line;
      // The folder differs on each run, so the table holds the placeholder HOME, filled in here
      // with the canonical path that the server reports.
      if (size_t at = expect.find("HOME"); at != std::string::npos)
        expect.replace(at, 4, fs::canonical(s.home).string());
      EXPECT_EQ(*line, expect);
    }
    if (c.ends_on_stdin) {
      // Still running after 200 ms shows that it is the closing of standard input, and not the odd
      // output, that ends the server.
      EXPECT_FALSE(s.child.wait(200ms));
      s.child.close_stdin();
    }
    // Cases without a status of their own must end with 0. A crash reports 5 when exit-status=5 is
    // given and 3 when it is not.
    EXPECT_EQ(s.child.exit_code(10s), c.exit.value_or(0));
    if (!c.stderr_has.empty()) {
      EXPECT_NE(s.child.read_stderr(2s).find(c.stderr_has), std::string::npos);
    }
  }
}

TEST(DemoServer, CopyingLinesComeAtTheirIntervalBeforeReady) {
  DemoServer s;
  // Taken before the start, so the time measured can only be longer than the span of the lines.
  auto t0 = std::chrono::steady_clock::now();
  s.start({"--port", "0"}, {{"CORV_DEMO_TEST", "copying=3,copying-interval-ms=100"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.child.read_line(), R"({"corvane":"copying"})");
  EXPECT_EQ(s.ready()["corvane"], "ready");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST(DemoServer, IgnoreStdinSurvivesStdinEndAndSigterm) {
  DemoServer s;
  s.start({"--port", "0"}, {{"CORV_DEMO_TEST", "ignore-stdin"}});
  ASSERT_TRUE(s.ready().is_object());
  s.child.close_stdin();
  ::kill(s.child.pid(), SIGTERM);
  // Both ordinary ways to stop the server have been tried by now, and it must outlast them.
  EXPECT_FALSE(s.child.wait(500ms));
  ::kill(s.child.pid(), SIGKILL);
  // SIGKILL cannot be ignored, so this also cleans up the child. Death by a signal is reported as
  // the negated signal number.
  EXPECT_EQ(s.child.exit_code(10s), -SIGKILL);
}

}  // namespace
