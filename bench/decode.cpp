// Decoding benchmark: a payload in the layout of a full-size release build, made from
// binary data found on this machine, decoded into a memory file; compared with zstd and
// pzstd on the same frames and with a plain copy of the decoded bytes into a memory file.
//
//   bench-decode [runs]
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "server/payload.hpp"
#include "server/payload_writer.hpp"

using namespace corv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDecoded = 174495920;
constexpr uint64_t kMiB = 1024 * 1024;

// The layout of the release build: a small first frame, six of 16 MiB, one of 8,486,912
// bytes, and 52 frames sharing the rest.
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
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out += bytes.substr(0, size - out.size());
  }
  while (out.size() < size) out += out.substr(0, size - out.size());  // a small machine
  return out;
}

int memory_file(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::exit(1);
  }
  return fd;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs a decompressor with the frames on standard input and a fresh memory file on standard
// output; the time from start to exit.
double run_tool(const std::vector<const char*>& argv, int input) {
  int output = memory_file("bench-tool-out");
  ::lseek(input, 0, SEEK_SET);
  auto t = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = seconds_since(t);
  struct stat st;
  ::fstat(output, &st);
  ::close(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || uint64_t(st.st_size) != kDecoded) {
    std::fprintf(stderr, "%s failed (status %d, %lld bytes)\n", argv[0], status,
                 static_cast<long long>(st.st_size));
    return -1;
  }
  return s;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  std::printf("building a %llu-byte payload from binary data on this machine...\n",
              static_cast<unsigned long long>(kDecoded));
  std::string data = real_binary_data(kDecoded);
  auto built = build_payload(data, release_layout(), PayloadWriteOptions{.level = 9, .threads = 8});
  if (!built) {
    std::fprintf(stderr, "could not build the payload: %s\n", built.error().c_str());
    return 1;
  }
  ServerPayload payload{
      {reinterpret_cast<const unsigned char*>(built->frames.data()), built->frames.size()},
      {reinterpret_cast<const unsigned char*>(built->table.data()), built->table.size()},
      built->frame_count,
      built->decoded_size,
      built->digest,
  };
  std::printf("%zu frames, %zu bytes compressed (%.2f of the decoded size), %zu workers\n",
              payload.frame_count, built->frames.size(),
              double(built->frames.size()) / double(kDecoded), decode_worker_count());

  int input = memory_file("bench-frames");
  for (size_t at = 0; at < built->frames.size();) {
    ssize_t n = ::write(input, built->frames.data() + at, built->frames.size() - at);
    if (n <= 0) return 1;
    at += size_t(n);
  }

  std::vector<double> decode, pzstd, zstd, copy;
  for (int r = 0; r < runs; ++r) {
    {
      auto t = Clock::now();
      int fd = memory_file("bench-decode");
      auto ok = decode_payload(payload, fd);
      double s = seconds_since(t);
      if (!ok) {
        std::fprintf(stderr, "decoding failed: %s\n", ok.error().error.text.c_str());
        return 1;
      }
      if (r == 0) {
        ::lseek(fd, 0, SEEK_SET);
        auto digest = sha256_of_fd(fd);
        if (!digest || *digest != payload.digest) {
          std::fprintf(stderr, "decoded bytes differ from the input\n");
          return 1;
        }
      }
      ::close(fd);
      decode.push_back(s);
    }
    {
      auto t = Clock::now();
      int fd = memory_file("bench-copy");
      for (size_t at = 0; at < data.size();) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) return 1;
        at += size_t(n);
      }
      copy.push_back(seconds_since(t));
      ::close(fd);
    }
    double p = run_tool({"pzstd", "-d", "-p", "8", "-c", "-q", nullptr}, input);
    double z = run_tool({"zstd", "-d", "-c", "-q", nullptr}, input);
    if (p > 0) pzstd.push_back(p);
    if (z > 0) zstd.push_back(z);
  }

  // One worker, for scale: how much the parallel decoding gains.
  double single = 0;
  {
    auto t = Clock::now();
    int fd = memory_file("bench-single");
    (void)decode_payload(payload, fd, DecodeOptions{1});
    single = seconds_since(t);
    ::close(fd);
  }

  // Peak memory of one more decode, relative to the resident size just before it.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_kib("VmRSS:");
  {
    int fd = memory_file("bench-peak");
    (void)decode_payload(payload, fd);
    ::close(fd);
  }
  long peak = status_kib("VmHWM:");

  double d = median(decode);
  std::printf("median of %d runs:\n", runs);
  std::printf("  decode_embedded_server into a memfd  %8.1f ms\n", d * 1e3);
  std::printf("  the same with one worker (one run)    %8.1f ms\n", single * 1e3);
  if (!pzstd.empty())
    std::printf("  pzstd -d -p 8                         %8.1f ms   decode/pzstd = %.2f (target <= 0.40)\n",
                median(pzstd) * 1e3, d / median(pzstd));
  if (!zstd.empty())
    std::printf("  zstd -d                               %8.1f ms   decode/zstd  = %.2f\n",
                median(zstd) * 1e3, d / median(zstd));
  std::printf("  plain copy into a memfd               %8.1f ms   decode/copy  = %.2f (target <= 1.50)\n",
              median(copy) * 1e3, d / median(copy));
  if (before >= 0 && peak >= 0)
    std::printf("peak memory while decoding: +%.1f MiB (the mapping is %.1f MiB, so %.1f MiB besides)\n",
                double(peak - before) / 1024, double(kDecoded) / double(kMiB),
                double(peak - before) / 1024 - double(kDecoded) / double(kMiB));
  return 0;
}
