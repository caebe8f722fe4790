// Opening an export in the slicer: the request and reply checks, the slicer's start, the
// watch and the status notice.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/saving/post_export.hpp"
#include "app/slicer/launch.hpp"
#include "support/child_process.hpp"
#include "support/main_context.hpp"
#include "support/temp_dir.hpp"

namespace corv::app::slicer {
namespace {

using corv::testing::read_file;
using corv::testing::TempDir;
using json::Value;
using namespace std::chrono_literals;
using corv::test::iterate_until;
using corv::test::start_sh;

// The target is pasted into the JSON text as it stands, so it must not contain quotes or
// backslashes.
Value good_request(const std::string& target = "prusa") {
  return Value::parse(R"({"format":"3mf","perPart":false,"threeMf":{"target":")" + target +
                      R"(","plates":[1]},"openId":"o1","expectedRevision":7,"name":"cube"})");
}

// The text is the exit code or the signal number, followed by the signal's name if it has one and
// by the core dump note if the flag is set. Signal 34 is a real-time signal without a fixed name,
// so it shows as the bare number, with or without the note.
TEST(SlicerStatus, ExitCodesSignalsAndCoreDumps) {
  struct Case {
    ChildEnd end;
    const char* text;
  } cases[] = {
      {{ChildEnd::Exited, 0, false}, "exit status: 0"},
      {{ChildEnd::Exited, 2, false}, "exit status: 2"},
      {{ChildEnd::Exited, 255, false}, "exit status: 255"},
      {{ChildEnd::Signaled, SIGSEGV, false}, "signal: 11 (SIGSEGV)"},
      {{ChildEnd::Signaled, SIGABRT, true}, "signal: 6 (SIGABRT) (core dumped)"},
      {{ChildEnd::Signaled, SIGHUP, false}, "signal: 1 (SIGHUP)"},
      {{ChildEnd::Signaled, 31, false}, "signal: 31 (SIGSYS)"},
      {{ChildEnd::Signaled, 34, false}, "signal: 34"},
      {{ChildEnd::Signaled, 34, true}, "signal: 34 (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_child_end(c.end), c.text);
}

// Checks our table against the C library's, which returns abbreviations without the prefix: "SEGV"
// for 11 becomes "SIGSEGV" here. A number that is wrong for the platform would show up as a
// mismatch.
TEST(SlicerStatus, SignalNamesMatchTheSystemsNumbering) {
  for (int s = 1; s <= 31; ++s) {
    SCOPED_TRACE(s);
    auto name = signal_name(s);
    ASSERT_TRUE(name);
    const char* abbrev = sigabbrev_np(s);
    ASSERT_NE(abbrev, nullptr);
    std::string want = std::string("SIG") + abbrev;
    if (want == "SIGPOLL") want = "SIGIO";  // one signal, two names; the shorter tradition wins
    EXPECT_EQ(*name, want);
  }
  // The table ends at 31. Zero is no signal and 32 lies just past the standard ones; both must
  // give an empty result, which lets the status text fall back to the number.
  EXPECT_FALSE(signal_name(0));
  EXPECT_FALSE(signal_name(32));
}

// There are three outcomes: a clean exit gives no notice, a failed exit or a signal gives an error
// notice, and a wait that itself failed gives a different one, because then nobody knows how the
// slicer ended.
TEST(SlicerStatus, NoticeOnlyWhenTheSlicerFailed) {
  EXPECT_FALSE(slicer_end_notice(ChildEnd{ChildEnd::Exited, 0, false}, "/s", "/e/a.3mf"));
  auto exited = slicer_end_notice(ChildEnd{ChildEnd::Exited, 2, false}, "/opt/slicer", "/e/a.3mf");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->title, "Slicer exited with an error");
  EXPECT_EQ(exited->body, "/opt/slicer returned exit status: 2. The project is saved at /e/a.3mf.");
  EXPECT_FALSE(exited->native_only);
  auto killed = slicer_end_notice(ChildEnd{ChildEnd::Signaled, 11, false}, "/opt/slicer", "/e/a.3mf");
  EXPECT_EQ(killed->body, "/opt/slicer returned signal: 11 (SIGSEGV). The project is saved at /e/a.3mf.");
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the "e" of "er" is one.
  auto lost = slicer_end_notice(unexpected(IoError::from_errno(ECHILD)), "/opt/sl\xff" "er", "/e/a.3mf");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->title, "Could not check the slicer status");
  // The notice is text, so the byte that is not UTF-8 appears as U+FFFD, the bytes EF BF BD. The
  // path keeps its other characters.
  EXPECT_EQ(lost->body, "Check whether /opt/sl\xEF\xBF\xBD" "er opened the model. The project is saved at /e/a.3mf.");
}

// A request passes only with format exactly "3mf", perPart a real false, the stored target, a text
// openId and a revision that is a whole number from 0 to 18446744073709551615. An empty openId is
// fine, but a missing one is not. The types are strict: 0 does not count as false, nor "7" or 1e3
// as a whole number.
TEST(SlicerRequest, OnlyTheSingleFileExportOfTheStoredTarget) {
  struct Case {
    const char* name;
    const char* patch;  // merged into the good request; null members remove
    bool ok;
  } cases[] = {
      {"as built", "{}", true},
      {"revision zero, empty open id", R"({"expectedRevision":0,"openId":""})", true},
      {"largest revision", R"({"expectedRevision":18446744073709551615})", true},
      {"format upper case", R"({"format":"3MF"})", false},
      {"format missing", R"({"format":null})", false},
      {"per part", R"({"perPart":true})", false},
      {"per part missing", R"({"perPart":null})", false},
      {"per part as number", R"({"perPart":0})", false},
      {"other target", R"({"threeMf":{"target":"cura"}})", false},
      {"target not a string", R"({"threeMf":{"target":1}})", false},
      {"no 3MF options", R"({"threeMf":null})", false},
      {"open id missing", R"({"openId":null})", false},
      {"open id number", R"({"openId":3})", false},
      {"negative revision", R"({"expectedRevision":-1})", false},
      {"fractional revision", R"({"expectedRevision":1.5})", false},
      {"revision with exponent", R"({"expectedRevision":1e3})", false},
      {"revision past 64 bits", R"({"expectedRevision":18446744073709551616})", false},
      {"revision as text", R"({"expectedRevision":"7"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value request = good_request();
    // A merge patch works member by member, so changing threeMf.target keeps the plates next to
    // it. Each row starts from a fresh good request, which leaves the patched member as the sole
    // cause of a refusal.
    request.merge_patch(*json::parse(c.patch));
    EXPECT_EQ(export_request_matches(request, "prusa"), c.ok) << request.dump();
  }
  // A request that is no object at all must be refused quietly; looking up members in an array
  // could throw.
  EXPECT_FALSE(export_request_matches(Value::array(), "prusa"));
  EXPECT_FALSE(export_request_matches(good_request("Prusa"), "prusa"));
}

// The path must be absolute and its last component must have the exact lower-case extension 3mf.
// In /e/.3mf the leading dot begins the name and no extension, so it is dropped. A trailing slash
// does not count towards the name.
TEST(SlicerRequest, KeepsOnlyAbsolute3mfPaths) {
  struct Case {
    std::optional<std::string> text;
    bool kept;
  } cases[] = {
      {"/e/cube.3mf", true},   {"/e/cube.3MF", false}, {"e/cube.3mf", false}, {"/e/.3mf", false},
      {"/e/a.b.3mf", true},    {"/e/cube", false},     {"/e/cube.3mf/", true}, {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    auto kept = keep_absolute_3mf_path(c.text);
    EXPECT_EQ(kept.has_value(), c.kept);
    if (kept) {
      // A kept path comes back unchanged: /e/cube.3mf/ keeps its slash and is not normalised.
      EXPECT_EQ(*kept, *c.text);
    }
  }
}

// Every row starts a shell, watches it and iterates the context until the callback has run. The
// first scripts may finish before the watch begins, but an ended child stays a zombie until it is
// waited for, so its status is not lost.
TEST(SlicerWatch, ReportsHowTheChildEndedAndReapsOnlyIt) {
  struct Case {
    const char* script;
    ChildEnd want;
  } cases[] = {
      {"exit 0", {ChildEnd::Exited, 0, false}},
      {"exit 2", {ChildEnd::Exited, 2, false}},
      {"kill -SEGV $$", {ChildEnd::Signaled, SIGSEGV, false}},
      {"sleep 0.3; kill -TERM $$", {ChildEnd::Signaled, SIGTERM, false}},
  };
  GMainContext* ctx = g_main_context_new();
  // This child ends after about 0.2 seconds, while the last row's child sleeps for 0.3. A watcher
  // that waited for any child, and not for its own pid, could therefore take this status.
  pid_t bystander = start_sh("sleep 0.2; exit 5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    pid_t pid = start_sh(c.script);
    ASSERT_GT(pid, 0);
    // The optional tells whether the callback has run; the Expected inside tells whether the wait
    // worked.
    std::optional<Expected<ChildEnd, IoError>> got;
    watch_child(ctx, pid, [&](Expected<ChildEnd, IoError> end) { got = std::move(end); });
    ASSERT_TRUE(iterate_until(ctx, [&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << got->error().text;
    // Kind and value are compared but not the core dump flag, because whether SIGSEGV leaves a
    // core depends on the limits of the machine.
    EXPECT_EQ((*got)->kind, c.want.kind);
    EXPECT_EQ((*got)->value, c.want.value);
  }
  // The other child's status was left for its own waiter.
  int status = 0;
  // Had the watcher collected this child, waitpid would fail with ECHILD in place of returning its
  // pid.
  ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
  g_main_context_unref(ctx);
}

// The callback must run even if the status is gone, or whoever waits for the end of the slicer
// would wait for ever.
TEST(SlicerWatch, AChildAlreadyReapedElsewhereIsAFailedWait) {
  GMainContext* ctx = g_main_context_new();
  pid_t pid = start_sh("sleep 0.2");
  std::optional<Expected<ChildEnd, IoError>> got;
  watch_child(ctx, pid, [&](Expected<ChildEnd, IoError> end) { got = std::move(end); });
  int status = 0;
  // This blocking wait takes the status before the test iterates the context, so the watcher later
  // finds no child to collect.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(iterate_until(ctx, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
  g_main_context_unref(ctx);
}

// A fake slicer in its own folder: the stand-in program under a name of the test's choosing.
struct FakeSlicer {
  TempDir dir;
  std::string program;
  // The name can be chosen because the launch recognises Cura by the program's file name. dir is
  // declared before program, which is built from it.
  explicit FakeSlicer(const std::string& name = "slicer") : program(dir / name) {
    std::string copy = "cp '" CORV_FAKE_SLICER "' '" + program + "'";
    // A constructor cannot return from an ASSERT, so a failed copy is recorded here and the test
    // goes on.
    EXPECT_EQ(std::system(copy.c_str()), 0);
  }
  void behave(const std::string& what) const { std::ofstream(program + ".behaviour") << what << "\n"; }
  std::string record() const { return read_file(program + ".record"); }
  // The launch returns without waiting for the slicer, so the record may not exist yet. This polls
  // every 10 ms on the steady clock, which a change of the system time does not affect, and
  // returns false once the limit has passed.
  bool wait_record(std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (::access((program + ".record").c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// The peers of a launch with a scripted export answer; the real start unless replaced.
struct Script {
  Expected<Value, Value> reply = Value::object();
  bool confirm = true;
  std::vector<std::string> events;  // "confirm", "post", "spawn", "watch"
  std::vector<Value> posted;
  pid_t watched = 0;

  // The peers hold a pointer to this Script, so it has to outlive the launch. Each peer notes its
  // name before it does anything else, which makes events the true order of calls.
  LaunchPeers peers() {
    LaunchPeers p;
    p.post_export = [this](const Value& request) {
      events.push_back("post");
      posted.push_back(request);
      return reply;
    };
    p.confirm_cura = [this] {
      events.push_back("confirm");
      return confirm;
    };
    p.spawn = [this](const path::Bytes& program, const path::Bytes& three_mf) {
      events.push_back("spawn");
      // The real start runs after the event is noted, so a start that fails leaves "spawn" without
      // a following "watch".
      return spawn_slicer(program, three_mf);
    };
    // The pid is only remembered and nothing collects the child, so its state can still be asked
    // for in a test and the destructor can clean up.
    p.watch = [this](pid_t pid, const path::Bytes&, const path::Bytes&) {
      events.push_back("watch");
      watched = pid;
    };
    return p;
  }
  ~Script() {
    // The test for a positive pid matters, since kill with pid 0 signals the whole process group,
    // the test itself included. A child that has ended but was not collected still holds its pid,
    // so the signal cannot reach a stranger.
    if (watched > 0) {
      int st;
      ::kill(watched, SIGKILL);
      ::waitpid(watched, &st, 0);
    }
  }
};

struct LaunchFixture : ::testing::Test {
  TempDir data;
  FakeSlicer slicer;
  std::string choice = data / "slicers/key.json";
  std::string export_file;

  void SetUp() override {
    data.mkdir("slicers");
    data.mkdir("exports");
    // The content does not matter, but its length does: the reply must state these same 1234 bytes
    // for the launch to go on.
    export_file = data.write("exports/cube.3mf", std::string(1234, 'z'));
    store("prusa", slicer.program);
  }
  void store(const std::string& target, const std::string& program) {
    ASSERT_TRUE(write_slicer_choice(choice, Slicer{target, program}));
  }
  // extra is merged last, so it can add members such as plateCount and would also win over path or
  // bytes.
  Value reply(const std::string& path, Value bytes, Value extra = Value::object()) {
    Value r = {{"path", path}, {"bytes", bytes}};
    r.update(extra);
    return r;
  }
  // Gives a success a text of its own, so comparing messages fails readably when a launch that
  // should be refused goes through.
  static std::string message(const Expected<Value, Value>& r) {
    return r ? std::string("(resolved)") : r.error().value("message", r.error().dump());
  }
};

// The choice, the request and the program are all checked before any peer is called. A refusal
// here costs the server nothing and leaves no export behind.
TEST_F(LaunchFixture, RefusalsBeforeTheExportMakeNoRequest) {
  TempDir other;
  std::string plain = other.write("plain", "x", 0644);
  struct Case {
    const char* name;
    std::function<void(LaunchFixture&)> arrange;
    Value request;
    std::string message;
  } cases[] = {
      {"no choice", [](LaunchFixture& f) { ::unlink(f.choice.c_str()); }, good_request(),
       "Choose a slicer in the Printer panel."},
      {"unreadable choice", [](LaunchFixture& f) { std::ofstream(f.choice) << "{"; }, good_request(),
       "Could not read the slicer choice in " + choice + ". The file is unchanged. Choose a slicer again in the Printer panel."},
      {"other target", {}, good_request("cura"), "The slicer or export changed. Reopen the 3MF export."},
      {"per part", {}, Value::parse(R"({"format":"3mf","perPart":true,"threeMf":{"target":"prusa"},"openId":"","expectedRevision":0})"),
       "The slicer or export changed. Reopen the 3MF export."},
      {"program gone", [plain](LaunchFixture& f) { f.store("prusa", plain); }, good_request(),
       plain + " is missing or is not a launchable slicer. Choose an installed application in the Printer panel."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows delete or damage the choice file, so it is written anew before each row changes
    // what it needs.
    store("prusa", slicer.program);
    // Rows without a preparation hold an empty std::function, and calling one of those throws.
    if (c.arrange) c.arrange(*this);
    Script s;
    auto r = launch_slicer_with_export(choice, c.request, s.peers());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), internal_error(c.message).to_json());
    // The list has to be wholly empty: the Cura question must not come up either for a launch that
    // cannot succeed.
    EXPECT_TRUE(s.events.empty()) << s.events.size();
  }
}

TEST_F(LaunchFixture, CuraIsAskedAboutBeforeTheExport) {
  // The stored target stays "prusa", so it is the stem "Cura" of the file name that brings up the
  // question.
  FakeSlicer cura("Cura.AppImage");
  store("prusa", cura.program);
  {
    Script s;
    s.confirm = false;
    auto r = launch_slicer_with_export(choice, good_request(), s.peers());
    ASSERT_TRUE(r) << message(r);
    // Declining is no error: the launch succeeds with null, and the caller has nothing to report.
    EXPECT_TRUE(r->is_null());
    // Asking comes first so that a "no" leaves no export on the server's disk.
    EXPECT_EQ(s.events, std::vector<std::string>{"confirm"});
  }
  Script s;
  s.reply = reply(export_file, 1234);
  auto r = launch_slicer_with_export(choice, good_request(), s.peers());
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(s.events, (std::vector<std::string>{"confirm", "post", "spawn", "watch"}));
  // Another program with target prusa is not asked about.
  store("prusa", slicer.program);
  // A fresh Script gives an empty event list, so the missing "confirm" can be seen by comparing
  // the whole sequence.
  Script plain;
  plain.reply = reply(export_file, 1234);
  ASSERT_TRUE(launch_slicer_with_export(choice, good_request(), plain.peers()));
  EXPECT_EQ(plain.events, (std::vector<std::string>{"post", "spawn", "watch"}));
}

// Once the export has answered, the path, the byte count and then the file itself are checked. In
// every row the events stop at "post", so the slicer never sees a file that fails a check.
TEST_F(LaunchFixture, TheReplyAndTheFileMustMatchBeforeTheSlicerStarts) {
  ::symlink(export_file.c_str(), (data / "exports/link.3mf").c_str());
  std::string changed = "The 3MF at " + export_file + " changed after export. Export it again.";
  std::string single = "The slicer needs a single 3MF file. Choose one plate.";
  std::string no_project = "The server did not return a 3MF project.";
  // 1234.0 equals the right size but is a floating-point number, so it is refused like text. The
  // link leads to a file of the right size and is refused too, which means the check looks at the
  // path itself and does not follow it.
  struct Case {
    const char* name;
    Expected<Value, Value> reply;
    std::string message;
  } cases[] = {
      {"server error passed on", unexpected(Value{{"code", "write_failed"}, {"message", "disk full"}}), "disk full"},
      {"no path", Value{{"bytes", 1234}}, single},
      {"path not text", Value{{"path", 3}, {"bytes", 1234}}, single},
      {"upper-case extension", reply(data / "exports/cube.3MF", 1234), single},
      {"relative path", reply("exports/cube.3mf", 1234), single},
      {"zero bytes", reply(export_file, 0), no_project},
      {"negative bytes", reply(export_file, -5), no_project},
      {"bytes as text", reply(export_file, "1234"), no_project},
      {"fractional bytes", reply(export_file, 1234.0), no_project},
      {"no file", reply(data / "exports/gone.3mf", 1234),
       "Could not check the exported 3MF at " + data / "exports/gone.3mf" + ". Check that the file exists and is readable."},
      {"size differs", reply(export_file, 1235), changed},
      {"a link to the right file", reply(data / "exports/link.3mf", 1234),
       "The 3MF at " + data / "exports/link.3mf" + " changed after export. Export it again."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.reply = c.reply;
    auto r = launch_slicer_with_export(choice, good_request(), s.peers());
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r), c.message);
    EXPECT_EQ(s.events, std::vector<std::string>{"post"});
    // Only the first row carries a server error. The whole value is compared, so its code must
    // survive along with the message.
    if (!c.reply) {
      EXPECT_EQ(r.error(), c.reply.error()) << "the server's error travels unchanged";
    }
  }
  // A refusal must not remove the exported project, which the user may still need.
  EXPECT_EQ(read_file(export_file).size(), 1234u) << "the export stays on disk";
}

TEST_F(LaunchFixture, TheSlicerGetsOnlyThePathAndTheResultDescribesTheFile) {
  slicer.behave("sleep 20000");
  Script s;
  s.reply = reply(export_file, 1234, Value{{"plateCount", 1}, {"warning", "thin walls"}});
  // A blocked signal and a stray descriptor in the shell must not reach the slicer.
  sigset_t block, old;
  // A blocked signal mask is inherited through fork and kept across exec. Unless the start clears
  // it, the slicer would run with SIGUSR1 blocked.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int stray = ::open("/dev/zero", O_RDONLY);  // without close-on-exec, as an inherited one
  auto r = launch_slicer_with_export(choice, good_request(), s.peers());
  ::close(stray);
  // The mask is restored before the first ASSERT, which could leave the test early and pass the
  // blocked signal on to later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << message(r);
  // The server's path is split into folder and name, and the path member itself is not passed on.
  // The members come out in alphabetical order, which the exact text relies on.
  EXPECT_EQ(r->dump(), R"({"bytes":1234,"folder":")" + data / "exports" +
                           R"(","name":"cube.3mf","plateCount":1,"warning":"thin walls"})");
  ASSERT_EQ(s.posted.size(), 1u);
  EXPECT_EQ(s.posted[0], good_request()) << "the request goes to the server as the page gave it";
  ASSERT_TRUE(slicer.wait_record());
  // The command answered while the slicer still runs.
  EXPECT_EQ(waitpid(s.watched, nullptr, WNOHANG), 0);
  std::string rec = slicer.record();
  EXPECT_NE(rec.find("argc 2\narg " + export_file + "\n"), std::string::npos) << rec;
  // Standard input, output and error must all point to /dev/null, so the slicer neither reads from
  // the shell's terminal nor writes to it.
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_NE(rec.find("fd " + std::to_string(fd) + " -> /dev/null\n"), std::string::npos) << rec;
  // No descriptor numbered 3 may be open in the slicer. The search text also matches 30 to 39, so
  // those are ruled out as well.
  EXPECT_EQ(rec.find("fd 3"), std::string::npos) << rec;
  // One bit stands for each signal, so the all-zero mask shows that SIGUSR1 and every other signal
  // arrive unblocked.
  EXPECT_NE(rec.find("sigblk 0000000000000000\n"), std::string::npos) << rec;
}

// A plateCount of -1, 2.5 or "2" is left out, and so is a warning that is not text. The launch
// still succeeds, because these members only describe the file and do not decide whether it can be
// opened.
TEST_F(LaunchFixture, ResultCarriesPlateCountOnlyAsANonNegativeInteger) {
  struct Case {
    Value extra;
    const char* tail;
  } cases[] = {
      {Value::object(), R"("name":"cube.3mf"})"},
      {Value{{"plateCount", 3}}, R"("name":"cube.3mf","plateCount":3})"},
      {Value{{"plateCount", -1}}, R"("name":"cube.3mf"})"},
      {Value{{"plateCount", 2.5}}, R"("name":"cube.3mf"})"},
      {Value{{"plateCount", "2"}, {"warning", 5}}, R"("name":"cube.3mf"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    Script s;
    s.reply = reply(export_file, 1234, c.extra);
    auto r = launch_slicer_with_export(choice, good_request(), s.peers());
    ASSERT_TRUE(r) << message(r);
    std::string text = r->dump();
    // bytes and folder sort before name, so cutting at "name" leaves the optional members without
    // the temporary folder's changing path.
    EXPECT_EQ(text.substr(text.find("\"name\"")), c.tail);
  }
}

// The file is absolute, regular and executable, so it passes the launchable check, but without an
// interpreter line the kernel refuses to run it. The start has to use an exec call without a shell
// fallback: execvp would hand such a file to /bin/sh and appear to succeed.
TEST_F(LaunchFixture, AProgramTheKernelRefusesIsAStartError) {
  std::string script = data.write("not-a-program", "no interpreter line\n", 0755);
  store("prusa", script);
  Script s;
  s.reply = reply(export_file, 1234);
  auto r = launch_slicer_with_export(choice, good_request(), s.peers());
  ASSERT_FALSE(r);
  // The export had already worked by this point, so the message also tells the user where the
  // project is.
  EXPECT_EQ(message(r), "Could not start " + script + ". Check the slicer in the Printer panel. The project is saved at " +
                            export_file + ".");
  // The list ends at "spawn": without a started child there is no pid to watch.
  EXPECT_EQ(s.events, (std::vector<std::string>{"post", "spawn"}));
}

}  // namespace
}  // namespace corv::app::slicer
