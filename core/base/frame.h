// One zstd frame per stored blob: compression at a fixed level and decompression that
// never produces, or allocates for, more than a caller's bound. zstd.h stays in frame.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::persist {

/// The compression level of every blob the world database writes.
inline constexpr int kZstdLevel = 3;

/// Compresses `payload` into one zstd frame at `kZstdLevel`, with `dictionary` loaded
/// when it is not empty. Errors: the compressor's error name as a `TextError`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TextError> compress_frame(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> dictionary = {});

/// As `compress_frame`, into `buffer`, whose bytes are reused: it grows to zstd's bound
/// for the payload when it must and never shrinks, so a caller compressing payload after
/// payload does not allocate for each. Answers the frame, the front of `buffer`; the same
/// bytes `compress_frame` gives. Errors: as `compress_frame`.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, TextError> compress_frame_into(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t> dictionary,
    std::vector<std::uint8_t>& buffer);

/// The error texts of `decompress_bounded` that callers tell apart: content past the
/// bound, and input that ends inside a frame.
std::string over_bound_text(std::size_t bound);
inline constexpr std::string_view kTruncatedFrameText = "the zstd frame is truncated";

/// Decompresses `frames` (one zstd frame, or several in a row) with `dictionary` loaded
/// when it is not empty, producing at most `bound` bytes. A frame that declares a larger
/// content is refused before anything is allocated for it; content that turns out
/// larger while decoding is refused when it passes the bound, and the decoder's window
/// is limited to what the bound needs. Errors: a `TextError` with zstd's error name, or
/// "decompressed content exceeds the bound of {bound} bytes".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TextError> decompress_bounded(
    std::span<const std::uint8_t> frames, std::size_t bound,
    std::span<const std::uint8_t> dictionary = {});

/// As `decompress_bounded`, into `buffer`, whose bytes are reused: it grows when it must
/// (up to one byte past the bound, as `decompress_bounded` holds at most) and never
/// shrinks, so a caller decoding blob after blob neither allocates nor clears for each.
/// Answers the decompressed bytes, the front of `buffer`. Errors: as `decompress_bounded`.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, TextError> decompress_bounded_into(
    std::span<const std::uint8_t> frames, std::size_t bound,
    std::span<const std::uint8_t> dictionary, std::vector<std::uint8_t>& buffer);

}  // namespace orrvik_core::persist
