// The light payload, on the wire only (block light is never stored):
//
//   offset  size  field
//   0       1     tag: 0 = uniform, 1 = runs
//   tag 0:
//   1       2     the light word of every block, u16 little-endian (payload exactly 3 bytes)
//   tag 1, per run:
//   +0      2     run length, u16 little-endian, at least 1
//   +2      2     the run's light word, u16 little-endian
//
// Runs follow the block index order 0..4095 and cover exactly 4096 blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/light/layer.h"

namespace orrvik_core::light::codec {

namespace light_decode_error {
/// No bytes at all.
struct Empty {
  std::string message() const;
};
/// A tag byte other than 0 and 1.
struct UnknownTag {
  std::uint8_t tag;  // the tag byte found
  std::string message() const;
};
/// A uniform payload of another length than 3, or fewer than 4 bytes left for a run.
struct Truncated {
  std::string message() const;
};
/// A run of length 0.
struct EmptyRun {
  std::string message() const;
};
/// Runs covering more or fewer blocks than a chunk has.
struct WrongLength {
  std::size_t covered;   // blocks covered when the check failed
  std::size_t expected;  // always kChunkBlocks
  std::string message() const;
};
}  // namespace light_decode_error

struct LightDecodeError : ErrorOf<light_decode_error::Empty, light_decode_error::UnknownTag,
                                  light_decode_error::Truncated, light_decode_error::EmptyRun,
                                  light_decode_error::WrongLength> {
  using ErrorOf::ErrorOf;
  using Empty = light_decode_error::Empty;
  using UnknownTag = light_decode_error::UnknownTag;
  using Truncated = light_decode_error::Truncated;
  using EmptyRun = light_decode_error::EmptyRun;
  using WrongLength = light_decode_error::WrongLength;
};

/// The payload of `layer`: 3 bytes when all its words are equal, else runs. Never fails.
std::vector<std::uint8_t> encode(const LightLayer& layer);

/// The layer a payload describes; a full result whose words are all equal comes back uniform.
/// Errors, checked in this order: `Empty`; for tag 0 a length other than 3 `Truncated`; for
/// tag 1 per run `Truncated`, `EmptyRun`, `WrongLength` (sum past 4096), then `WrongLength`
/// when the runs end short of 4096; any other tag `UnknownTag`.
[[nodiscard]] std::expected<LightLayer, LightDecodeError> decode(std::span<const std::uint8_t> bytes);

}  // namespace orrvik_core::light::codec
