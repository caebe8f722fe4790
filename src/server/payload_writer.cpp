/*
 * Turns a block of bytes into independently decodable zstd frames, a table of their sizes and a
 * digest of the input. A caller first picks piece lengths with even_cuts or server_frame_cuts,
 * then hands them to build_payload together with the bytes. Several threads share the pieces
 * there, and each frame is decoded again and compared before it is accepted. Results are joined in
 * piece order once the threads have finished, so frames and table entries line up by index.
 */
#include "server/payload_writer.hpp"

#include <zstd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/sha256.hpp"

namespace corv {

namespace {

constexpr uint32_t kZstdMagic = 0xFD2FB528u;

uint32_t read_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One frame, or the reason it could not be made.
Expected<std::string, std::string> compress_frame(std::string_view piece, int level,
                                                 int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return unexpected(std::string("no memory for a compression context"));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  if (window_log) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  // This bound covers the worst case, so the one-shot call below cannot fail for lack of room.
  std::string out(ZSTD_compressBound(piece.size()), '\0');
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), piece.data(), piece.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

// The frame form the program's decoder relies on, plus a round trip.
std::string check_frame(std::string_view frame, std::string_view piece) {
  auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  // The size test comes first: it makes the four magic bytes, and p[4] on the next line, readable.
  if (frame.size() <= 4 || read_le32(p) != kZstdMagic) return "bad magic number";
  if (!(p[4] & 4)) return "no content checksum";
  // An unknown size or an unreadable header comes back as a huge sentinel value, so this one
  // comparison rejects those too.
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != piece.size())
    return "content size missing or wrong";
  if (ZSTD_getDictID_fromFrame(frame.data(), frame.size()) != 0) return "has a dictionary id";
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return "not exactly one frame";
  std::string back(piece.size(), '\0');
  size_t n = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != piece.size() || back != piece) return "round trip differs";
  return {};
}

}  // namespace

std::vector<uint64_t> even_cuts(uint64_t total, size_t count) {
  std::vector<uint64_t> cuts;
  uint64_t start = 0;
  for (size_t i = 1; i <= count; ++i) {
    // Boundary i is total * i / count, split into quotient and remainder so that total * i cannot
    // overflow. For 10 bytes in 4 pieces the boundaries are 2, 5, 7 and 10, giving lengths 2, 3,
    // 2, 3; the last boundary is exactly total.
    uint64_t end = total / count * i + total % count * i / count;
    cuts.push_back(end - start);
    start = end;
  }
  return cuts;
}

std::vector<uint64_t> server_frame_cuts(uint64_t total, size_t count) {
  constexpr uint64_t kPage = 4096;
  if (count < 2) return even_cuts(total, count);
  // Weights fall linearly from 6 to 1 (scaled by count - 1 to stay whole numbers). Each
  // boundary is its exact place rounded down to a page, so no piece is more than a page off.
  auto weight = [count](size_t i) -> uint64_t { return (count - 1) + 5 * (count - 1 - i); };
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < count; ++i) sum += weight(i);
  std::vector<uint64_t> cuts;
  unsigned __int128 below = 0;
  uint64_t start = 0;
  // With 4 pieces the weights are 18, 13, 8 and 3, sum 42. For 1048576 bytes the first boundary is
  // 449389, rounded down to 446464, which is 109 pages. The last piece takes whatever remains.
  for (size_t i = 0; i + 1 < count; ++i) {
    below += weight(i);
    auto end = static_cast<uint64_t>(total * below / sum) / kPage * kPage;
    // Two boundaries fell on the same page, which would leave an empty piece, so the whole layout
    // is dropped for even pieces.
    if (end <= start) return even_cuts(total, count);
    cuts.push_back(end - start);
    start = end;
  }
  if (start >= total) return even_cuts(total, count);
  cuts.push_back(total - start);
  return cuts;
}

void append_table_entry(std::string& table, uint64_t compressed_size, uint64_t size) {
  for (uint64_t v : {compressed_size, size})
    for (int b = 0; b < 8; ++b) table.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
}

Expected<BuiltPayload, std::string> build_payload(std::string_view data,
                                                  const std::vector<uint64_t>& cuts,
                                                  const PayloadWriteOptions& options) {
  uint64_t sum = 0;
  for (uint64_t c : cuts) sum += c;
  if (sum != data.size())
    return unexpected("the pieces add up to " + std::to_string(sum) + " bytes, not " +
                      std::to_string(data.size()));

  std::vector<std::string_view> pieces;
  uint64_t at = 0;
  for (uint64_t c : cuts) {
    pieces.push_back(data.substr(at, c));
    at += c;
  }
  // One slot per piece: each index goes to a single thread, so these need no lock, and the joins
  // below make them visible here.
  std::vector<std::string> frames(pieces.size());
  std::vector<std::string> errors(pieces.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      auto f = compress_frame(pieces[i], options.level, options.window_log);
      if (!f) {
        errors[i] = f.error();
        continue;
      }
      errors[i] = check_frame(*f, pieces[i]);
      frames[i] = std::move(*f);
    }
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works as well; with 1 or less it does
  // everything alone.
  for (int t = 1; t < options.threads; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();

  BuiltPayload out;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The lowest failing index is reported, whichever thread hit an error first.
    if (!errors[i].empty()) return unexpected("frame " + std::to_string(i) + ": " + errors[i]);
    out.frames += frames[i];
    append_table_entry(out.table, frames[i].size(), pieces[i].size());
  }
  out.digest = hex_digest(data);
  out.decoded_size = data.size();
  out.frame_count = frames.size();
  return out;
}

}  // namespace corv
