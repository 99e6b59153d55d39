#include "core/base/frame.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>

namespace orrvik_core::persist {

std::string over_bound_text(std::size_t bound) {
  return "decompressed content exceeds the bound of " + std::to_string(bound) + " bytes";
}

namespace {

struct FreeCctx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDctx {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

/// zstd's smallest and largest window logs (its ZSTD_WINDOWLOG_ABSOLUTEMIN and
/// ZSTD_WINDOWLOG_MAX_64, which zstd.h publishes only to static linkers).
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 31;

/// The first output buffer of a streamed decompression; it doubles up to the bound.
constexpr std::size_t kFirstStreamChunk = 64 * 1024;

/// Compression contexts a thread keeps, one per band of payload sizes: band b holds the
/// payloads of at most 2^(10 + b) bytes that the band below does not take, the last band
/// the rest. zstd sizes a context's tables by the payload, and after 128 calls that need
/// less than a third of them it frees them and allocates anew: one context for summaries
/// of 2 bytes to 8 KiB and chunk blobs of 9 bytes to 10 KiB would do so over and over.
/// Within a band the tables a payload needs differ by less than that third.
constexpr std::size_t kCompressionBands = 12;

/// This thread's compression and decompression contexts, made on first use and kept for
/// the thread's life: making a context costs more than compressing or decompressing a
/// chunk blob. Every call resets what it uses, so reuse changes no output byte.
struct FrameContexts {
  std::array<std::unique_ptr<ZSTD_CCtx, FreeCctx>, kCompressionBands> cctx;
  std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx;
};
thread_local FrameContexts frame_contexts;

/// This thread's compression context for a payload of `size` bytes.
ZSTD_CCtx* thread_cctx(std::size_t size) {
  const std::size_t band =
      std::min<std::size_t>(std::bit_width(size > 0 ? (size - 1) >> 10 : 0), kCompressionBands - 1);
  auto& cctx = frame_contexts.cctx[band];
  if (!cctx) cctx.reset(ZSTD_createCCtx());
  return cctx.get();
}

/// This thread's decompression context with its parameters and dictionary cleared, as new.
ZSTD_DCtx* thread_dctx() {
  if (!frame_contexts.dctx) {
    frame_contexts.dctx.reset(ZSTD_createDCtx());
  } else if (ZSTD_isError(
                 ZSTD_DCtx_reset(frame_contexts.dctx.get(), ZSTD_reset_session_and_parameters))) {
    frame_contexts.dctx.reset(ZSTD_createDCtx());
  }
  return frame_contexts.dctx.get();
}

TextError zstd_error(std::size_t code) {
  return TextError(ZSTD_getErrorName(code));
}

TextError over_bound(std::size_t bound) {
  return TextError(over_bound_text(bound));
}

/// The smallest window log that covers `bound`: a frame of at most `bound` bytes never
/// needs a larger window, so a frame that asks for one is refused, not allocated for.
int window_log_for(std::size_t bound) {
  int log = kMinWindowLog;
  while (log < kMaxWindowLog && (std::size_t{1} << log) < bound) ++log;
  return log;
}

}  // namespace

[[nodiscard]] std::expected<std::span<const std::uint8_t>, TextError> compress_frame_into(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> dictionary,
    std::vector<std::uint8_t>& buffer) {
  // Both calls take only the level and the dictionary given here, never parameters left
  // on the context by an earlier call.
  ZSTD_CCtx* cctx = thread_cctx(payload.size());
  if (cctx == nullptr) {
    return std::unexpected(TextError("could not create a zstd compression context"));
  }
  // The whole bound is offered whatever the buffer held, so the frame is the one a fresh
  // buffer gets.
  const std::size_t bound = ZSTD_compressBound(payload.size());
  if (buffer.size() < bound) buffer.resize(bound);
  const std::size_t n =
      dictionary.empty()
          ? ZSTD_compressCCtx(cctx, buffer.data(), bound, payload.data(), payload.size(),
                              kZstdLevel)
          : ZSTD_compress_usingDict(cctx, buffer.data(), bound, payload.data(), payload.size(),
                                    dictionary.data(), dictionary.size(), kZstdLevel);
  if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
  return std::span<const std::uint8_t>(buffer.data(), n);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, TextError> compress_frame(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> dictionary) {
  std::vector<std::uint8_t> out;
  const auto frame = compress_frame_into(payload, dictionary, out);
  if (!frame) return std::unexpected(frame.error());
  out.resize(frame->size());
  return out;
}

[[nodiscard]] std::expected<std::span<const std::uint8_t>, TextError> decompress_bounded_into(
    std::span<const std::uint8_t> frames, std::size_t bound,
    std::span<const std::uint8_t> dictionary, std::vector<std::uint8_t>& out) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) {
    return std::unexpected(TextError("could not create a zstd decompression context"));
  }
  std::size_t rc = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_for(bound));
  if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  if (!dictionary.empty()) {
    rc = ZSTD_DCtx_loadDictionary(dctx, dictionary.data(), dictionary.size());
    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
  }

  // A frame that states its size: refuse it unread when too large; decode a lone frame
  // straight into the front of the buffer.
  const unsigned long long declared = ZSTD_getFrameContentSize(frames.data(), frames.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > bound) return std::unexpected(over_bound(bound));
    if (ZSTD_findFrameCompressedSize(frames.data(), frames.size()) == frames.size()) {
      const auto size = static_cast<std::size_t>(declared);
      if (out.size() < size) out.resize(size);
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), size, frames.data(), frames.size());
      if (ZSTD_isError(n)) return std::unexpected(zstd_error(n));
      if (n != size) return std::unexpected(TextError("the zstd frame's content is short"));
      return std::span<const std::uint8_t>(out.data(), size);
    }
  }

  // Otherwise stream, growing the output up to one byte past the bound: reaching that
  // byte proves the content too large without holding more of it.
  // A buffer already larger is used only up to that byte too.
  const std::size_t most = bound + 1;
  std::size_t produced = 0;
  ZSTD_inBuffer in{frames.data(), frames.size(), 0};
  for (;;) {
    if (produced == std::min(out.size(), most)) {
      if (produced > bound) return std::unexpected(over_bound(bound));
      out.resize(std::min(most, std::max(out.size() * 2, kFirstStreamChunk)));
    }
    ZSTD_outBuffer ob{out.data(), std::min(out.size(), most), produced};
    const std::size_t hint = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(hint)) return std::unexpected(zstd_error(hint));
    produced = ob.pos;
    if (produced > bound) return std::unexpected(over_bound(bound));
    if (in.pos == in.size) {
      if (hint == 0) break;  // the last frame is complete and every byte was read
      if (ob.pos < ob.size) return std::unexpected(TextError(std::string(kTruncatedFrameText)));
    }
  }
  return std::span<const std::uint8_t>(out.data(), produced);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, TextError> decompress_bounded(
    std::span<const std::uint8_t> frames, std::size_t bound,
    std::span<const std::uint8_t> dictionary) {
  std::vector<std::uint8_t> out;
  const auto got = decompress_bounded_into(frames, bound, dictionary, out);
  if (!got) return std::unexpected(got.error());
  out.resize(got->size());
  return out;
}

}  // namespace orrvik_core::persist
