// Staging an update patch for a large executable beside `zstd -d --patch-from` of the same
// patch: wall time and peak resident memory of each, in fresh processes, runs interleaved.
//
//   bench-stage_patch [size MiB = 100] [runs = 5] [folder = a new folder under /tmp]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/updates/staging.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"

// The parent process prepares the data, then starts this same executable again in its child modes,
// so each measurement comes from a process of its own; zstd is started the same way. Preparation
// writes bin/app, patch.zst and meta into one folder, and child() reads them back from there, so
// it has to finish before the first round. Each round runs both decoders, the full staging and two
// bare process starts. The report takes medians for time and the highest value for memory.
extern char** environ;

using namespace corv;
using namespace corv::app::updates;

namespace {

constexpr const char* kName = "corvane-desktop-linux-x64";

// Seconds on the steady clock, which does not jump when the system time is set. Only the
// difference between two calls means anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Executable-like bytes: mostly code-like random runs, some repeated strings, short zero
// padding (no long zero runs, which zstd would skip as holes in its output).
std::string make_old(size_t size) {
  // The fixed seed gives the same bytes for the same size, so results from separate runs can be
  // compared.
  std::mt19937_64 gen(42);
  std::string s;
  s.reserve(size);
  const std::string words = "corvane_shell_update_window_server_payload_frame_";
  while (s.size() < size) {
    // Of the eight kinds, 0 to 4 give random bytes, 5 and 6 repeated text, and 7 zeros. A run is
    // 256 to 4351 bytes long, but a zero run is cut to 16 to 255.
    size_t kind = gen() % 8, len = 256 + gen() % 4096;
    if (kind == 7) len = 16 + gen() % 240;
    // The size check inside the run cuts the last one short, so the result has exactly the size
    // asked for.
    for (size_t i = 0; i < len && s.size() < size; ++i) {
      if (kind < 5) s.push_back(static_cast<char>(gen() & 0x7f));
      else if (kind < 7) s.push_back(words[i % words.size()]);
      else s.push_back('\0');
    }
  }
  return s;
}

// The next version: scattered small changes and one inserted MiB.
std::string make_new(const std::string& old) {
  // A seed other than the one in make_old, so the new bytes do not replay the old file's sequence.
  std::mt19937_64 gen(7);
  std::string s = old;
  // Overwrites one byte every 40000 to 79999 bytes, roughly 1700 places in 100 MiB. A drawn byte
  // may equal the old one, and then that place stays as it was.
  for (size_t i = 4096; i < s.size(); i += 40000 + gen() % 40000) s[i] = static_cast<char>(gen());
  std::string inserted(1 << 20, '\0');
  for (auto& c : inserted) c = static_cast<char>(gen());
  // Inserting in the middle moves the whole second half by 1 MiB, so the patch has to find matches
  // at shifted offsets, not just at equal ones.
  s.insert(s.size() / 2, inserted);
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Wall time is in seconds. The status keeps its -1 when the program could not be spawned, so a
// test for a non-zero status covers that case too.
struct Run {
  double wall = 0;
  long maxrss_kib = 0;
  int status = -1;
};

// Runs one program to its end and measures it. The first argument must be a path, because
// posix_spawn does not search PATH. Standard output is discarded, while standard error stays
// visible for failure messages.
Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the spawn. The cast only satisfies the
  // C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double t0 = now_s();
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child. getrusage for all children would give the highest
  // peak of every child so far, the large preparation process included.
  wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = now_s() - t0;
  r.maxrss_kib = ru.ru_maxrss;
  // Death by a signal becomes 128, so the caller counts it as a failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

// The download of the patch: its file read in pieces, as the network would give it.
class FileBody final : public UpdateBody {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { ::close(fd_); }
  std::optional<uint64_t> content_length() const override { return std::nullopt; }
  Expected<size_t, std::string> read(char* buf, size_t len) override {
    // Short reads are passed on as they come, and 0 marks the end of the file. The negative case
    // must be handled before the cast, which would turn -1 into a huge size.
    ssize_t n = ::read(fd_, buf, len);
    if (n < 0) return unexpected(std::string("read failed"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// In the child: stage the patch (or everything, with full) and exit 0 on success.
int child(const std::string& dir, bool full) {
  // ctx keeps a pointer to this local, so it has to outlive the staging calls below.
  std::atomic<uint32_t> active{1};
  TransferContext ctx;
  ctx.transfer = 1;
  ctx.active = &active;
  ctx.build.origin = "https://bench";
  ctx.build.name = kName;
  auto meta = fs::read_file(dir + "/meta");
  if (!meta) return 3;
  // Room for 64 hex digits and the closing zero; the %64s widths below rely on this size.
  char new_sha[65] = {}, patch_sha[65] = {}, old_sha[65] = {};
  unsigned long long new_size = 0, patch_size = 0;
  // The order of the five fields must match the line that main writes: new digest, new size, patch
  // digest, patch size, old digest.
  if (std::sscanf(meta->c_str(), "%64s %llu %64s %llu %64s", new_sha, &new_size, patch_sha, &patch_size, old_sha) != 5)
    return 3;
  ctx.release.name = kName;
  ctx.release.commit = "abcdef1";
  ctx.release.size = new_size;
  ctx.release.sha256 = new_sha;
  Patch patch{old_sha, patch_sha, patch_size};
  ctx.release.zstd = {patch};
  std::string patch_file = dir + "/patch.zst";
  // The requested address is ignored. Every call opens the patch file afresh, so each body reads
  // from the start with its own descriptor.
  ctx.open = [patch_file](const std::string&) -> Expected<std::unique_ptr<UpdateBody>, std::string> {
    int fd = ::open(patch_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(std::string("no patch"));
    return std::unique_ptr<UpdateBody>(std::make_unique<FileBody>(fd));
  };
  if (full) {
    auto staged = stage_update(dir + "/bin/app", ctx, false);
    if (!staged) {
      std::fprintf(stderr, "staging failed: %s\n", staged.error().text.c_str());
      return 1;
    }
    return 0;  // dropping the record removes its folder
  }
  // The output is left in place; main removes it after each run so the next one starts without it.
  std::string out = dir + "/bin/app.next";
  return apply_update_patch(patch, ctx, dir + "/bin/app", out) ? 0 : 1;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: for four values, the third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes come first, since the same argument positions otherwise hold the size and the
  // number of runs.
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], false);
  if (argc >= 3 && std::strcmp(argv[1], "--child-full") == 0) return child(argv[2], true);
  if (argc >= 2 && std::strcmp(argv[1], "--child-nothing") == 0) return 0;

  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string dir;
  // A folder named by the caller must exist already, as only bin is created in it, and it is kept
  // at the end.
  if (argc > 3) {
    dir = argv[3];
  } else {
    char tmpl[] = "/tmp/corv-bench-stage-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  std::string self = "/proc/self/exe";
  char exe[4096];
  // readlink adds no closing zero, so one byte is held back for it. The resolved path lets the
  // spawns work however the program was called.
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';

  std::printf("preparing a %zu MiB executable, its next version and a zstd patch in %s\n", mib, dir.c_str());
  ::mkdir((dir + "/bin").c_str(), 0755);
  // Prepared in a child: a spawned program's peak memory counts from its parent's at the spawn.
  std::fflush(stdout);
  // The flush before the fork matters: text still buffered would be printed by both processes.
  pid_t prep = fork();
  if (prep == 0) {
    std::string old_bytes = make_old(mib << 20);
    std::string new_bytes = make_new(old_bytes);
    write_file(dir + "/bin/app", old_bytes);
    ::chmod((dir + "/bin/app").c_str(), 0755);
    write_file(dir + "/new", new_bytes);
    std::string cmd = "zstd -q -f --patch-from='" + dir + "/bin/app' '" + dir + "/new' -o '" + dir +
                      "/patch.zst' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "zstd --patch-from failed\n");
      _exit(1);
    }
    auto patch = fs::read_file(dir + "/patch.zst");
    if (!patch) _exit(1);
    std::string meta = hex_digest(new_bytes) + " " + std::to_string(new_bytes.size()) + " " + hex_digest(*patch) +
                       " " + std::to_string(patch->size()) + " " + hex_digest(old_bytes) + "\n";
    write_file(dir + "/meta", meta);
    std::printf("executable %zu bytes, new build %zu bytes, patch %zu bytes\n", old_bytes.size(), new_bytes.size(),
                patch->size());
    std::fflush(stdout);
    // _exit skips the parent's inherited exit handlers and does not flush stdio, hence the
    // explicit flush before it.
    _exit(0);
  }
  int prep_status = 0;
  waitpid(prep, &prep_status, 0);
  if (!WIFEXITED(prep_status) || WEXITSTATUS(prep_status) != 0) return 1;
  ::unlink((dir + "/new").c_str());

  std::vector<double> ours, ours_full, zstd, ours_start, zstd_start;
  long ours_rss = 0, full_rss = 0, zstd_rss = 0, ours_base_rss = 0, zstd_base_rss = 0;
  // zstd also writes to a real file in the same folder, so both sides pay for disk output.
  const std::vector<std::string> zstd_argv = {"/usr/bin/zstd", "-d", "-q", "-f", "--patch-from=" + dir + "/bin/app",
                                              dir + "/patch.zst", "-o", dir + "/zstd.out"};
  // All the programs take turns within a round, so a change in machine load touches each of them
  // and not just one.
  for (int i = 0; i < runs + 1; ++i) {
    // The first round warms the page cache and is not counted.
    Run a = run({exe, "--child", dir});
    ::unlink((dir + "/bin/app.next").c_str());
    Run b = run(zstd_argv);
    ::unlink((dir + "/zstd.out").c_str());
    Run c = run({exe, "--child-full", dir});
    Run s1 = run({exe, "--child-nothing"});
    Run s2 = run({"/usr/bin/zstd", "-q", "-V"});
    if (a.status != 0 || b.status != 0 || c.status != 0) {
      std::fprintf(stderr, "a run failed (%d %d %d)\n", a.status, b.status, c.status);
      return 1;
    }
    if (i == 0) continue;
    ours.push_back(a.wall);
    zstd.push_back(b.wall);
    ours_full.push_back(c.wall);
    ours_start.push_back(s1.wall);
    zstd_start.push_back(s2.wall);
    ours_rss = std::max(ours_rss, a.maxrss_kib);
    zstd_rss = std::max(zstd_rss, b.maxrss_kib);
    full_rss = std::max(full_rss, c.maxrss_kib);
    ours_base_rss = std::max(ours_base_rss, s1.maxrss_kib);
    zstd_base_rss = std::max(zstd_base_rss, s2.maxrss_kib);
  }
  double o = median(ours), z = median(zstd), f = median(ours_full), os = median(ours_start), zs = median(zstd_start);
  // Starts as zeros, so a failed getloadavg prints 0.0.
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("median of %d runs (load average %.1f):\n", runs, load[0]);
  std::printf("  staging the patch (download, verify, decode to disk, verify):  %.3f s, peak %.1f MiB\n", o,
              ours_rss / 1024.0);
  std::printf("  zstd -d --patch-from of the same patch:                         %.3f s, peak %.1f MiB\n", z,
              zstd_rss / 1024.0);
  std::printf("  ratio: time %.2f x, peak memory %.2f x\n", o / z, static_cast<double>(ours_rss) / zstd_rss);
  // The last ratio takes process start off both sides. With 0.62 s and 0.02 s for ours and 0.41 s
  // and 0.01 s for zstd, it is 0.60 / 0.40 = 1.50.
  std::printf("  process start alone: ours %.3f s (%.1f MiB), zstd %.3f s (%.1f MiB); ratio without it: %.2f x\n", os,
              ours_base_rss / 1024.0, zs, zstd_base_rss / 1024.0, (o - os) / (z - zs));
  std::printf("  the whole staging (lock, folder, marker, installed digest, patch, recovery copy, syncs): %.3f s, "
              "peak %.1f MiB\n",
              f, full_rss / 1024.0);
  if (argc <= 3) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
  }
  return 0;
}
