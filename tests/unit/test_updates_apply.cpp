/*
 * Applies staged updates to real files in a temporary folder and checks which program starts
 * afterwards and what is logged. Staged lays out an installed probe, its recovery copy and the new
 * build, and takes the lock that travels inside the pending record. The table test may damage that
 * layout, runs apply_update, waits for a started probe and then reads the record the probe wrote
 * beside itself. Digests decide whether a file counts as verified, so a case that changes bytes
 * and digest together passes that check and fails at execution.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/updates/apply.hpp"
#include "app/updates/files.hpp"
#include "app/updates/update_state.hpp"
#include "common/sha256.hpp"
#include "update_fakes.hpp"

using namespace corv;
using namespace corv::app::updates;
using namespace corv::testing::updates;
using corv::testing::exists;
using corv::testing::read_file;
using corv::testing::TempDir;

namespace {

constexpr const char* kFolder = "bin/corvane-previous-Abc123";

// An installed probe program (tagged OLDVER01) with a staged build (tagged NEWVER02).
struct Staged {
  // Members are initialized from top to bottom, and later ones write into folders made by earlier
  // ones, so their order must stay.
  TempDir t;
  std::string bin = t.mkdir("bin");
  std::string probe = read_file(CORV_UPDATE_PROBE);
  // Bytes after the end of an ELF image do not stop it from running, so one probe gives two
  // runnable programs with different digests and a readable tag.
  std::string old_bytes = probe + "OLDVER01";
  std::string new_bytes = probe + "NEWVER02";
  std::string installed = t.write("bin/app", old_bytes, 0755);
  std::string folder = t.mkdir(kFolder, 0700);
  std::string marker = t.write(std::string(kFolder) + "/update-in-progress", "");
  std::string next, recovery;
  PendingUpdate pending;

  explicit Staged(bool restart) {
    next = t.write(std::string(kFolder) + "/app.next", new_bytes, 0755);
    recovery = t.write(std::string(kFolder) + "/app", old_bytes, 0755);
    pending.installed_path = installed;
    pending.installed_digest = hex_digest(old_bytes);
    pending.new_digest = hex_digest(new_bytes);
    pending.staging_folder = folder;
    pending.restart = restart;
    // The record carries the lock's descriptor into apply_update; the table test later checks that
    // another process can take the lock again.
    auto lock = lock_exclusive(bin);
    EXPECT_TRUE(lock);
    pending.lock_fd = lock ? *lock : -1;
  }
  // The folder's entries without the probes' records.
  std::string entries() const {
    std::string out;
    for (const auto& e : corv::testing::split_on(Fixture::listing(folder), '\n'))
      if (e.find(".record") == std::string::npos) out += e + " ";
    return out;
  }
};

// What a started probe recorded, by key; repeated keys ("arg") joined by "|".
std::map<std::string, std::string> record_of(const std::string& program) {
  std::map<std::string, std::string> out;
  for (const auto& line : corv::testing::split_on(read_file(program + ".record"), '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    // The right side is evaluated before out[k] inserts the key, so count still tells a first
    // value from a repeated one: --data and then /the data become --data|/the data.
    out[k] = out.count(k) ? out[k] + "|" + v : v;
  }
  return out;
}

// Standard error of this process into a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : file_(file) {
    std::fflush(stderr);
    // The saved copy closes on exec, so a program started during the capture does not inherit it;
    // the table test expects just descriptors 0, 1 and 2 there.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  std::string text() {
    std::fflush(stderr);
    return read_file(file_);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  std::string file_;
  int saved_;
};

}  // namespace

TEST(ApplyUpdate, RelaunchArgumentsDropAHandOver) {
  // The pair is dropped when it comes first and its path is absolute: the third row keeps it after
  // --data, and the fourth keeps a relative path.
  struct Case {
    std::vector<std::string> own, relaunch;
  } cases[] = {
      {{"--import-corv", "/p/x.corv", "--data", "/d"}, {"--data", "/d"}},
      {{"--import-corv", "/p/x.corv"}, {}},
      {{"--data", "/d", "--import-corv", "/p/x.corv"}, {"--data", "/d", "--import-corv", "/p/x.corv"}},
      {{"--import-corv", "relative.corv"}, {"--import-corv", "relative.corv"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(relaunch_arguments(c.own), c.relaunch);
  auto own = own_arguments();
  EXPECT_FALSE(own.empty());  // the test runner's own arguments (the filter at least)
}

TEST(ApplyUpdate, EveryOutcomeOnDiskAndWhatStarts) {
  enum class Started { Nothing, Installed, Recovery };
  struct Case {
    const char* what;
    bool clean, restart;
    std::function<void(Staged&)> spoil;
    std::string installed_tag;  // last 8 bytes of the installed file afterwards
    std::string entries;
    Started started;
    std::string started_tag;
    std::string report;  // "update-error.log"; {I} and {R} stand for the installed and recovery paths
  } cases[] = {
      {"not clean", false, true, nullptr, "OLDVER01", "app app.next update-in-progress ", Started::Nothing, "", ""},
      {"installed without restart", true, false, nullptr, "NEWVER02", "app ", Started::Nothing, "", ""},
      {"installed and restarted", true, true, nullptr, "NEWVER02", "app ", Started::Installed, "NEWVER02", ""},
      {"a new build that cannot run is rolled back and the old one starts", true, true,
       [](Staged& s) {
         // The digest is updated with the bytes, so the check passes and the failure comes when
         // the kernel refuses to run the file. That is the rollback path; the last row leaves the
         // digest alone and is stopped before any move.
         s.new_bytes = random_bytes(4096, 5);
         s.t.write(std::string(kFolder) + "/app.next", s.new_bytes, 0755);
         s.pending.new_digest = hex_digest(s.new_bytes);
       },
       "OLDVER01", "app update-error.log update-in-progress ", Started::Installed, "OLDVER01",
       "Exec format error (os error 8) The verified previous version is at {I}."},
      {"an installed file replaced meanwhile starts the recovery copy", true, true,
       [](Staged& s) { s.t.write("bin/app", "another program", 0755); }, " program",
       "app app.next update-error.log update-in-progress ", Started::Recovery, "OLDVER01",
       "The update or the installed app changed. The verified previous version is at {R}."},
      {"the same without restart starts nothing", true, false,
       [](Staged& s) { s.t.write("bin/app", "another program", 0755); }, " program",
       "app app.next update-error.log update-in-progress ", Started::Nothing, "",
       "The update or the installed app changed. The verified previous version is at {R}."},
      {"everything damaged", true, true,
       [](Staged& s) {
         s.t.write("bin/app", "another program", 0755);
         s.t.write(std::string(kFolder) + "/app", "damaged", 0755);
       },
       " program", "app app.next update-error.log update-in-progress ", Started::Nothing, "",
       "The update or the installed app changed. No verified previous version remains at {I} or {R}."},
      {"a damaged new build is never moved", true, true,
       [](Staged& s) { s.t.write(std::string(kFolder) + "/app.next", "damaged", 0755); }, "OLDVER01",
       "app app.next update-error.log update-in-progress ", Started::Installed, "OLDVER01",
       "The update or the installed app changed. The verified previous version is at {I}."},
  };
  for (const auto& c : cases) {
    Staged s(c.restart);
    if (c.spoil) c.spoil(s);
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair{"{I}", s.installed}, std::pair{"{R}", s.recovery}})
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, 3, value);
      return text;
    };
    std::vector<pid_t> children;
    ApplyInputs inputs;
    inputs.args = {"--data", "/the data"};
    inputs.started = [&](pid_t pid) { children.push_back(pid); };

    // The installer's own mask and dispositions must not reach the relaunched program.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    // Blocked and ignored signals survive exec. The probe's blocked and ignored lists, checked
    // below, are empty only if both are reset for the new program.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {}, old_usr2 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);

    corv::testing::reset_log();
    std::string err;
    {
      StderrCapture capture(s.t / "stderr");
      apply_update(std::move(s.pending), c.clean, "/the data", inputs);
      err = capture.text();
    }
    // Put back before the checks, because a failed ASSERT leaves the test at once.
    sigaction(SIGUSR2, &old_usr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (pid_t pid : children) {
      int status = 0;
      // Waiting also ensures that the probe has finished writing its record before record_of reads
      // it.
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    }

    std::string installed = read_file(s.installed);
    // The subtraction is unsigned: for a file under 8 bytes it wraps to a huge number and the
    // start falls back to 0. The 15 bytes of "another program" are cut at 7, which gives the tag
    // with its leading space.
    EXPECT_EQ(installed.substr(installed.size() - 8 < installed.size() ? installed.size() - 8 : 0), c.installed_tag)
        << c.what;
    EXPECT_EQ(s.entries(), c.entries) << c.what;
    EXPECT_TRUE(corv::testing::updates::other_process_can_lock(s.bin)) << c.what;

    ASSERT_EQ(children.size(), c.started == Started::Nothing ? 0u : 1u) << c.what;
    if (c.started != Started::Nothing) {
      const std::string& program = c.started == Started::Installed ? s.installed : s.recovery;
      auto r = record_of(program);
      EXPECT_EQ(r["exe"], program) << c.what;
      EXPECT_EQ(r["tag"], c.started_tag) << c.what;
      EXPECT_EQ(r["arg"], "--data|/the data") << c.what;
      // A recovery copy runs from the staging folder, so it is told the data folder and the
      // installed path it stands in for; the installed program gets neither.
      EXPECT_EQ(r["CORV_HOME"], c.started == Started::Recovery ? "/the data" : "(unset)") << c.what;
      EXPECT_EQ(r["CORV_RECOVERY_INSTALL"], c.started == Started::Recovery ? s.installed : "(unset)") << c.what;
      EXPECT_EQ(r["fds"], "0,1,2") << c.what;
      EXPECT_EQ(r["stdin"], "/dev/null") << c.what;
      // No parent-death signal may remain, or the new program would be signalled when the
      // installer exits.
      EXPECT_EQ(r["pdeathsig"], "0") << c.what;
      EXPECT_EQ(r["blocked"], "") << c.what;
      EXPECT_EQ(r["ignored"], "") << c.what;
    }

    std::vector<std::string> logs = log_messages();
    std::string report = s.folder + "/update-error.log";
    // An unclean stop leaves the layout as it was and logs one message, so the report checks
    // further down do not apply.
    if (!c.clean) {
      EXPECT_EQ(logs, std::vector<std::string>{"Update cancelled because the server did not stop cleanly."});
      continue;
    }
    ASSERT_GE(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0], "Applying update. Recovery copy at " + s.recovery) << c.what;
    if (c.report.empty()) {
      EXPECT_EQ(logs.size(), 1u) << c.what;
      EXPECT_FALSE(exists(report)) << c.what;
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_EQ(read_file(report), fill(c.report)) << c.what;
      // The report file holds the bare text; the log and standard error hold it after this prefix.
      std::string line = "Could not apply desktop update: " + fill(c.report);
      EXPECT_EQ(logs, (std::vector<std::string>{logs[0], line})) << c.what;
      EXPECT_EQ(err, line + "\n") << c.what;
    }
  }
}

TEST(ApplyUpdate, ARecoveryCopyThatCannotStartIsReported) {
  Staged s(true);
  s.t.write("bin/app", "another program", 0755);
  // The recovery copy verifies but the kernel refuses to run it.
  std::string junk = random_bytes(2048, 9);
  s.t.write(std::string(kFolder) + "/app", junk, 0755);
  // Recording the digest of the junk makes the recovery copy count as verified, so the failure is
  // left to the start itself.
  s.pending.installed_digest = hex_digest(junk);
  corv::testing::reset_log();
  {
    StderrCapture capture(s.t / "stderr");
    apply_update(std::move(s.pending), true, "/d", ApplyInputs{});
  }
  std::string message = "The update or the installed app changed. The verified previous version is at " +
                        s.recovery + ".";
  EXPECT_EQ(read_file(s.folder + "/update-error.log"), message);
  auto logs = log_messages();
  ASSERT_EQ(logs.size(), 2u);
  // The restart error is added to the log line but is not in the report file.
  EXPECT_EQ(logs[1], "Could not apply desktop update: " + message +
                         " Could not restart it: Exec format error (os error 8)");
}

TEST(ApplyUpdate, NothingPendingOrBusyDoesNothing) {
  corv::testing::reset_log();
  apply_pending_update(true, "/d");  // the record is empty
  {
    // While this lock is held, apply_pending_update must return without touching the installed
    // file or the marker, and without logging.
    auto held = try_lock_update_state();
    ASSERT_TRUE(held);
    Staged s(false);
    (*held)->pending = std::move(s.pending);
    apply_pending_update(true, "/d");  // busy: an update command still runs
    EXPECT_EQ(read_file(s.installed), s.old_bytes);
    EXPECT_TRUE(exists(s.marker));
    (*held)->pending->keep();
    (*held)->pending.reset();
  }
  EXPECT_TRUE(log_messages().empty());
}
