// Level-of-detail summaries: coarse cubes of material samples that stand in for chunks far
// from a viewer. Level 1 has one sample per block (16³); each further level halves every
// axis, down to level 5 with one sample for the whole chunk. `Rings` picks the level for a
// chunk at a distance, with hysteresis so that a viewer at a ring border does not make the
// level flicker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/world/chunk.h"
#include "core/fluid/layer.h"
#include "core/fluid/registry.h"
#include "core/world/material.h"

namespace orrvik_core::lod {

/// The finest and the coarsest summary level.
inline constexpr std::uint8_t kMinLevel = 1;
inline constexpr std::uint8_t kMaxLevel = 5;
/// The largest summary payload: fits one message whatever the samples.
inline constexpr std::size_t kMaxPayloadBytes = 8450;
/// The payload format this build writes and reads.
inline constexpr std::uint8_t kFormatVersion = 1;

/// Samples along each axis at `level` (1..5): 16 >> (level − 1).
constexpr std::size_t side_of(std::uint8_t level) {
  return std::size_t{16} >> (level - 1);
}
/// Samples at `level` (1..5): side³.
constexpr std::size_t cells_of(std::uint8_t level) {
  const std::size_t n = side_of(level);
  return n * n * n;
}

/// Levels 1 to 5 of a chunk's summary side by side in one array (level 1 first): the
/// samples `chain_wet` works out, without a vector per level, for a caller that encodes
/// them at once.
struct ChainSamples {
  /// Samples of all five levels: 16³ + 8³ + 4³ + 2³ + 1.
  static constexpr std::size_t kCells = 4681;
  std::array<MaterialId, kCells> samples{};
  /// The samples of `level` (1..5; another is an internal error), in `Summary` order.
  std::span<const MaterialId> level(std::uint8_t level) const;
  std::span<MaterialId> level(std::uint8_t level);
};

namespace summary_error {
/// A level outside 1..5 (0 also for a payload too short to hold one).
struct LevelOutOfRange {
  std::uint8_t level = 0;  // the level found
  std::string message() const;
};
/// A payload written in a format this build cannot read.
struct UnreadableVersion {
  std::uint8_t version = 0;  // the format byte found
  std::string message() const;
};
/// A sample list, payload or decompressed frame of the wrong size.
struct WrongCellCount {
  std::uint8_t level = 0;    // the level (0 for an oversized payload)
  std::size_t expected = 0;  // what the level (or the payload limit) calls for
  std::size_t found = 0;     // what was there
  std::string message() const;
};
}  // namespace summary_error

struct SummaryError : ErrorOf<summary_error::LevelOutOfRange, summary_error::UnreadableVersion,
                              summary_error::WrongCellCount> {
  using ErrorOf::ErrorOf;
};

/// One level of a chunk's summary: n³ runtime material ids (n = 16 >> (level − 1)), sample
/// (x, y, z) at x + n·y + n²·z; 0 where the cube counts as empty.
class Summary {
 public:
  /// A summary from its parts. Errors: `LevelOutOfRange` for a level outside 1..5,
  /// `WrongCellCount` when the sample count is not n³.
  [[nodiscard]] static std::expected<Summary, SummaryError> from_parts(
      std::uint8_t level, std::vector<MaterialId> samples);

  /// The level-1 summary of a chunk with its fluid: one sample per block. A whole block gives
  /// its material; a partial or mixed block a third full or more (9 of 27 cells) the
  /// commonest of its materials (the smallest id on a tie), else air; a block that is air by
  /// then and holds 14 or more cells of a registered fluid gives that fluid's material.
  /// Never fails.
  static Summary of_wet(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                        const fluid::Fluids& fluids);
  /// Levels 1 to 5 of a chunk, in order (always five); fluid counts only at level 1, the
  /// coarser levels see it through its samples. Never fails.
  static std::vector<Summary> chain_wet(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                                        const fluid::Fluids& fluids);
  /// The samples of `chain_wet`'s five levels into `out`. Never fails.
  static void chain_wet_into(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                             const fluid::Fluids& fluids, ChainSamples& out);
  /// The one sample every block of the chunk gives, when they all give the same (as
  /// `of_wet` takes them): every level of `chain_wet` is then that sample alone, so the
  /// chain of a chunk of one material (sky, deep stone, open sea) needs no sampling. None
  /// when two blocks differ. Looks at the palette and, for air, the fluid words only.
  static std::optional<MaterialId> uniform_wet(const Chunk& chunk,
                                               const fluid::layer::FluidLayer& fluid,
                                               const fluid::Fluids& fluids);
  /// The summary at `level` (1..5) whose every sample is `sample`.
  static Summary uniform(std::uint8_t level, MaterialId sample);

  /// The next coarser level, or nothing for level 5: each sample stands for a cube of 8 of
  /// this level's, the commonest non-air one (smallest id on a tie) when 4 or more are
  /// non-air, else air.
  std::optional<Summary> coarser() const;

  std::uint8_t level() const { return level_; }
  std::span<const MaterialId> samples() const { return samples_; }

  bool operator==(const Summary&) const = default;

 private:
  Summary(std::uint8_t level, std::vector<MaterialId> samples)
      : level_(level), samples_(std::move(samples)) {}

  std::uint8_t level_;               // 1..5
  std::vector<MaterialId> samples_;  // cells_of(level_) entries
};

namespace codec {

/// The summary payload:
///
///   +---------+-------+--------------------------------------------------+
///   | version | level | zstd frame (level 3) of the samples, u16 LE each  |
///   |  1 byte | 1..5  | in index order: 2·n³ bytes before compression     |
///   +---------+-------+--------------------------------------------------+
///
/// at most kMaxPayloadBytes in all. Never fails.
std::vector<std::uint8_t> encode(const Summary& summary);
/// The payload of the level `level` summary whose samples are `samples`, as `encode` writes
/// it: a level outside 1..5 or a sample count other than n³ is an internal error. Never
/// allocates but for the payload.
std::vector<std::uint8_t> encode_samples(std::uint8_t level, std::span<const MaterialId> samples);

/// The summary of a payload. Errors, checked in this order: `WrongCellCount` (level 0,
/// expected 8450) for 8451 bytes or more; `LevelOutOfRange` (level 0) for fewer than 2;
/// `UnreadableVersion` for a version other than 1; `LevelOutOfRange` for a level outside
/// 1..5; `WrongCellCount` (expected 2·n³) when the frame does not decompress within 2·n³
/// bytes (found: the compressed size) or gives another length (found: that length).
/// Decompresses into a buffer of exactly 2·n³ bytes.
[[nodiscard]] std::expected<Summary, SummaryError> decode(std::span<const std::uint8_t> bytes);

}  // namespace codec

/// The level chosen for a chunk: a summary level 1..5, or nothing when the chunk is close
/// enough to be sent whole.
using Level = std::optional<std::uint8_t>;

/// The distance rings of a chunk streamer.
struct Rings {
  std::uint32_t width = 1;       // ring width in chunks (0 is taken as 1)
  std::uint32_t hysteresis = 0;  // margin in chunks before a chunk changes level

  /// The level for distance `d`: nothing when d ≤ width, else min(5, bit length of d / width).
  Level level(std::uint32_t d) const;
  /// The level for distance `d` given the level chosen last (`previous`, absent when there
  /// was no choice yet): the level changes only when it also holds `hysteresis` chunks
  /// nearer and farther.
  Level stable_level(std::optional<Level> previous, std::uint32_t d) const;
};

}  // namespace orrvik_core::lod
