// Preparing the server: the sealed memory file, the disk fallback with its verification,
// the sweep of old copies and the preparation thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/sha256.hpp"
#include "data/log.hpp"
#include "data/log_testing.hpp"
#include "server/prepare.hpp"
#include "support/synthetic_payload.hpp"
#include "support/unprivileged.hpp"

// These tests drive materialize_server and the functions beneath it against real files,
// descriptors and child processes, and steer them through a PreparationSetup that swaps the
// payload, the memfd_create call or the worker count. The data folder arrives over a channel: a
// test sends a path, or resets the sender to say there is none. Small helpers then read the
// outcome back from the system, as content, inode, mode, folder listing and log lines. The log is
// shared by the whole process, so tests that look for a line reset it first. Most tests use one
// synthetic payload, and those that need damage change their own copy of it.
extern char** environ;

namespace corv {
namespace {

using testing::SyntheticPayload;

// Built on the first call and never deleted, so views taken from it stay valid until the process
// ends.
const SyntheticPayload& synthetic() {
  static const auto* p = new SyntheticPayload(testing::make_synthetic_payload(300000, 11));
  return *p;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char t[] = "/tmp/corv-prepare-XXXXXX";
    if (!::mkdtemp(t)) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so compare against the expected content
// rather than only checking for a difference.
std::string read_path(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is truncated and rewritten in place and keeps its inode. Tests rely on this: a
// changed inode later means the file was replaced, not overwritten.
void write_path(const std::string& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

ino_t inode_of(const std::string& p) {
  // Zeroed first, so a path that cannot be examined gives inode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky, so a
  // regular file with 0100700 compares equal to 0700.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before comparison. Names starting with
  // a dot are listed too, which is how a leftover temporary file would show up.
  std::sort(out.begin(), out.end());
  return out;
}

// Starts the program at `path` and ends it again; true when the exec itself succeeded.
bool logged(const std::string& message) {
  // The message must start right after the "] " that closes a line's prefix, but may be followed
  // by more text. That lets a caller look for "startup decode done at " without knowing the time.
  for (auto& line : testing::pending_log_lines())
    if (line.find("] " + message) != std::string::npos) return true;
  return false;
}

// posix_spawn reports a failed exec through its return value, so zero means the image was
// accepted. The child is then killed and reaped at once, whatever it was doing. A /proc/self/fd
// path works even for a close-on-exec descriptor, because that is closed only once the exec
// succeeds.
bool executes(const std::string& path) {
  pid_t pid;
  const char* argv[] = {"corvane-server", "--version", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  return true;
}

// memfd_create that refuses with `error`, counting the calls.
PreparationSetup refusing_memory(int error, const SyntheticPayload* p, int* calls = nullptr) {
  PreparationSetup s;
  s.payload = p ? new ServerPayload(p->view()) : nullptr;  // small; never freed
  // Mimics the system call's failure convention, -1 with the reason in errno. The counter is held
  // by pointer and must outlive the setup.
  s.memfd_create = [error, calls](const char*, unsigned) {
    if (calls) ++*calls;
    errno = error;
    return -1;
  };
  return s;
}

TEST(ServerExecutableValue, OwnsItsDescriptorUntilTheLastCopyGoes) {
  // A pipe's read end serves as a cheap real descriptor. F_GETFD fails once a descriptor is
  // closed, so it probes ownership without reading anything.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  {
    auto e = ServerExecutable::memory(fds[0]);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    {
      auto copy = e;
      EXPECT_EQ(copy.exec_path(), "/proc/self/fd/" + std::to_string(fds[0]));
    }
    // The inner copy is gone but the outer object still shares the descriptor, so it must remain
    // open here and close only at the next brace.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);

  // A file value without a descriptor is run by its path. Once it holds one, exec_path switches to
  // the /proc entry while path still names the file.
  auto plain = ServerExecutable::file("/data/cache/server/corvane-server-x");
  EXPECT_TRUE(plain.is_file());
  EXPECT_FALSE(plain.has_fd());
  EXPECT_EQ(plain.exec_path(), "/data/cache/server/corvane-server-x");
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto held = ServerExecutable::file("/x/corvane-server-y", fd);
  EXPECT_TRUE(held.has_fd());
  EXPECT_EQ(held.path(), "/x/corvane-server-y");
  EXPECT_EQ(held.exec_path(), "/proc/self/fd/" + std::to_string(fd));
}

TEST(MaterializeInMemory, IsSealedReadOnlyAndRuns) {
  auto [tx, rx] = channel<std::string>();
  auto r = materialize_server(std::move(rx));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_memory());
  int fd = r->fd();
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS), static_cast<int>(kServerSeals));
  // Opening the /proc entry makes a fresh open file description, which may be granted write access
  // even though the held one is read-only. The seals must then refuse the write with EPERM. If the
  // open itself is refused, there is nothing more to check.
  int rw = ::open(r->exec_path().c_str(), O_RDWR | O_CLOEXEC);
  if (rw >= 0) {
    EXPECT_EQ(::write(rw, "x", 1), -1);
    EXPECT_EQ(errno, EPERM);
    ::close(rw);
  }
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto digest = sha256_of_fd(fd);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, server_digest());
  EXPECT_FALSE(log_startup_step("decode done"));  // already recorded
  EXPECT_FALSE(tx.send("/unused"));               // the folder receiver was dropped unread
  EXPECT_TRUE(executes(r->exec_path()));
}

TEST(MaterializeInMemory, RetriesWithoutExecFlagOnOlderKernels) {
  std::vector<unsigned> flags;
  PreparationSetup s;
  auto view = synthetic().view();
  // The setup stores only a pointer, so the view must live until materialize_server has returned.
  s.payload = &view;
  // Acts like a kernel that does not know bit 0x0010: unknown memfd_create flags give EINVAL.
  // Without that bit the call goes through to the real function.
  s.memfd_create = [&flags](const char* name, unsigned f) {
    flags.push_back(f);
    if (f & 0x0010U) {
      errno = EINVAL;
      return -1;
    }
    return ::memfd_create(name, f);
  };
  auto [tx, rx] = channel<std::string>();
  auto r = materialize_server(std::move(rx), s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_memory());
  // Exactly two calls: the retry drops the one refused bit and keeps close-on-exec and sealing,
  // without which the seals checked below could not be set.
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0], MFD_CLOEXEC | MFD_ALLOW_SEALING | 0x0010U);
  EXPECT_EQ(flags[1], MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::fcntl(r->fd(), F_GET_SEALS), static_cast<int>(kServerSeals));
}

// The memory file is not reserved up front: with its first frame damaged and one worker,
// the failed attempt leaves a memory file without a single page.
TEST(MaterializeInMemory, DoesNotReserveTheMemoryFile) {
  // A copy, so that the damage does not reach the payload shared with the other tests.
  SyntheticPayload damaged = synthetic();
  damaged.frames[damaged.frame_offset(0)] ^= 0x01;
  auto view = damaged.view();
  int kept = -1;
  PreparationSetup s;
  s.payload = &view;
  // With several workers another frame could be decoded and written before the damage in frame 0
  // is noticed, and the file would then own pages.
  s.decode.workers = 1;
  s.memfd_create = [&kept](const char* name, unsigned flags) {
    int fd = ::memfd_create(name, flags);
    // The duplicate keeps the memory file alive after the failed attempt closes its own
    // descriptor, so its size and blocks can still be examined.
    if (fd >= 0) kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return fd;
  };
  auto [tx, rx] = channel<std::string>();
  // No folder will come, so the disk fallback that follows the failed memory attempt ends with the
  // missing folder message.
  tx.reset();
  auto r = materialize_server(std::move(rx), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoServerFolder);
  ASSERT_GE(kept, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(kept, &st), 0);
  // The file has its full length but no blocks: the size was set without allocating memory for it.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), view.decoded_size);
  EXPECT_EQ(st.st_blocks, 0);
  ::close(kept);
}

TEST(MaterializeOnDisk, UnpacksAVerifiedCopyWhenMemoryFilesAreRefused) {
  for (int error : {EPERM, EACCES, ENOSYS}) {
    SCOPED_TRACE(error);
    // Each round must find its own log lines, not those left by the previous error.
    testing::reset_log();
    TempDir home;
    // Neither level exists yet, so preparation has to create both "cache" and "server" inside it.
    std::string folder = home / "cache/server";
    int calls = 0;
    auto setup = refusing_memory(error, &synthetic(), &calls);
    auto [tx, rx] = channel<std::string>();
    ASSERT_TRUE(tx.send(folder));
    auto r = materialize_server(std::move(rx), setup);
    ASSERT_TRUE(r) << r.error();
    // These errors go straight to the disk after one attempt, unlike EINVAL, which earns a second
    // try with fewer flags.
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(r->is_file());
    // The file name carries the first 12 characters of the payload's digest, so different builds
    // get different names in one folder.
    std::string copy = folder + "/corvane-server-" + synthetic().digest.substr(0, 12);
    EXPECT_EQ(r->path(), copy);
    EXPECT_EQ(read_path(copy), synthetic().data);
    EXPECT_EQ(mode_of(copy), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_TRUE(r->has_fd());
    EXPECT_EQ(::fcntl(r->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(::fcntl(r->fd(), F_GETFD) & FD_CLOEXEC);
    // The same inode shows that the returned descriptor belongs to the file now at the path.
    struct stat held {};
    ::fstat(r->fd(), &held);
    EXPECT_EQ(held.st_ino, inode_of(copy));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"corvane-server-" + synthetic().digest.substr(0, 12)});
    EXPECT_TRUE(logged("could not run the server from memory: " + os_error_text(error)));
    EXPECT_TRUE(logged("unpacking the server to " + copy + ": no copy yet"));
    EXPECT_TRUE(logged("startup decode done at "));
  }
}

TEST(MaterializeOnDisk, WithoutADataFolderGivesTheMessage) {
  auto setup = refusing_memory(EPERM, &synthetic());
  auto [tx, rx] = channel<std::string>();
  // Dropping the sender unused means no folder can ever arrive, so preparation fails instead of
  // waiting for one.
  tx.reset();
  auto r = materialize_server(std::move(rx), setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoServerFolder);
}

TEST(MaterializeOnDisk, UnwritableFolderGivesTheUnpackMessage) {
  TempDir home;
  // A regular file in the parent's place makes creating the folder fail with ENOTDIR. Unlike
  // permission bits, this also stops root, so the result does not depend on who runs the test.
  write_path(home / "cache", "a file where a folder should be");
  auto setup = refusing_memory(EPERM, &synthetic());
  auto [tx, rx] = channel<std::string>();
  tx.send(home / "cache/server");
  auto r = materialize_server(std::move(rx), setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not unpack the Corvane server: Not a directory (os error 20)");
}

TEST(MaterializeOnDisk, ReusesAValidCopyAndReplacesAWrongOne) {
  TempDir home;
  auto view = synthetic().view();
  std::string copy = home / server_copy_name(view);
  ASSERT_TRUE(unpack_server_copy(copy, view));
  ino_t first = inode_of(copy);

  // Each run needs a new channel, because the receiver is moved into materialize_server.
  auto run = [&] {
    auto setup = refusing_memory(EPERM, &synthetic());
    auto [tx, rx] = channel<std::string>();
    tx.send(home.path());
    return materialize_server(std::move(rx), setup);
  };
  auto reused = run();
  ASSERT_TRUE(reused) << reused.error();
  // An unchanged inode means the valid copy was used as it stood and not unpacked again.
  EXPECT_EQ(inode_of(copy), first);

  // Same length, other content: unpacked again and replaced by a rename.
  std::string other = synthetic().data;
  // One flipped bit in the middle leaves the length right, so only comparing the content can
  // reveal the difference.
  other[other.size() / 2] ^= 1;
  write_path(copy, other);
  testing::reset_log();
  auto replaced = run();
  EXPECT_TRUE(logged("unpacking the server to " + copy + ": the copy differs from the embedded server"));
  ASSERT_TRUE(replaced) << replaced.error();
  // write_path kept the old inode, and that file still exists while its replacement is written, so
  // the two numbers cannot coincide. A different one proves the rename.
  EXPECT_NE(inode_of(copy), first);
  EXPECT_EQ(read_path(copy), synthetic().data);
}

TEST(MaterializeOnDisk, SweepsOtherBuildsAfterTheCopyIsReady) {
  TempDir home;
  write_path(home / "corvane-server-000000000000", "old build");
  auto setup = refusing_memory(EPERM, &synthetic());
  auto [tx, rx] = channel<std::string>();
  tx.send(home.path());
  auto r = materialize_server(std::move(rx), setup);
  ASSERT_TRUE(r) << r.error();
  // The sweep may still be running when materialize_server returns, so the test polls every 10 ms
  // for up to 10 seconds instead of checking once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(home / "corvane-server-000000000000") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{server_copy_name(synthetic().view())});
}

// What runs is the descriptor that was verified, not whatever sits at the path later.
TEST(MaterializeOnDisk, RunsTheVerifiedDescriptorEvenAfterTheFileIsSwapped) {
  TempDir home;
  auto setup = refusing_memory(EPERM, nullptr);  // the real embedded server
  auto [tx, rx] = channel<std::string>();
  tx.send(home.path());
  auto r = materialize_server(std::move(rx), setup);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_fd());
  EXPECT_EQ(r->exec_path(), "/proc/self/fd/" + std::to_string(r->fd()));

  std::string swapped = home / "swapped";
  write_path(swapped, "#!/bin/sh\necho swapped\n");
  ::chmod(swapped.c_str(), 0755);
  // The rename gives the path a new inode, while the held descriptor still refers to the verified
  // one.
  ASSERT_EQ(::rename(swapped.c_str(), r->path().c_str()), 0);

  // Checking through the value reads the held descriptor and passes, while checking by path sees
  // the script and gives a reason.
  EXPECT_EQ(verify_server_executable(*r), std::nullopt);
  EXPECT_NE(verify_unpacked_server(r->path()), std::nullopt);
  // Opening through /proc gives a separate file offset, so hashing here does not move that of the
  // held descriptor.
  int fd = ::open(r->exec_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto digest = sha256_of_fd(fd);
  ::close(fd);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, server_digest());
  EXPECT_TRUE(executes(r->exec_path()));
  EXPECT_EQ(::lseek(r->fd(), 0, SEEK_CUR), 0);  // verifying left the held offset alone
}

TEST(VerifyUnpackedServer, GivesTheReasonACopyIsNotValid) {
  TempDir dir;
  auto view = synthetic().view();
  std::string total = std::to_string(view.decoded_size);
  std::string other = synthetic().data;
  other[0] ^= 1;
  // Each case creates a file, or none, and names the expected reason; nullopt stands for a valid
  // copy. A wrong length is reported with both sizes, so "12345" gives 5 bytes, and only a copy of
  // the right length gets the message about differing content.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::optional<std::string> reason;
  } cases[] = {
      {"missing", [](const std::string&) {}, "no copy yet"},
      {"short", [](const std::string& p) { write_path(p, "12345"); },
       "the copy has 5 bytes instead of " + total},
      {"longer", [&](const std::string& p) { write_path(p, synthetic().data + "x"); },
       "the copy has " + std::to_string(view.decoded_size + 1) + " bytes instead of " + total},
      {"same length, other bytes", [&](const std::string& p) { write_path(p, other); },
       "the copy differs from the embedded server"},
      {"valid", [&](const std::string& p) { write_path(p, synthetic().data); }, std::nullopt},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, copy0 to copy4, so that no case sees the file of the one before.
    std::string p = dir / ("copy" + std::to_string(n++));
    c.make(p);
    EXPECT_EQ(verify_unpacked_server(p, view), c.reason);
    auto opened = open_verified_server_copy(p, view);
    // Both functions must agree: the copy opens exactly when no reason is given, and a refusal
    // carries the same text.
    EXPECT_EQ(opened.has_value(), !c.reason.has_value());
    if (!opened) {
      EXPECT_EQ(opened.error(), *c.reason);
    }
  }
}

TEST(VerifyUnpackedServer, UnreadableCopyNamesTheSystemError) {
  (void)synthetic();
  TempDir dir;
  std::string p = dir / "copy";
  // The file is then limited to its owner with 0600 while the folder is opened to 0755, since
  // mkdtemp creates it as 0700. The refusal therefore comes from the file itself and not from the
  // way to it.
  write_path(p, synthetic().data);
  ::chmod(p.c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  // The expected error needs a process that the 0600 mode actually stops, and root is not stopped
  // by it.
  auto child = testing::run_child_output(
      [&] {
        auto view = synthetic().view();
        return verify_unpacked_server(p, view).value_or("valid");
      },
      true);
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "the copy cannot be read: Permission denied (os error 13)");
}

// No thread to be had: the decoding cannot go on, and preparation reports it as a failed
// unpack without falling back to the disk.
TEST(MaterializeWithoutThreads, GivesTheUnpackMessage) {
  (void)synthetic();  // built here: building needs threads too
  // Run in a child because the process limit, once lowered, would hamper every later test that
  // starts a thread.
  auto child = testing::run_child_output(
      [] {
        // Soft and hard limit are both 1, and the running process already uses it up, so creating
        // any thread fails.
        struct rlimit one = {1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("no limit");
        auto view = synthetic().view();
        int fd = ::memfd_create("t", MFD_CLOEXEC);
        std::atomic<size_t> started{0};
        // First the decoder alone: asked for 8 workers it starts none, leaves the counter at 0 and
        // sets cannot_go_on, which gives "cannot go on 0; ".
        auto d = decode_payload(view, fd, DecodeOptions{8, &started});
        std::string out = d ? "decoded" : (d.error().cannot_go_on ? "cannot go on" : d.error().error.text);
        out += " " + std::to_string(started.load()) + "; ";
        PreparationSetup s;
        s.payload = &view;
        s.decode.workers = 8;
        auto [tx, rx] = channel<std::string>();
        // A folder is on offer, so the unpack message at the end shows that it was passed over,
        // not that it was missing.
        tx.send("/nonexistent/should-not-be-used");
        auto r = materialize_server(std::move(rx), s);
        return out + (r ? std::string("prepared") : r.error());
      },
      true);
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.output, std::string("cannot go on 0; ") + kServerNotUnpacked);
}

TEST(UnpackServerCopy, WritesAnExecutableCopyByRename) {
  TempDir dir;
  auto view = synthetic().view();
  std::string copy = dir / server_copy_name(view);
  write_path(copy, "an older copy");
  // The older copy's inode is noted so that replacement by rename can be told from writing into
  // the existing file.
  ino_t before = inode_of(copy);
  ASSERT_TRUE(unpack_server_copy(copy, view));
  EXPECT_NE(inode_of(copy), before);
  EXPECT_EQ(read_path(copy), synthetic().data);
  EXPECT_EQ(mode_of(copy), 0700u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{server_copy_name(view)});

  // The second function unpacks to the same path and also hands back a read-only descriptor for
  // the file it put there.
  auto exe = unpack_server_executable(copy, view);
  ASSERT_TRUE(exe) << exe.error().text;
  ASSERT_TRUE(exe->has_fd());
  struct stat held {};
  ::fstat(exe->fd(), &held);
  EXPECT_EQ(held.st_ino, inode_of(copy));
  EXPECT_EQ(::fcntl(exe->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(UnpackServerCopy, FailureRemovesTheTemporaryFileAndKeepsTheCopy) {
  TempDir dir;
  SyntheticPayload damaged = synthetic();
  // The damage sits in frame 12, past the start of the data, so the failure can come after earlier
  // frames have been decoded.
  damaged.frames[damaged.frame_offset(12) + 20] ^= 0x10;
  auto view = damaged.view();
  std::string copy = dir / server_copy_name(view);
  write_path(copy, "the copy in place");
  auto r = unpack_server_copy(copy, view);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kServerDamaged);
  EXPECT_EQ(read_path(copy), "the copy in place");
  // The listing holds just the old copy: the temporary file was removed and the rename never
  // happened.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{server_copy_name(view)});

  // The payload is still damaged, yet the error is NotFound, so creating the temporary file fails
  // before the damage matters. The missing folder is not created at this level, unlike in
  // materialize_server.
  auto missing = unpack_server_copy(dir / "no-such-folder/copy", view);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(SweepServerCopies, RemovesOtherBuildsAndAbandonedTemporaryFiles) {
  TempDir dir;
  auto view = synthetic().view();
  std::string current = server_copy_name(view);
  // Sets the modification time the given number of seconds back; a negative number puts it in the
  // future. The access time stays at now, so the sweep has to judge by modification time.
  auto aged = [&](const std::string& name, int seconds_ago) {
    write_path(dir / name, "x");
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= seconds_ago;
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
  };
  write_path(dir / current, "current");
  // Copies under a finished name go whatever their age: this one is brand new and still removed,
  // as is the one with nothing after the final dash.
  write_path(dir / "corvane-server-aaaaaaaaaaaa", "old build");
  write_path(dir / "corvane-server-", "no id at all");
  // A folder and a symbolic link with matching names both stay, so a matching name alone is not
  // enough for removal.
  std::filesystem::create_directory(dir / "corvane-server-bbbbbbbbbbbb");
  ::symlink(current.c_str(), (dir / "corvane-server-cccccccccccc").c_str());
  // 601 and 599 seconds lie on either side of a ten-minute limit: the first file is removed and
  // the second kept, so an unpacking still in progress elsewhere does not lose its file.
  aged(".corvane-server-aaaaaaaaaaaa.12-34.tmp", 601);
  aged(".corvane-server-dddddddddddd.12-35.tmp", 599);
  aged(".corvane-server-eeeeeeeeeeee.12-36.tmp", -3600);  // in the future
  // Age alone does not condemn a file: this one has the wrong ending, and the next lacks the dash
  // after "corvane-server".
  aged(".corvane-server-ffffffffffff.12-37.part", 5000);
  aged("corvane-server.tmp", 5000);
  aged("corvane-server-\xff\xfe", 0);  // not UTF-8

  sweep_server_copies(dir.path(), view);
  std::vector<std::string> expected = {
      ".corvane-server-dddddddddddd.12-35.tmp",
      ".corvane-server-eeeeeeeeeeee.12-36.tmp",
      ".corvane-server-ffffffffffff.12-37.part",
      current,
      "corvane-server-bbbbbbbbbbbb",
      "corvane-server-cccccccccccc",
      "corvane-server-\xff\xfe",
      "corvane-server.tmp",
  };
  // The current name contains part of a digest, so its place in the order is not fixed in the list
  // above.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_path(dir / current), "current");

  sweep_server_copies(dir / "missing", view);  // nothing to list: nothing happens
}

TEST(ServerPreparationThread, JoinGivesTheResultOrTheMessage) {
  auto [tx, rx] = channel<std::string>();
  // The sender stays alive and unused: the memory path succeeds without asking for the folder.
  auto handle = start_server_preparation(std::move(rx));
  auto r = join_server_preparation(std::move(handle));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_memory());

  // An empty handle has no thread to join and gives the general unpack message instead of blocking
  // or throwing.
  auto never_started = join_server_preparation(ServerPreparationHandle());
  ASSERT_FALSE(never_started);
  EXPECT_EQ(never_started.error(), kServerNotUnpacked);

  // An exception inside the thread must not escape through the join; it turns into the same
  // message, and its own text "x" is not passed on.
  auto thrown = spawn_thread([]() -> ServerPreparation { throw std::runtime_error("x"); });
  ASSERT_TRUE(thrown);
  auto ended = join_server_preparation(std::move(*thrown));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kServerNotUnpacked);
}

}  // namespace
}  // namespace corv
