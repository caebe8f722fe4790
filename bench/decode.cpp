// Decoding benchmark: a payload of full release size, made from binary data found on this
// machine and cut the way the build cuts the server, decoded into a fresh memory file as the
// in-memory preparation does. In the same run, against honest peers:
//   - pzstd -d -p 8 of a file that pzstd -p 8 itself compressed from the same bytes (pzstd
//     decodes in parallel only its own format);
//   - eight threads copying the decoded bytes into a fresh memory file through a shared
//     mapping: the floor of page faults and memory bandwidth that any decoder meets;
//   - the peak memory of the decoding, beside the mapping itself.
//
//   bench-decode [runs] [--release-layout] [--window-log N]
//
// --release-layout cuts the frames like the release build (six frames of 16 MiB) instead;
// --window-log compresses with another match window (0: the level's own).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "server/payload.hpp"
#include "server/payload_writer.hpp"

using namespace corv;
using Clock = std::chrono::steady_clock;

extern char** environ;

using corv::bench::status_kib;
namespace {

constexpr uint64_t kDecoded = 174495920;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kLevel = 9;  // the build's level
constexpr size_t kCopyThreads = 8;

// The release build's cut: a small first frame, six of 16 MiB, one of 8,486,912 bytes, and
// 52 frames sharing the rest.
std::vector<uint64_t> release_layout() {
  std::vector<uint64_t> cuts = {4096};
  for (int i = 0; i < 6; ++i) cuts.push_back(16 * kMiB);
  cuts.push_back(8486912);
  uint64_t used = 0;
  for (auto c : cuts) used += c;
  for (auto c : even_cuts(kDecoded - used, 52)) cuts.push_back(c);
  return cuts;
}

// The largest shared libraries and executables on the machine, back to back.
std::string real_binary_data(uint64_t size) {
  std::vector<std::pair<off_t, std::string>> files;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"}) {
    DIR* d = ::opendir(dir);
    if (!d) continue;
    while (auto* e = ::readdir(d)) {
      std::string p = std::string(dir) + "/" + e->d_name;
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 1 << 20)
        files.emplace_back(st.st_size, p);
    }
    ::closedir(d);
  }
  std::sort(files.rbegin(), files.rend());
  std::string out;
  out.reserve(size);
  for (auto& [len, p] : files) {
    if (out.size() >= size) break;
    auto bytes = fs::read_file(p);
    if (bytes) out += bytes->substr(0, size - out.size());
  }
  while (out.size() < size) out += out.substr(0, size - out.size());  // a small machine
  return out;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-decode: %s\n", what.c_str());
  std::exit(1);
}

int memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) die(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    at += size_t(n);
  }
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
  auto text = fs::read_file("/proc/loadavg");
  if (!text) return "?";
  return text->substr(0, text->find(' '));
}

struct ToolRun {
  double seconds = -1;
  int output = -1;  // the memory file it wrote, when kept
};

// Runs a tool with `input` on standard input and a fresh memory file on standard output: the
// time from spawn to exit. posix_spawn does not copy this large process's page tables.
ToolRun run_tool(const std::vector<const char*>& argv, int input, uint64_t expect_size,
                 bool keep_output = false) {
  int output = memory_file("bench-tool-out");
  ::lseek(input, 0, SEEK_SET);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  auto t = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                          environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  ToolRun run;
  run.seconds = seconds_since(t);
  struct stat st;
  ::fstat(output, &st);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      (expect_size && uint64_t(st.st_size) != expect_size)) {
    std::fprintf(stderr, "%s failed (status %d, %lld bytes)\n", argv[0], rc ? rc : status,
                 static_cast<long long>(st.st_size));
    run.seconds = -1;
  }
  if (keep_output)
    run.output = output;
  else
    ::close(output);
  return run;
}

// What the in-memory preparation does: a fresh memory file, decoded into without reserving.
double decode_once(const ServerPayload& payload, size_t workers, bool check = false) {
  auto t = Clock::now();
  int fd = memory_file("bench-decode");
  DecodeOptions options{workers};
  options.reserve_space = false;
  auto ok = decode_payload(payload, fd, options);
  double s = seconds_since(t);
  if (!ok) die("decoding failed: " + ok.error().error.text);
  if (check) {
    ::lseek(fd, 0, SEEK_SET);
    auto digest = sha256_of_fd(fd);
    if (!digest || *digest != payload.digest) die("decoded bytes differ from the input");
  }
  ::close(fd);
  return s;
}

// The floor: eight threads copy their slices into a fresh memory file's shared mapping.
double parallel_copy_once(const std::string& data) {
  auto t = Clock::now();
  int fd = memory_file("bench-copy8");
  if (::ftruncate(fd, off_t(data.size())) != 0) die("ftruncate");
  auto* map = static_cast<char*>(
      ::mmap(nullptr, data.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (map == MAP_FAILED) die("mmap");
  auto cuts = even_cuts(data.size(), kCopyThreads);
  std::vector<std::thread> threads;
  uint64_t at = 0;
  for (uint64_t len : cuts) {
    threads.emplace_back([&, at, len] { std::memcpy(map + at, data.data() + at, len); });
    at += len;
  }
  for (auto& th : threads) th.join();
  ::munmap(map, data.size());
  double s = seconds_since(t);
  ::close(fd);
  return s;
}

// One thread writing the bytes into a fresh memory file.
double serial_copy_once(const std::string& data) {
  auto t = Clock::now();
  int fd = memory_file("bench-copy1");
  write_all(fd, data);
  double s = seconds_since(t);
  ::close(fd);
  return s;
}

// The peak resident size of a first decode in a fresh child, beyond the resident size just
// before it: the mapping plus whatever the decoding itself takes (contexts, stacks, heap).
// Memory the parent freed is handed back first, so the child cannot reuse it unseen.
std::optional<double> first_decode_peak_kib(const ServerPayload& payload) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kib("VmRSS:");
    decode_once(payload, 0);
    long peak = status_kib("VmHWM:");
    long grown = before >= 0 && peak >= 0 ? peak - before : -1;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long grown = -1;
  ssize_t n = pid > 0 ? ::read(pipe_fds[0], &grown, sizeof grown) : -1;
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (n != sizeof grown || grown < 0) return std::nullopt;
  return double(grown);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  bool release = false;
  int window_log = kServerWindowLog;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--release-layout")
      release = true;
    else if (std::string(argv[i]) == "--window-log" && i + 1 < argc)
      window_log = std::atoi(argv[++i]);
    else
      runs = std::max(1, std::atoi(argv[i]));
  }
  std::string load_before = load_average();

  std::printf("building a %llu-byte payload from binary data on this machine (%s cut, "
              "window log %d)...\n",
              static_cast<unsigned long long>(kDecoded), release ? "release" : "build",
              window_log);
  std::string data = real_binary_data(kDecoded);
  auto cuts = release ? release_layout() : server_frame_cuts(kDecoded, 60);
  auto built = build_payload(data, cuts, PayloadWriteOptions{.level = kLevel, .threads = 8, .window_log = window_log});
  if (!built) die("could not build the payload: " + built.error());
  ServerPayload payload{
      {reinterpret_cast<const unsigned char*>(built->frames.data()), built->frames.size()},
      {reinterpret_cast<const unsigned char*>(built->table.data()), built->table.size()},
      built->frame_count,
      built->decoded_size,
      built->digest,
  };
  std::printf("%zu frames of %.2f to %.2f MiB, %zu bytes compressed (%.2f), %zu workers\n",
              payload.frame_count, double(*std::min_element(cuts.begin(), cuts.end())) / kMiB,
              double(*std::max_element(cuts.begin(), cuts.end())) / kMiB, built->frames.size(),
              double(built->frames.size()) / double(kDecoded), decode_worker_count());

  // The same bytes in pzstd's own format, made by pzstd -p 8 at the build's level.
  int raw = memory_file("bench-raw");
  write_all(raw, data);
  auto made = run_tool({"pzstd", "-q", "-c", "-p", "8", "-9", nullptr}, raw, 0, true);
  ::close(raw);
  if (made.seconds < 0) die("pzstd could not compress (is the zstd package installed?)");
  int pzstd_input = made.output;
  {
    unsigned char head[4] = {};
    if (::pread(pzstd_input, head, 4, 0) != 4 || head[0] != 0x50 || head[1] != 0x2a ||
        head[2] != 0x4d || head[3] != 0x18)
      die("pzstd did not write its parallel format");
  }

  auto grown_kib = first_decode_peak_kib(payload);
  std::vector<double> decode, pzstd, copy8, copy1;
  decode_once(payload, 0, true);  // checks the bytes once
  for (int r = 0; r < runs; ++r) {
    decode.push_back(decode_once(payload, 0));
    copy8.push_back(parallel_copy_once(data));
    copy1.push_back(serial_copy_once(data));
    auto p = run_tool({"pzstd", "-d", "-q", "-c", "-p", "8", nullptr}, pzstd_input, kDecoded);
    if (p.seconds > 0) pzstd.push_back(p.seconds);
  }
  // For scale: how much the parallel decoding gains, and how parallel pzstd is.
  double single = decode_once(payload, 1);
  auto pzstd1 = run_tool({"pzstd", "-d", "-q", "-c", "-p", "1", nullptr}, pzstd_input, kDecoded);


  // Medians, and the best run of each beside them: on a shared machine the best runs are
  // the ones the other load disturbed least.
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  if (pzstd.empty()) die("pzstd -d failed every run");
  double d = median(decode), p8 = median(pzstd), c8 = median(copy8);
  double bd = best(decode), bp8 = best(pzstd), bc8 = best(copy8);
  std::printf("%d runs, median and best (load average %s before, %s after):\n", runs,
              load_before.c_str(), load_average().c_str());
  std::printf("  decode into a fresh memfd               %7.1f %7.1f ms\n", d * 1e3, bd * 1e3);
  std::printf("  pzstd -d -p 8, its own format           %7.1f %7.1f ms\n", p8 * 1e3, bp8 * 1e3);
  std::printf("  8-thread copy into a fresh memfd        %7.1f %7.1f ms\n", c8 * 1e3, bc8 * 1e3);
  std::printf("  1-thread write into a fresh memfd       %7.1f %7.1f ms\n", median(copy1) * 1e3,
              best(copy1) * 1e3);
  std::printf("  decode with one worker (one run)        %7.1f ms\n", single * 1e3);
  if (pzstd1.seconds > 0)
    std::printf("  pzstd -d -p 1, its own format (one run) %7.1f ms\n", pzstd1.seconds * 1e3);
  std::printf("ratios (median, best):\n");
  std::printf("  decode / pzstd -p 8         %5.2f %5.2f   (target <= 0.30)\n", d / p8, bd / bp8);
  std::printf("  decode / 8-thread copy      %5.2f %5.2f   (target <= 1.30)\n", d / c8, bd / bc8);
  // The kernel's resident-size counters are per processor and exact to a few pages each.
  if (grown_kib)
    std::printf("  peak memory of the first decode besides the %.1f MiB mapping: %+.1f MiB"
                "   (target <= 8)\n",
                double(kDecoded) / double(kMiB),
                *grown_kib / 1024 - double(kDecoded) / double(kMiB));
  ::close(pzstd_input);
  return 0;
}
