// Pieces of the window shell that need no display: event names, channel references, the
// worker pools, the data folder rule, the response stream and the scripted dialogs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "shell/bytes_stream.hpp"

namespace corv::shell {
namespace {

TEST(ShellEvents, NamesHoldLettersOfAnyScriptDigitsAndFourMarks) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"corv:file-drop", true}, {"a/b_c-d:9", true}, {"\xc3\xa9v\xc3\xa9nement", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true}, {"", false}, {"a b", false}, {"a.b", false},
      {"a\tb", false}, {"\xff", false}, {"emoji\xf0\x9f\x98\x80", false}, {"a*", false},
  };
  // The marks that pass are colon, hyphen, slash and underscore; a dot does not. Bytes above 0x7f
  // have to form valid UTF-8 and stand for letters, so the accented and Japanese names pass, while
  // a lone 0xff and an emoji fail.
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.ok) << c.name;
}

TEST(ShellChannels, OnlyTheChannelFormNamesAChannel) {
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:0"), std::optional<uint32_t>(0));
  // The largest uint32_t. One more, 4294967296, must be refused and not wrap around to 0. A sign,
  // a space, trailing characters or a prefix in lower case are refused too.
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:4294967295"), std::optional<uint32_t>(4294967295u));
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1", "__CHANNEL__:1a",
                          "__channel__:1", "1", "__CHANNEL__: 1", "__CHANNEL__:12345678901"})
    EXPECT_FALSE(parse_channel_ref(bad)) << bad;
}

TEST(ShellPools, TheBlockingPoolGrowsWithDemand) {
  // Twenty jobs that each wait for all twenty to have started: only a pool that gives each
  // waiting job a thread of its own finishes them.
  constexpr int kJobs = 20;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<BlockingJob<int>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(spawn_blocking([&, i] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      // wait_for gives up the mutex while it sleeps, which lets the next job count itself. With
      // only eight threads started would stop at 8, and those jobs would return -1 after 10 s.
      bool all = cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == kJobs; });
      return all ? i : -1;
    }));
  for (int i = 0; i < kJobs; ++i) {
    // Waiting in index order is fine whatever order the jobs finish in. Each result must be the
    // job's own index, so mixed-up results fail as well.
    auto r = jobs[i].wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
}

TEST(ShellPools, AJobThatThrowsEndsAbnormally) {
  // The exception must not leave the worker thread, where it would end the whole program. The
  // caller gets a fixed text, not the "x" that was thrown.
  auto r = spawn_blocking([]() -> int { throw std::runtime_error("x"); }).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ended abnormally");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn_task([&] { ran = true; }));
  // No result of the task is waited for here, so the flag is polled, for at most 500 × 2 ms = 1 s.
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ran.load());
}

// Restores the named variables when the scope ends, also when a failed ASSERT returns early from
// the test. An unset variable is remembered as nullopt, so it is unset again and not left as an
// empty string.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = getenv(n);
      // The value is copied at once, because the pointer from getenv may become invalid with a
      // later setenv.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ShellDataFolder, XdgDataHomeWhenAbsoluteElseTheHomeFolder) {
  EnvGuard g({"XDG_DATA_HOME", "HOME"});
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*app_data_dir_for("org.example.App"), "/x/data/org.example.App");
  // A relative path is ignored, not joined to the current folder, so the result is the same as
  // with the variable unset below.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(*app_data_dir_for("org.example.App"), "/home/u/.local/share/org.example.App");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*app_data_dir_for("org.example.App"), "/home/u/.local/share/org.example.App");
  // An empty HOME counts as missing. The folder now depends on the account running the test, so
  // only its shape is checked: absolute, with the usual tail.
  setenv("HOME", "", 1);  // then the password database
  auto r = app_data_dir_for("org.example.App");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind('/', 0), 0u);
  EXPECT_NE(r->find("/.local/share/org.example.App"), std::string::npos);
}

TEST(ShellStream, ReadsItsBytesInOrderSyncAndAsync) {
  std::vector<uint8_t> bytes(20000);
  // Neighbouring bytes always differ, so shifted data shows up; index 9, for instance, gives 279,
  // stored as 23.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31);
  GInputStream* s = bytes_stream_new(bytes);
  // Ten bytes more than the stream holds. The second read asks for 11818 and must report the 11808
  // that are left.
  std::vector<uint8_t> got(bytes.size() + 10);
  gssize n = g_input_stream_read(s, got.data(), 8192, nullptr, nullptr);
  ASSERT_EQ(n, 8192);
  // Lives on the stack, which works because g_main_loop_run returns only after the callback has
  // stored its count and quit the loop.
  struct Ctx {
    GMainLoop* loop;
    gssize n;
  } ctx{g_main_loop_new(nullptr, FALSE), -1};
  g_input_stream_read_async(s, got.data() + 8192, got.size() - 8192, G_PRIORITY_DEFAULT, nullptr,
                            +[](GObject* o, GAsyncResult* r, gpointer d) {
                              auto* c = static_cast<Ctx*>(d);
                              c->n = g_input_stream_read_finish(G_INPUT_STREAM(o), r, nullptr);
                              g_main_loop_quit(c->loop);
                            },
                            &ctx);
  g_main_loop_run(ctx.loop);
  g_main_loop_unref(ctx.loop);
  EXPECT_EQ(ctx.n, gssize(bytes.size() - 8192));
  got.resize(bytes.size());
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(g_input_stream_read(s, got.data(), 10, nullptr, nullptr), 0);  // the end
  g_object_unref(s);
}

TEST(ShellDialogs, TheScriptedDoubleRecordsAndAnswersInOrder) {
  ScriptedDialogs d;
  d.push_message_answer(DialogAnswer::Cancel);
  std::vector<DialogAnswer> answers;
  d.message(MessageDialog{"T", "a", MessageKind::Error, "OK", {}, {}, {}}, nullptr,
            [&](DialogAnswer a) { answers.push_back(a); });
  d.message(MessageDialog{"T", "b", MessageKind::Info, "OK", {}, {}, {}}, nullptr,
            [&](DialogAnswer a) { answers.push_back(a); });
  // From here on a dialog waits for answer_next_message or answer_next_file. Before it, "a" used
  // up the queued Cancel and "b", with nothing queued, got Ok at once.
  d.hold(true);
  d.message(MessageDialog{"T", "c", MessageKind::Info, "OK", {}, {}, {}}, nullptr,
            [&](DialogAnswer a) { answers.push_back(a); });
  EXPECT_EQ(answers, (std::vector<DialogAnswer>{DialogAnswer::Cancel, DialogAnswer::Ok}));
  EXPECT_TRUE(d.answer_next_message(DialogAnswer::Closed));
  // Only "c" was waiting and it has its answer, so there is nothing left to answer.
  EXPECT_FALSE(d.answer_next_message(DialogAnswer::Ok));
  EXPECT_EQ(answers.back(), DialogAnswer::Closed);
  FileAnswer fa;
  d.open_file(OpenFileDialog{std::string("Pick"), {}, {}}, nullptr, [&](FileAnswer a) { fa = a; });
  EXPECT_TRUE(d.answer_next_file(FileAnswer{FileAnswer::NotLocal, {}}));
  EXPECT_EQ(fa.kind, FileAnswer::NotLocal);
  auto recs = d.records();
  // Held dialogs are recorded when they are shown, in one list for messages and files, so "c" is
  // at index 2 and the file dialog at index 3.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[2].message.text, "c");
  EXPECT_EQ(recs[3].kind, ScriptedDialogs::Record::Open);
  EXPECT_EQ(recs[3].open.title, std::optional<std::string>("Pick"));
}

}  // namespace
}  // namespace corv::shell
