#pragma once
// Payloads in the embedded layout, built inside a test from bytes the test chooses.
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/payload.hpp"
#include "server/payload_writer.hpp"

namespace corv::testing {

// Owns its bytes; `view()` is a ServerPayload over them. Frames and table may be edited.
struct SyntheticPayload {
  std::string data;  // the "executable"
  std::vector<uint64_t> cuts;
  std::string frames;
  std::string table;
  std::string digest;
  uint64_t decoded_size = 0;
  size_t frame_count = 0;

  ServerPayload view() const {
    return ServerPayload{
        {reinterpret_cast<const unsigned char*>(frames.data()), frames.size()},
        {reinterpret_cast<const unsigned char*>(table.data()), table.size()},
        frame_count,
        decoded_size,
        digest,
    };
  }

  // Offset of frame i in `frames`.
  size_t frame_offset(size_t i) const {
    size_t at = 0;
    for (size_t k = 0; k < i; ++k) at += frame_entry(view(), k).compressed_size;
    return at;
  }
  size_t data_offset(size_t i) const {
    size_t at = 0;
    for (size_t k = 0; k < i; ++k) at += cuts[k];
    return at;
  }

  void set_entry(size_t i, uint64_t compressed_size, uint64_t size) {
    std::string e;
    append_table_entry(e, compressed_size, size);
    table.replace(i * kFrameTableEntrySize, kFrameTableEntrySize, e);
  }

  // Replaces frame i by other bytes, keeping the table consistent with the new length.
  void replace_frame(size_t i, const std::string& frame) {
    auto e = frame_entry(view(), i);
    frames.replace(frame_offset(i), e.compressed_size, frame);
    set_entry(i, frame.size(), e.size);
  }
};

// Mixed content: text-like runs that compress well and random runs that do not, so that
// some frames grow when compressed.
inline std::string synthetic_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    size_t run = 512 + rng() % 8192;
    if (rng() % 3 == 0)
      for (size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(rng()));
    else
      for (size_t i = 0; i < run; ++i) out.push_back("corvane server payload "[i % 23]);
  }
  out.resize(size);
  return out;
}

// 60 frames of uneven sizes; frame 58 is random bytes and grows when compressed.
inline SyntheticPayload make_synthetic_payload(size_t size = 600000, uint32_t seed = 7) {
  SyntheticPayload p;
  p.data = synthetic_bytes(size, seed);
  std::mt19937 rng(seed);
  std::vector<uint64_t> weights(60);
  uint64_t total = 0;
  for (auto& w : weights) total += (w = 1 + rng() % 100);
  uint64_t used = 0;
  for (size_t i = 0; i < 60; ++i) {
    uint64_t c = i + 1 == 60 ? size - used : size * weights[i] / total;
    p.cuts.push_back(c);
    used += c;
  }
  size_t at58 = p.data_offset(58);
  std::mt19937 noise(seed + 1);
  for (size_t i = 0; i < p.cuts[58]; ++i) p.data[at58 + i] = static_cast<char>(noise());

  auto built = build_payload(p.data, p.cuts, PayloadWriteOptions{.level = 3, .threads = 4});
  if (!built) throw std::runtime_error(built.error());
  p.frames = std::move(built->frames);
  p.table = std::move(built->table);
  p.digest = std::move(built->digest);
  p.decoded_size = built->decoded_size;
  p.frame_count = built->frame_count;
  return p;
}

// Frame `i` of p compressed again with the given checksum flag.
inline std::string recompress_piece(const SyntheticPayload& p, size_t i, bool checksum) {
  std::string_view piece(p.data.data() + p.data_offset(i), p.cuts[i]);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(piece.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), piece.data(), piece.size());
  ZSTD_freeCCtx(c);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace corv::testing
