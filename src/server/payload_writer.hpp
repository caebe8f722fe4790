#pragma once
// Cuts an executable into independent zstd frames, the way the embedded server is built.
// Used by the build's host tool, by tests that need payloads of their own and by the
// decoding benchmark; the program itself never compresses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace corv {

struct BuiltPayload {
  std::string frames;  // the frames back to back
  std::string table;   // per frame: compressed size, decoded size (u64 little-endian each)
  std::string digest;  // SHA-256 of the input, 64 lowercase hex characters
  uint64_t decoded_size = 0;
  size_t frame_count = 0;
};

// The build's match window: 256 KiB. Eight workers decoding at once each reach back at most
// this far, so what they read back stays in their own processor's cache instead of competing
// for the shared one; it costs about 5 % in size against the level's own window.
inline constexpr int kServerWindowLog = 18;

struct PayloadWriteOptions {
  int level = 9;
  int threads = 8;  // frames compress independently; the output does not depend on this
  int window_log = kServerWindowLog;  // 0: the level's own
};

// Piece lengths that cut `total` bytes into `count` nearly equal pieces.
std::vector<uint64_t> even_cuts(uint64_t total, size_t count);

// How the build cuts the server: pieces that shrink along the table, the first about six
// times the last, each but the last a multiple of 4096 bytes. Workers take frames in table
// order, so the longest jobs start first and the short ones at the end even out when the
// workers finish; whole pages keep two workers from faulting on one page. Inputs too small
// for that get even_cuts.
std::vector<uint64_t> server_frame_cuts(uint64_t total, size_t count);

// Compresses each piece as one frame with the content checksum and content size set and no
// dictionary id, then checks every frame's form and round trip. An error names the frame.
Expected<BuiltPayload, std::string> build_payload(std::string_view data,
                                                  const std::vector<uint64_t>& cuts,
                                                  const PayloadWriteOptions& options = {});

// Appends one table entry.
void append_table_entry(std::string& table, uint64_t compressed_size, uint64_t size);

}  // namespace corv
