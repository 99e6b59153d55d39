// The fluid payload: a chunk's fluid layer as it is stored and sent.
//
//   dry:  +-----+
//         | 00  |                       exactly one byte
//         +-----+
//   wet:  +-----+---------+---------+---------+---------+---
//         | 01  | len u16 | word u16| len u16 | word u16| ...   runs in block index order,
//         +-----+---------+---------+---------+---------+---    lengths >= 1, summing to 4096
//   (u16 little-endian; a dry block inside a wet layer is a run of word 0)
//
// Fluid ids are carried as the words hold them; translating runtime ids to stored ids
// happens around this codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/fluid/layer.h"

namespace orrvik_core::fluid::codec {

/// Payload tags.
inline constexpr std::uint8_t kTagDry = 0;
inline constexpr std::uint8_t kTagRuns = 1;
/// The longest payload `encode` writes: the tag and one run per block.
inline constexpr std::size_t kMaxPayloadBytes = 1 + 4 * kChunkBlocks;

namespace fluid_decode_error {
/// No bytes at all.
struct Empty {
  std::string message() const { return "a fluid payload needs at least a tag byte"; }
};
/// A first byte other than 0 and 1.
struct UnknownTag {
  std::uint8_t tag = 0;  // the tag byte found
  std::string message() const;
};
/// One to three bytes left where a 4-byte run was due.
struct Truncated {
  std::string message() const { return "a fluid payload ended in the middle of a run"; }
};
/// A run of length 0.
struct EmptyRun {
  std::string message() const { return "a fluid run covers no blocks"; }
};
/// Runs (or a dry tag with trailing bytes) that do not cover exactly one chunk.
struct WrongLength {
  std::size_t covered = 0;              // blocks covered (so far, when it overshot)
  std::size_t expected = kChunkBlocks;  // always 4096
  std::string message() const;
};
/// A run word that no block can hold (see `is_valid`).
struct NotAState {
  std::uint16_t value = 0;  // the refused word
  std::string message() const;
};
}  // namespace fluid_decode_error

struct FluidDecodeError : ErrorOf<fluid_decode_error::Empty, fluid_decode_error::UnknownTag,
                                  fluid_decode_error::Truncated, fluid_decode_error::EmptyRun,
                                  fluid_decode_error::WrongLength, fluid_decode_error::NotAState> {
  using ErrorOf::ErrorOf;
};

/// The payload of `layer`: 1 byte when dry, else 1 + 4 bytes per run (at most 16,385).
/// Never fails.
std::vector<std::uint8_t> encode(const layer::FluidLayer& layer);

/// The layer of a payload. Errors, checked in this order: `fluid_decode_error::Empty`; for tag 0
/// with bytes after it `fluid_decode_error::WrongLength` (covered 4096 + those bytes); for tag 1,
/// per run `fluid_decode_error::Truncated`, `fluid_decode_error::EmptyRun`,
/// `fluid_decode_error::NotAState`, `fluid_decode_error::WrongLength` (when the runs pass 4096),
/// and at the end `fluid_decode_error::WrongLength` when they fall short;
/// `fluid_decode_error::UnknownTag` for any other tag. Runs of only dry words decode to a dry
/// layer.
[[nodiscard]] std::expected<layer::FluidLayer, FluidDecodeError> decode(
    std::span<const std::uint8_t> bytes);

}  // namespace orrvik_core::fluid::codec
