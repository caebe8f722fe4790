// Decoding the server payload: byte-exact results, the damaged-payload table and the
// embedded payload the build produced.

// The frame header reader is in zstd's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "common/sha256.hpp"
#include "server/cpu_quota.hpp"
#include "server/payload.hpp"
#include "server/payload_writer.hpp"
#include "server/prepare.hpp"
#include "support/synthetic_payload.hpp"

namespace corv {
namespace {

using testing::SyntheticPayload;

// Built on first use, shared by the tests and never freed, so views into it stay valid to the end.
// Tests that damage the payload work on a copy.
const SyntheticPayload& good_payload() {
  static const auto* p = new SyntheticPayload(testing::make_synthetic_payload());
  return *p;
}

// pread leaves the file offset alone and starts at 0 whatever offset the descriptor has. An error
// ends the loop like the end of the file, so it shows up as short content.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

int new_memfd() { return ::memfd_create("test-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING); }

TEST(PayloadWriter, FramesHaveTheRequiredFormAndOutputIsDeterministic) {
  const auto& p = good_payload();
  ASSERT_EQ(p.frame_count, 60u);
  // The table has 16 bytes for each of the 60 frames.
  ASSERT_EQ(p.table.size(), 960u);
  for (size_t i = 0; i < 60; ++i) {
    auto e = frame_entry(p.view(), i);
    const char* f = p.frames.data() + p.frame_offset(i);
    EXPECT_EQ(ZSTD_getFrameContentSize(f, e.compressed_size), e.size) << i;
    EXPECT_EQ(ZSTD_getDictID_fromFrame(f, e.compressed_size), 0u) << i;
    // Byte 4 follows the magic number and is the frame header descriptor; its bit of value 4 says
    // that a content checksum ends the frame.
    EXPECT_TRUE(f[4] & 4) << i;
  }
  // The fixture covers a frame that grows when compressed.
  auto e58 = frame_entry(p.view(), 58);
  EXPECT_GT(e58.compressed_size, e58.size);

  // Building again from the same data and cuts, here with one thread, must repeat the bytes
  // exactly.
  auto again = build_payload(p.data, p.cuts, PayloadWriteOptions{.level = 3, .threads = 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frames, p.frames);
  EXPECT_EQ(again->table, p.table);
  EXPECT_EQ(again->digest, hex_digest(p.data));

  // The cuts must cover the input exactly; 1 + 2 + 3 is 6 bytes, not the length of the data.
  auto wrong = build_payload(p.data, {1, 2, 3});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("add up"), std::string::npos);
}

// Frames larger than the build's match window say so in their header; decoders reach back no
// further than that.
TEST(PayloadWriter, FramesUseTheBuildsMatchWindow) {
  std::string data = testing::synthetic_bytes(2 << 20, 3);
  // A window_log of 0 leaves the choice to the compressor, and the window then has to cover the
  // whole frame of 1 MiB.
  for (int window_log : {kServerWindowLog, 0}) {
    SCOPED_TRACE(window_log);
    auto built = build_payload(data, {1 << 20, 1 << 20},
                               PayloadWriteOptions{.level = 3, .threads = 2, .window_log = window_log});
    ASSERT_TRUE(built) << built.error();
    ZSTD_frameHeader header;
    // A result of 0 means the header was complete; a positive one would ask for more bytes. Only
    // the first frame is looked at, as the reader starts at the beginning of the given bytes.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, built->frames.data(), built->frames.size()), 0u);
    EXPECT_EQ(header.frameContentSize, 1u << 20);
    if (window_log)
      EXPECT_EQ(header.windowSize, 1ull << window_log);
    else
      EXPECT_GE(header.windowSize, 1ull << 20);
  }
}

TEST(PayloadWriter, EvenCutsCoverTheWholeInput) {
  for (uint64_t total : {60ull, 61ull, 1000003ull, 174495920ull}) {
    auto cuts = even_cuts(total, 60);
    ASSERT_EQ(cuts.size(), 60u);
    uint64_t sum = 0;
    for (auto c : cuts) {
      // Pieces differ by at most one byte. 1000003 over 60 is 16666 with 43 left over, so 43
      // pieces have 16667 bytes and 17 have 16666.
      EXPECT_GE(c, total / 60);
      EXPECT_LE(c, total / 60 + 1);
      sum += c;
    }
    EXPECT_EQ(sum, total);
  }
}

TEST(PayloadWriter, ServerFrameCutsShrinkAlongTheTableOnWholePages) {
  // Neither total is a whole number of pages: 174495920 is 42601 pages and 2224 bytes. The last
  // piece takes such a rest, so the page rule below leaves it out.
  for (uint64_t total : {174495920ull, 20000003ull}) {
    SCOPED_TRACE(total);
    auto cuts = server_frame_cuts(total, 60);
    ASSERT_EQ(cuts.size(), 60u);
    uint64_t sum = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      sum += cuts[i];
      if (i + 1 < cuts.size()) {
        EXPECT_EQ(cuts[i] % 4096, 0u) << i;
        EXPECT_GT(cuts[i], 0u) << i;
      }
      if (i > 0) {
        EXPECT_LE(cuts[i], cuts[i - 1] + 4096) << i;  // each within a page of its share
      }
    }
    EXPECT_EQ(sum, total);
    // The shrinking must be more than rounding: the first piece is at least five times the last.
    EXPECT_GE(cuts.front(), 5 * cuts.back());
  }
  // Too small for whole pages: even pieces.
  for (uint64_t total : {60ull, 4096ull * 60}) EXPECT_EQ(server_frame_cuts(total, 60), even_cuts(total, 60));
  // A single piece is the whole input, even when that is not a whole number of pages.
  EXPECT_EQ(server_frame_cuts(5000, 1), std::vector<uint64_t>{5000});
}

// The parameter is the number of workers, the calling thread included.
class DecodeWorkers : public ::testing::TestWithParam<size_t> {};

TEST_P(DecodeWorkers, DecodesByteExactlyIntoAMemoryFile) {
  const auto& p = good_payload();
  int fd = new_memfd();
  ASSERT_GE(fd, 0);
  std::atomic<size_t> started{0};
  auto payload = p.view();
  auto r = decode_payload(payload, fd, DecodeOptions{GetParam(), &started});
  ASSERT_TRUE(r) << r.error().error.text;
  // The caller decodes too, so 8 workers mean 7 started threads and 1 worker means none.
  EXPECT_EQ(started.load(), GetParam() - 1);
  EXPECT_EQ(read_all(fd), p.data);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);  // still open, unchanged
  ::close(fd);
}

TEST_P(DecodeWorkers, OverwritesAFileThatHeldLongerContent) {
  const auto& p = good_payload();
  char dir_template[] = "/tmp/corv-payload-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/server";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  // The old content is twice as long as the new, so a file that is not cut to the new length shows
  // in the comparison below.
  std::string old(p.data.size() * 2, '\x5a');
  ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  auto payload = p.view();
  auto r = decode_payload(payload, fd, DecodeOptions{GetParam()});
  ASSERT_TRUE(r) << r.error().error.text;
  EXPECT_EQ(read_all(fd), p.data);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Decoding goes into the existing file, so its permissions must stay as they were.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

INSTANTIATE_TEST_SUITE_P(OneAndEight, DecodeWorkers, ::testing::Values(1u, 8u));

TEST(DecodeWorkerCount, IsBetweenOneAndEight) {
  size_t n = decode_worker_count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 8u);
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A machine with fewer CPUs or a control group with a CPU limit may lower the count, so 8 is
  // required only when neither applies.
  if (cpus >= 8 && !cgroup_cpu_limit()) {
    EXPECT_EQ(n, 8u);
  }
}

// A file is reserved up front only when asked; a memory file gets its pages as the frames
// are written. With its first frame damaged and one worker, nothing is written, so the
// file's blocks show what was reserved.
TEST(DecodeReservation, ReservesTheWholeFileOnlyWhenAsked) {
  SyntheticPayload p = good_payload();
  // A changed first byte breaks the frame's magic number, so the single worker fails at once.
  p.frames[p.frame_offset(0)] ^= 0x01;
  for (bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "reserved" : "not reserved");
    int fd = new_memfd();
    ASSERT_GE(fd, 0);
    auto payload = p.view();
    DecodeOptions options{1};
    options.reserve_space = reserve;
    auto r = decode_payload(payload, fd, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.text, kServerDamaged);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    // The file has its full length even after the failure, because the size is set before a frame
    // is decoded.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), p.decoded_size);
    if (reserve) {
      // st_blocks counts units of 512 bytes whatever the file system's block size. Without the
      // reservation the file is one hole and has none.
      EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, p.decoded_size);
    } else {
      EXPECT_EQ(st.st_blocks, 0);
    }
    ::close(fd);
  }
}

// One way to spoil a copy of the good payload. Table faults leave damaged_frames empty, as no
// frame is decoded then.
struct Damage {
  const char* name;
  bool table_fault;  // refused before any thread starts
  std::function<void(SyntheticPayload&)> apply;
  std::vector<size_t> damaged_frames;  // frames that cannot decode
};

// The table faults change a total. The frame faults must keep both totals, or the payload would be
// refused before a frame is looked at and the intended check would go untested.
std::vector<Damage> damages() {
  return {
      {"compressed sizes add up to more", true,
       [](SyntheticPayload& p) {
         // The frames stay as they are, so the entries now claim one byte more than there is.
         auto e = frame_entry(p.view(), 0);
         p.set_entry(0, e.compressed_size + 1, e.size);
       },
       {}},
      {"compressed sizes add up to less", true,
       [](SyntheticPayload& p) {
         auto e = frame_entry(p.view(), 59);
         p.set_entry(59, e.compressed_size - 1, e.size);
       },
       {}},
      {"sizes add up to more than the file", true,
       [](SyntheticPayload& p) {
         auto e = frame_entry(p.view(), 3);
         p.set_entry(3, e.compressed_size, e.size + 1);
       },
       {}},
      {"sizes add up to less than the file", true,
       [](SyntheticPayload& p) {
         auto e = frame_entry(p.view(), 3);
         p.set_entry(3, e.compressed_size, e.size - 1);
       },
       {}},
      {"file length differs from the table", true,
       [](SyntheticPayload& p) { p.decoded_size += 4096; },
       {}},
      {"checksum flag cleared on a frame that decodes", false,
       [](SyntheticPayload& p) { p.replace_frame(10, testing::recompress_piece(p, 10, false)); },
       {10}},
      {"wrong magic number", false,
       [](SyntheticPayload& p) { p.frames[p.frame_offset(5)] ^= 0x01; },
       {5}},
      {"frame of four bytes", false,
       [](SyntheticPayload& p) {
         // Frame 20 shrinks to 4 bytes and frame 21 takes over the rest. With compressed sizes
         // 1000 and 900 the entries become 4 and 1896, the same total, and frame 22 keeps its
         // place. Frame 21 now starts inside the old frame 20, so neither decodes.
         auto a = frame_entry(p.view(), 20), b = frame_entry(p.view(), 21);
         p.set_entry(20, 4, a.size);
         p.set_entry(21, b.compressed_size + a.compressed_size - 4, b.size);
       },
       {20, 21}},
      {"flipped byte inside a frame", false,
       [](SyntheticPayload& p) {
         auto e = frame_entry(p.view(), 30);
         p.frames[p.frame_offset(30) + e.compressed_size / 2] ^= 0x40;
       },
       {30}},
      {"content checksum differs", false,
       [](SyntheticPayload& p) {
         auto e = frame_entry(p.view(), 7);
         // The last four bytes of a frame are its checksum, so the content itself still decodes
         // and only the comparison at the end fails.
         p.frames[p.frame_offset(7) + e.compressed_size - 1] ^= 0x01;
       },
       {7}},
      {"content size differs from the table", false,
       [](SyntheticPayload& p) {
         auto a = frame_entry(p.view(), 40), b = frame_entry(p.view(), 41);
         // One byte of decoded size moves from frame 41 to frame 40. The total still matches, but
         // both frame headers now disagree with the table.
         p.set_entry(40, a.compressed_size, a.size + 1);
         p.set_entry(41, b.compressed_size, b.size - 1);
       },
       {40, 41}},
  };
}

TEST(DecodeDamagedPayload, EveryDamageIsRefused) {
  for (size_t workers : {1u, 8u}) {
    for (const auto& d : damages()) {
      SCOPED_TRACE(std::string(d.name) + ", workers " + std::to_string(workers));
      // Each run gets a new copy, as damage must not pile up or reach the shared payload.
      SyntheticPayload p = good_payload();
      d.apply(p);
      int fd = new_memfd();
      ASSERT_GE(fd, 0);
      std::atomic<size_t> started{0};
      // Taken after the damage is done, since a change may move the strings the view points into.
      auto payload = p.view();
      auto r = decode_payload(payload, fd, DecodeOptions{workers, &started});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().error.text, kServerDamaged);
      EXPECT_EQ(r.error().error.kind, IoErrorKind::InvalidData);
      // Damage is not a system error, so there is no errno to report.
      EXPECT_EQ(r.error().error.code, 0);
      EXPECT_FALSE(r.error().cannot_go_on);
      EXPECT_EQ(started.load(), d.table_fault ? 0u : workers - 1);

      if (workers > 1 && !d.table_fault) {
        // The other workers go on until the list is empty, and the call returns only after
        // them: every undamaged frame is in place.
        std::string got = read_all(fd);
        ASSERT_EQ(got.size(), p.decoded_size);
        for (size_t i = 0; i < 60; ++i) {
          bool bad = std::find(d.damaged_frames.begin(), d.damaged_frames.end(), i) !=
                     d.damaged_frames.end();
          if (bad) continue;
          // A decoded piece lies at the same offset in the file as in the original data, so it can
          // be compared alone, whatever order the workers took.
          size_t at = p.data_offset(i);
          EXPECT_EQ(got.compare(at, p.cuts[i], p.data, at, p.cuts[i]), 0) << "frame " << i;
        }
      }
      ::close(fd);
    }
  }
}

TEST(DecodeFailures, SystemErrorsKeepTheirErrno) {
  const auto& p = good_payload();
  auto payload = p.view();
  // A read-only descriptor of a device can be neither sized nor written. Which call fails first is
  // left open, so any errno will do.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = decode_payload(payload, fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().error.code, 0);
  EXPECT_NE(r.error().error.text.find("(os error "), std::string::npos);
  ::close(fd);
}

// On a full file system the space is refused up front instead of the mapping's page
// faults killing the process with SIGBUS, both for a file given to the decoder and for the
// copy on disk, whose temporary file is removed again.
TEST(DecodeFailures, FullFileSystemIsAnErrorNotACrash) {
  const auto& p = good_payload();
  char dir_template[] = "/tmp/corv-full-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The work is done in a child, so a death by SIGBUS shows as a missing answer instead of ending
  // the test program.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sends the answer and ends the child at once, so nothing after a call to say runs.
    auto say = [&](const std::string& s) {
      (void)::write(report[1], s.data(), s.size());
      ::_exit(0);
    };
    // The mounts are made private before the small tmpfs goes on, or it could also appear outside
    // the child. Where this is not permitted the answer is s and the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
      say("s");
    std::string path = dir + "/server";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) say("o");
    auto payload = p.view();
    std::string out;
    auto r = decode_payload(payload, fd, DecodeOptions{8});
    // The answer gets one letter for each check, in order: the decoder's error, the copy's error
    // and the empty folder.
    out += !r && r.error().error.code == ENOSPC ? 'y' : 'n';
    ::close(fd);
    ::unlink(path.c_str());
    // The first file is closed and removed by now, so running out of space here is due to the copy
    // itself.
    auto copy = unpack_server_copy(dir + "/" + server_copy_name(payload), payload);
    out += !copy && copy.error().code == ENOSPC ? 'y' : 'n';
    DIR* listing = ::opendir(dir.c_str());
    size_t entries = 0;
    while (listing && ::readdir(listing)) ++entries;
    out += entries == 2 ? 'y' : 'n';  // "." and ".." only
    say(out);
  }
  ::close(report[1]);
  char got[8] = {};
  // The parent has closed its write end, so this returns 0 when the child died without an answer.
  ssize_t n = ::read(report[0], got, sizeof got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(dir.c_str());
  if (n == 1 && got[0] == 's') GTEST_SKIP() << "no private mounts here";
  ASSERT_GT(n, 0) << "child died, status " << status;
  EXPECT_EQ(std::string(got, static_cast<size_t>(n)), "yyy");
}

TEST(EmbeddedServer, TheBuildsPayloadDecodesToItsDigest) {
  const auto& e = embedded_server();
  ASSERT_EQ(e.frame_count, 60u);
  // A SHA-256 digest has 32 bytes, written as 64 hex digits; the build id is the first 12 of them.
  ASSERT_EQ(e.digest.size(), 64u);
  EXPECT_EQ(server_build_id(), e.digest.substr(0, 12));
  EXPECT_EQ(server_digest(), e.digest);
  // These are the two totals the table faults spoil, here for the build's own payload: compressed
  // sizes against the frame bytes, sizes against the decoded length.
  uint64_t in = 0, out = 0;
  for (size_t i = 0; i < e.frame_count; ++i) {
    in += frame_entry(e, i).compressed_size;
    out += frame_entry(e, i).size;
  }
  EXPECT_EQ(in, e.frames.size());
  EXPECT_EQ(out, e.decoded_size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.table.data()) % 8, 0u);

  int fd = new_memfd();
  ASSERT_GE(fd, 0);
  auto r = decode_embedded_server(fd);
  ASSERT_TRUE(r) << r.error().text;
  // The digest has to cover the file from its start, and decoding may have left the offset
  // elsewhere.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  auto digest = sha256_of_fd(fd);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, e.digest);
  ::close(fd);
}

}  // namespace
}  // namespace corv
