// Scatter: structures stamped over a fixed world grid of squares, each square deciding from
// its own seeded stream, so neighbouring chunks assemble one structure from their slices
// in any generation order. Extents and positions are 64-bit, so a far-reaching schematic
// near the edge of the world cannot wrap into the chunk.
#include <algorithm>
#include <limits>

#include "core/detgen/buffer.h"
#include "core/base/rng.h"

namespace orrvik_core::detgen::buffer {
namespace {

/// Floor division by a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a negative inexact quotient needs one subtracted: -5 /
  // 16 gives 0 and becomes -1, while -32 / 16 is exact and stays -2.
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

// Works out the squares and rows that could matter to this chunk, for both the estimate and the
// stamping. The cell size must not be 0, which both callers test first because it is a divisor
// here.
std::expected<ChunkBuffer::ScatterExtent, BufferError> ChunkBuffer::scatter_extent(
    const ScatterSpec& spec) const {
  ScatterExtent e;
  // The extent uses the furthest reach of every schematic, because which one a square draws is not
  // known yet. Starting at 0 keeps the reaches from going negative and d_lo from going above the
  // root.
  std::int64_t reach_x = 0, reach_z = 0, d_lo = 0;
  for (const Schematic* s : spec.schematics) {
    reach_x = std::max<std::int64_t>(reach_x, s->reach_x);
    reach_z = std::max<std::int64_t>(reach_z, s->reach_z);
    d_lo = std::min<std::int64_t>(d_lo, s->min_dy);
    e.d_hi = std::max<std::int64_t>(e.d_hi, s->max_dy);
  }
  const std::int64_t cx = pos_.x, cy = pos_.y, cz = pos_.z;
  const std::int64_t cell = spec.cell;
  // With chunk 0, a reach of 3 and a cell of 10, the squares run from floor(-3 / 10) = -1 to 18 /
  // 10 = 1.
  e.sx_lo = floor_div(16 * cx - reach_x, cell);
  e.sx_hi = floor_div(16 * cx + 15 + reach_x, cell);
  e.sz_lo = floor_div(16 * cz - reach_z, cell);
  e.sz_hi = floor_div(16 * cz + 15 + reach_z, cell);
  const auto span_x = static_cast<std::uint64_t>(e.sx_hi - e.sx_lo + 1);
  const auto span_z = static_cast<std::uint64_t>(e.sz_hi - e.sz_lo + 1);
  // Each span is tested alone before the product, so the product compared here cannot wrap. The
  // error path then saturates its own product for the message.
  if (span_x > kMaxScatterSquares || span_z > kMaxScatterSquares ||
      span_x * span_z > kMaxScatterSquares) {
    const std::uint64_t squares = span_x > std::numeric_limits<std::uint64_t>::max() / span_z
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : span_x * span_z;
    return std::unexpected(BufferError(buffer_error::ScatterSquares{squares, spec.cell}));
  }
  e.squares = span_x * span_z;
  // Surfaces that matter: a root at r = s + 1 - sink reaches rows 16cy..16cy+15.
  e.y_lo = 16 * cy - e.d_hi - 1 + spec.sink;
  // The lowest useful surface lets the highest block touch the chunk's bottom row, and the highest
  // lets the lowest block touch its top row. With d_hi 5 and d_lo 0 that is 21 candidate rows, and
  // m adds 6 rows above them for the covering test, 27 in all.
  e.n = 16 + e.d_hi - d_lo;
  e.m = e.n + e.d_hi + 1;
  if (static_cast<std::uint64_t>(e.m) > kMaxScatterColumn)
    return std::unexpected(BufferError(buffer_error::ScatterColumn{static_cast<std::uint64_t>(e.m)}));
  return e;
}

// Gives an upper estimate, since scatter skips squares by chance and reach before sampling their
// column. A refused extent yields zeros here, whereas scatter returns the error.
ScatterSamples ChunkBuffer::scatter_samples(const ScatterSpec& spec) const {
  if (spec.schematics.empty() || spec.cell == 0 || spec.depth == nullptr) return {};
  const auto e = scatter_extent(spec);
  if (!e) return {};
  // A surface is tried only when no other lies within d_hi + 1 rows above it, and two
  // surfaces are two rows apart at the least.
  const auto n = static_cast<std::uint64_t>(e->n);
  // With n 21 and d_hi 5 the two limits are 11 and 21 / 7 + 1 = 4, so at most 4 surfaces per
  // column read the stand program.
  const std::uint64_t tried = std::min((n + 1) / 2, n / static_cast<std::uint64_t>(e->d_hi + 2) + 1);
  return {e->squares * static_cast<std::uint64_t>(e->m),
          spec.stand != nullptr ? e->squares * tried : 0};
}

// Returns how many roots put at least one cell into this chunk, so a structure crossing a border
// is counted by each chunk it lands in.
std::expected<std::size_t, BufferError> ChunkBuffer::scatter(std::uint64_t seed,
                                                             const ScatterSpec& spec) {
  if (spec.schematics.empty() || spec.cell == 0 || spec.depth == nullptr) return 0;
  const ScatterExtent extent = ORRVIK_TRY(scatter_extent(spec));
  const std::int64_t sx_lo = extent.sx_lo, sx_hi = extent.sx_hi;
  const std::int64_t sz_lo = extent.sz_lo, sz_hi = extent.sz_hi;
  const std::int64_t y_lo = extent.y_lo, n = extent.n, m = extent.m, d_hi = extent.d_hi;
  const std::int64_t cx = pos_.x, cy = pos_.y, cz = pos_.z;
  const std::int64_t cell = spec.cell;

  std::vector<float> d(static_cast<std::size_t>(m), 0.0f);
  float stand_value = 0;
  // The salt alters only the placement stream; the density programs below still get the plain
  // seed.
  const std::uint64_t key = seed ^ static_cast<std::uint64_t>(spec.salt);
  const std::uint64_t count = spec.schematics.size();
  std::size_t stamped = 0;

  // Squares are visited in the same z, then x order by every chunk, so overlapping structures are
  // stamped in the same order on both sides of a border.
  for (std::int64_t sz = sz_lo; sz <= sz_hi; ++sz) {
    for (std::int64_t sx = sx_lo; sx <= sx_hi; ++sx) {
      // Squares beyond the 32-bit world wrap their key; they lie outside every chunk's reach
      // but their own.
      StreamRng rng(key, static_cast<std::int32_t>(sx), 0, static_cast<std::int32_t>(sz),
                    "scatter");
      // All four values are drawn before any test, in a fixed order. Raising the chance from 0.3
      // to 0.5 therefore adds structures without moving those already placed, and a changed
      // schematic count affects only the last draw.
      const float u = rng.next_f32();
      const auto x_off = static_cast<std::int64_t>(rng.below(spec.cell));
      const auto z_off = static_cast<std::int64_t>(rng.below(spec.cell));
      const auto k = static_cast<std::size_t>(rng.below(count));
      if (!(spec.chance > u)) continue;
      const std::int64_t X = sx * cell + x_off;
      const std::int64_t Z = sz * cell + z_off;
      const Schematic& S = *spec.schematics[k];
      // The drawn schematic may reach less far than the extent assumed, so it is tested again
      // before paying for a column. In chunk 0 a reach of 2 accepts X from -2 to 17.
      if (!(X + S.reach_x >= 16 * cx && X - S.reach_x < 16 * cx + 16 && Z + S.reach_z >= 16 * cz &&
            Z - S.reach_z < 16 * cz + 16)) {
        continue;
      }
      const density::Grid3 column{1,
                                  static_cast<std::uint64_t>(m),
                                  1,
                                  static_cast<float>(X) + 0.5f,
                                  static_cast<float>(y_lo) + 0.5f,
                                  static_cast<float>(Z) + 0.5f,
                                  1.0f};
      if (auto done = spec.depth->evaluate_with(seed, column, d, memory_.small); !done)
        return std::unexpected(BufferError(std::move(done).error()));
      // Index j is the first non-positive sample above a positive one, and d[j] belongs to row
      // y_lo + j. Positions outside the sampled column count as no surface.
      const auto surface_at = [&](std::int64_t j) {
        return j >= 1 && j < m && d[static_cast<std::size_t>(j - 1)] > 0 &&
               d[static_cast<std::size_t>(j)] <= 0;
      };
      for (std::int64_t i = n; i >= 1; --i) {
        if (!surface_at(i)) continue;
        bool covered = false;
        // With d_hi 5, a surface at index 4 is covered by one at index 10 but not by one at 11.
        for (std::int64_t j = i + 1; j <= i + d_hi + 1 && !covered; ++j) covered = surface_at(j);
        if (covered) continue;
        const std::int64_t s = y_lo + i - 1;
        if (spec.stand != nullptr) {
          const density::Grid3 at{1,
                                  1,
                                  1,
                                  static_cast<float>(X) + 0.5f,
                                  static_cast<float>(s) + 0.5f,
                                  static_cast<float>(Z) + 0.5f,
                                  1.0f};
          if (auto done = spec.stand->evaluate_with(seed, at, std::span<float>(&stand_value, 1),
                                                    memory_.stand);
              !done) {
            return std::unexpected(BufferError(std::move(done).error()));
          }
          if (stand_value <= 0) continue;
        }
        // A sink of 0 puts the root in the row above the surface block, and a sink of 1 puts it in
        // that block's own row.
        const std::int64_t root_y = s + 1 - spec.sink;
        bool landed = false;
        for (const StampBlock& b : S.blocks) {
          const std::int64_t wx = X + b.dx, wy = root_y + b.dy, wz = Z + b.dz;
          // The arithmetic shift rounds down for negative positions too: -1 >> 4 is -1 and -1 & 15
          // is 15, so each block falls in exactly one chunk.
          if ((wx >> 4) != cx || (wy >> 4) != cy || (wz >> 4) != cz) continue;
          const auto lx = static_cast<std::uint32_t>(wx & 15);
          const auto ly = static_cast<std::uint32_t>(wy & 15);
          const auto lz = static_cast<std::uint32_t>(wz & 15);
          const std::uint32_t mask = b.mask & kWholeMask;
          if (mask == 0) continue;
          landed = true;
          if (mask == kWholeMask) {
            set_block(lx, ly, lz, b.material);
            continue;
          }
          // Bit c counts x fastest, then y, then z: bit 14 is cell (2, 1, 1) of the block's 3 × 3
          // × 3.
          for (std::uint32_t c = 0; c < 27; ++c) {
            if ((mask >> c & 1u) == 0) continue;
            set_cell(3 * lx + c % 3, 3 * ly + (c / 3) % 3, 3 * lz + c / 9, b.material);
          }
        }
        if (landed) ++stamped;
      }
    }
  }
  return stamped;
}

}  // namespace orrvik_core::detgen::buffer
