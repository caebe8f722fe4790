// The server command and environment, and the spawner thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/child.hpp"
#include "server/command.hpp"
#include "server/spawner.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace corv;
using namespace std::chrono_literals;

namespace {

// Reads to end of file, which a pipe reports once no process holds its write end open. A read cut
// short by a signal is tried again; another error ends the loop, and what had arrived by then is
// returned.
std::string read_fd(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// Sets the standard output alone; the other two streams keep the defaults of ServerCommand.
// Without the pipe, run_for_output would have nothing to read.
ServerCommand plain(const std::string& program, std::vector<std::string> args) {
  ServerCommand c;
  c.program = program;
  c.arg0 = program;
  c.args = std::move(args);
  c.stdout_mode = Stdio::Pipe;
  return c;
}

// Runs the command to its end: its standard output, or the spawn error's text.
std::string run_for_output(SpawnResult child) {
  // The error text takes the place of the output, so a comparison in a test fails with the reason
  // in view.
  if (!child) return "spawn failed: " + child.error().text;
  int out = child->take_stdout();
  // Drained before the wait: a child that had filled the pipe would block in its write and never
  // exit, and the wait would not return.
  std::string text = read_fd(out);
  ::close(out);
  (void)child->wait();
  return text;
}

// The children each thread of this process forked, as "tid:pid" entries.
std::map<pid_t, std::vector<pid_t>> children_by_thread() {
  std::map<pid_t, std::vector<pid_t>> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel keeps this list per thread, which is finer than a parent process id. A thread
    // without children gives an empty file and so gets no entry in the map.
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) out[std::stoi(task.path().filename().string())].push_back(pid);
  }
  return out;
}

TEST(ServerCommand, EnvironmentHoldsTheFolderPairsInOrder) {
  struct Case {
    DataFolder folder;
    ServerEnvironment expect;
  } cases[] = {
      {{"/d", std::nullopt, std::nullopt, DataSource::Home},
       {{"CORV_HOME", "/d"}, {"CORV_DATA_SOURCE", "home"}}},
      {{"/d\xff", std::string("/old"), std::string("Moved."), DataSource::Portable},
       {{"CORV_HOME", "/d\xff"}, {"CORV_DATA_SOURCE", "portable"}, {"CORV_DATA_NOTICE", "Moved."},
        {"CORV_MIGRATE_FROM", "/old"}}},
      {{"/e", std::string("/old"), std::nullopt, DataSource::Flag},
       {{"CORV_HOME", "/e"}, {"CORV_DATA_SOURCE", "flag"}, {"CORV_MIGRATE_FROM", "/old"}}},
  };
  // The comparison is ordered, so the right pairs in another order fail. An absent optional leaves
  // its pair out: "/e" with an old folder but no notice gives three pairs, without
  // CORV_DATA_NOTICE.
  for (const auto& c : cases) EXPECT_EQ(server_environment(c.folder), c.expect) << c.folder.path;
}

TEST(ServerCommand, WindowAndTerminalCommands) {
  // Gives the descriptor a known number, so that the expected program path can be written out as
  // /proc/self/fd/7.
  ASSERT_EQ(::dup2(0, 7), 7);
  ServerExecutable memory = ServerExecutable::memory(7);
  ServerExecutable copy = ServerExecutable::file("/data/cache/server/corvane-server-abc\xff");
  ServerArgs args = {"--port", "5000", "\xfe"};
  ServerEnvironment env = {{"CORV_HOME", "/d"}, {"CORV_DATA_SOURCE", "flag"}};

  // The window command puts --desktop before the caller's arguments and pipes the three standard
  // streams. The argument "\xfe" is not valid UTF-8 and must come through unchanged.
  ServerCommand w = server_command(args, env, memory);
  EXPECT_EQ(w.program, "/proc/self/fd/7");
  EXPECT_EQ(w.arg0, "corvane-server");
  EXPECT_EQ(w.args, (std::vector<std::string>{"--desktop", "--port", "5000", "\xfe"}));
  EXPECT_EQ(w.env, env);
  EXPECT_EQ(w.stdin_mode, Stdio::Pipe);
  EXPECT_EQ(w.stdout_mode, Stdio::Pipe);
  EXPECT_EQ(w.stderr_mode, Stdio::Pipe);
  EXPECT_EQ(server_display_name(memory), "the Corvane server");

  // The terminal command leaves the arguments alone and keeps the caller's streams. The name the
  // user typed becomes arg0 and also goes into CORV_COMMAND, ahead of the folder pairs.
  ServerCommand t = passthrough_server_command(args, env, copy, std::string("./corvane-desktop"));
  EXPECT_EQ(t.program, "/data/cache/server/corvane-server-abc\xff");
  EXPECT_EQ(t.arg0, "./corvane-desktop");
  EXPECT_EQ(t.args, args);
  ServerEnvironment with_command = {{"CORV_COMMAND", "./corvane-desktop"}};
  with_command.insert(with_command.end(), env.begin(), env.end());
  EXPECT_EQ(t.env, with_command);
  EXPECT_EQ(t.stdin_mode, Stdio::Inherit);
  EXPECT_EQ(t.stdout_mode, Stdio::Inherit);
  // The name for display is made valid UTF-8: the byte \xff turns into U+FFFD, written EF BF BD.
  // The program path above keeps the raw byte, since it has to match the file's real name.
  EXPECT_EQ(server_display_name(copy), "/data/cache/server/corvane-server-abc\xef\xbf\xbd");

  // Without an argv[0] there is nothing to pass on: arg0 falls back to the fixed name and no
  // CORV_COMMAND pair is added.
  ServerCommand no_argv0 = passthrough_server_command(args, env, copy, std::nullopt);
  EXPECT_EQ(no_argv0.arg0, "corvane-server");
  EXPECT_EQ(no_argv0.env, env);
}

TEST(ServerCommand, EnvironmentAdditionsReplaceInheritedOnesByteForByte) {
  ::setenv("CORV_HOME", "/inherited", 1);
  ::setenv("CORV_TEST_KEEP", "kept", 1);
  // The child is env itself, which prints the environment it was given, one variable a line.
  ServerCommand c = plain("/usr/bin/env", {});
  c.env = {{"CORV_HOME", "/new\xff\x01"}, {"CORV_DATA_SOURCE", "env"}};
  auto lines = corv::testing::split_on(run_for_output(spawn_command(c)));
  ::unsetenv("CORV_HOME");
  ::unsetenv("CORV_TEST_KEEP");
  // The new value must occur once and the inherited one not at all. With both present, it would
  // depend on the program which of them it finds.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CORV_HOME=/new\xff\x01"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CORV_HOME=/inherited"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CORV_DATA_SOURCE=env"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CORV_TEST_KEEP=kept"), 1);
}

TEST(ServerCommand, NulBytesAreRefusedBeforeAnyFork) {
  // Each edit puts a NUL byte in a different place: an argument, an environment value and arg0.
  // The explicit lengths matter, because a string built from the bare literal would stop at the
  // NUL. The same happens in exec, which takes C strings and would cut the value short.
  for (auto edit : std::vector<std::function<void(ServerCommand&)>>{
           [](ServerCommand& c) { c.args.push_back(std::string("a\0b", 3)); },
           [](ServerCommand& c) { c.env.push_back({"CORV_HOME", std::string("a\0b", 3)}); },
           [](ServerCommand& c) { c.arg0 = std::string("x\0", 2); }}) {
    ServerCommand c = plain("/bin/true", {});
    edit(c);
    auto r = spawn_command(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
}

TEST(Spawner, ChildHasOnlyStandardStreamsAndTheStartSignalState) {
  // Started under nohup: SIGHUP ignored before the program ran, which the server keeps. A
  // blocked and an ignored signal the program set itself must not reach it.
  auto hup = ::signal(SIGHUP, SIG_IGN);
  // Taken while SIGHUP is ignored, and the handler is put back right after. At the spawn SIGHUP is
  // therefore no longer ignored here, and the child can get that state from this record alone.
  child::record_start_dispositions();
  ::signal(SIGHUP, hup);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // spawn_command is called on this thread below, and a forked child starts with the signal mask
  // of the thread that forked it.
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  auto old = ::signal(SIGUSR2, SIG_IGN);
  // A descriptor inherited without close-on-exec, as a launcher leaves one.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD picks the lowest free number from 251 up and clears close-on-exec on the copy, so a
  // plain exec would pass it on.
  int leaked = ::fcntl(null_fd, F_DUPFD, 251);
  ::close(null_fd);
  std::string status = run_for_output(spawn_command(plain("/bin/cat", {"/proc/self/status"})));
  std::string fds = run_for_output(spawn_command(plain("/bin/ls", {"/proc/self/fd"})));
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ::signal(SIGUSR2, old);
  ::close(leaked);
  child::record_start_dispositions();  // back to what this test process started with
  EXPECT_GE(leaked, 251);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // Signal n is bit n-1 of the mask. SIGHUP is signal 1 and gives the value 1; a SIGUSR2 that
  // leaked through would set a higher bit as well.
  EXPECT_NE(status.find("SigIgn:\t0000000000000001"), std::string::npos) << status;
  // 0, 1, 2 and the folder listing's own descriptor.
  EXPECT_EQ(corv::testing::split_on(fds), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(Spawner, AMissingProgramGivesItsOwnNotFoundError) {
  auto r = spawn_on_spawner_thread(plain("/nonexistent/corvane-server", {}));
  ASSERT_FALSE(r);
  // The failed exec comes back as the result of the spawn, with errno 2 (ENOENT), and not as a
  // child that starts and ends at once.
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

TEST(Spawner, PreExecFailureIsTheSpawnError) {
  // /bin/true would succeed if it ran, so the error can come from the hook alone.
  ServerCommand c = plain("/bin/true", {});
  // As if the shell had ended between fork and the death-signal request.
  c.pre_exec.push_back([] { return server_pre_exec(1); });
  auto r = spawn_on_spawner_thread(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Corvane exited while it started its server");
  // The failure carries a sentence of its own and no errno, so the text has no "(os error N)"
  // ending.
  EXPECT_FALSE(r.error().is_os_error());
}

TEST(Spawner, ChildOfAShortLivedThreadOutlivesIt) {
  std::optional<ServerChild> child;
  // Linux sends the parent-death signal when the thread that forked the child ends, even if its
  // process lives on. A child forked on this short-lived thread would be signalled at the join.
  // The ASSERT inside leaves just the lambda, hence the second check after it.
  std::thread([&] {
    auto r = spawn_on_spawner_thread(plain("/bin/sleep", {"30"}));
    ASSERT_TRUE(r) << r.error().text;
    child.emplace(std::move(*r));
  }).join();
  ASSERT_TRUE(child);
  // Time for a wrongly sent death signal to arrive and end the child.
  std::this_thread::sleep_for(300ms);
  // Two layers: the outer one says whether the query worked, the inner one is empty while the
  // child still runs.
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value()) << "the child ended with its forking thread";
  EXPECT_TRUE(child->kill());
  auto end = child->wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == SIGKILL);
  // Once a child is reaped its process id may be given to a stranger, so a later kill must send
  // nothing.
  EXPECT_TRUE(child->kill()) << "killing a reaped child is a no-op";
}

TEST(Spawner, ConcurrentSpawnsEachGetTheirChildFromOneThread) {
  std::optional<ServerChild> a, b;
  std::atomic<int> go{0};
  auto spawn_into = [&](std::optional<ServerChild>& into) {
    go++;
    // Holds each thread until both have arrived, so that the two spawn calls overlap. Each then
    // writes its own optional, which needs no lock.
    while (go < 2) {
    }
    auto r = spawn_on_spawner_thread(plain("/bin/sleep", {"30"}));
    if (r) into.emplace(std::move(*r));
  };
  std::thread ta(spawn_into, std::ref(a)), tb(spawn_into, std::ref(b));
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pid(), b->pid());
  EXPECT_GE(a->pidfd(), 0);
  // A later spawn (a restart) comes from the same thread too.
  auto c = spawn_on_spawner_thread(plain("/bin/sleep", {"30"}));
  ASSERT_TRUE(c);
  // No thread has the id 0, so it still stands here if the child is in none of the lists.
  pid_t forker = 0;
  for (const auto& [tid, pids] : children_by_thread()) {
    if (std::find(pids.begin(), pids.end(), a->pid()) == pids.end()) continue;
    forker = tid;
    EXPECT_NE(std::find(pids.begin(), pids.end(), b->pid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), c->pid()), pids.end());
  }
  EXPECT_NE(forker, 0);
  EXPECT_NE(forker, ::gettid()) << "forked by the spawner, not by the caller";
  // The sleeps would run on for 30 s; killing and reaping them leaves no child to later tests.
  for (auto* ch : {&*a, &*b, &*c}) {
    (void)ch->kill();
    (void)ch->wait();
  }
}

TEST(Spawner, ChildrenGetSigtermWhenTheShellDies) {
  // The "shell" is a fresh process (a threadsafe death test runs it re-executed), so it
  // starts a spawner of its own whatever this process ran before. It finds the folder the
  // first run made through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* inherited = std::getenv("CORV_TEST_PDEATH_DIR");
  std::string dir = inherited ? inherited : corv::test::make_temp_dir("corv-pdeath");
  ::setenv("CORV_TEST_PDEATH_DIR", dir.c_str(), 1);
  std::string mark = dir + "/term";
  std::string started = dir + "/started";
  EXPECT_EXIT(
      {
        // The mark appears whole (renamed into place): the test reads it as soon as it exists.
        std::string script = "trap 'echo TERM > " + mark + ".new && mv " + mark + ".new " + mark +
                             "; exit 0' TERM; : > " + started + "; while :; do sleep 0.05; done";
        auto r = spawn_on_spawner_thread(plain("/bin/sh", {"-c", script}));
        if (!r) {
          std::fprintf(stderr, "spawn: %s\n", r.error().text.c_str());
          ::_exit(2);
        }
        // Until the trap is set: dying earlier would end the child before it can answer.
        for (int i = 0; i < 4000 && !fs::exists(started); ++i) std::this_thread::sleep_for(5ms);
        ::_exit(fs::exists(started) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("CORV_TEST_PDEATH_DIR");
  // The script answers after its parent is gone, so the mark may come later than the exit checked
  // above. After 20 s without it the word stays empty and the comparison fails.
  for (int i = 0; i < 2000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream f(mark);
  std::string word;
  f >> word;
  EXPECT_EQ(word, "TERM");
  fs::remove_all(dir);
}

TEST(Spawner, AForkedCopyOfTheProcessIsRefusedInsteadOfWaitingForEver) {
  // The spawner runs in this process; a forked copy inherits its channel but not its thread.
  auto first = spawn_on_spawner_thread(plain("/bin/true", {}));
  ASSERT_TRUE(first) << first.error().text;
  (void)first->wait();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // fork copies the calling thread alone. The first spawn above made sure that the spawner was
  // already running, so the copy holds its state without the thread behind it.
  pid_t copy = ::fork();
  if (copy == 0) {
    auto r = spawn_on_spawner_thread(plain("/bin/true", {}));
    std::string text = r ? std::string("spawned") : r.error().text;
    ssize_t n = ::write(report[1], text.data(), text.size());
    ::_exit(n < 0 ? 2 : 0);
  }
  ::close(report[1]);
  int st = 0;
  pid_t ended = 0;
  // Polls for up to 1000 times 10 ms, since a plain waitpid would hang along with a copy that
  // hangs. WNOHANG gives 0 while the copy still runs.
  for (int i = 0; i < 1000 && (ended = ::waitpid(copy, &st, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  if (ended == 0) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &st, 0);
  }
  // This read ends because both write ends are gone: ours is closed and the copy has exited or
  // been killed. The check on ended comes after it, so that a failure leaves no process behind.
  std::string text = corv::testing::read_to_end(report[0]);
  ::close(report[0]);
  ASSERT_NE(ended, 0) << "the forked copy still waited for the spawner after 10 s";
  EXPECT_EQ(text, kSpawnerOfAnotherProcess);
}

TEST(Spawner, PipesCarryTheStandardStreams) {
  ServerCommand c = plain("/bin/sh", {"-c", "read line; echo \"out $line\"; echo err >&2"});
  c.stdin_mode = c.stderr_mode = Stdio::Pipe;
  auto r = spawn_on_spawner_thread(c);
  ASSERT_TRUE(r);
  int in = r->take_stdin(), out = r->take_stdout(), err = r->take_stderr();
  ASSERT_EQ(::write(in, "hi\n", 3), 3);
  ::close(in);
  // Reading one stream to its end before the other works because the script writes four bytes to
  // its error output. A child that filled that pipe would block and never close this one.
  EXPECT_EQ(read_fd(out), "out hi\n");
  EXPECT_EQ(read_fd(err), "err\n");
  ::close(out);
  ::close(err);
  auto st = r->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

}  // namespace
