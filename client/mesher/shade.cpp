#include "client/mesher/shade.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace client::mesher {

void occluder_rows(const SubNodeGrid& grid, int axis, std::int32_t front, OccluderRows& rows,
                   std::int32_t first, std::int32_t last) {
  // Cells outside the chunk never occlude: a face on the boundary plane stays open.
  if (front < 0 || front >= kCells) {
    std::fill(rows.begin() + first, rows.begin() + last + 3, 0);
    return;
  }
  // Entry u + 1 holds row u: the rows first − 1 to last + 1, with the padding entries 0 and
  // 49 where those reach past the plane.
  rows[0] = 0;
  rows[49] = 0;
  const std::int32_t from = std::max(first - 1, 0), to = std::min(last + 1, kCells - 1);
  // The plane's row u is one column word of another axis: along z for planes across x and
  // y, along y for planes across z.
  const int along = axis == 2 ? 1 : 2;
  const std::uint64_t* filled = grid.occupancy.axis(along);
  const std::uint64_t* fluid = grid.fluid_cells ? grid.fluid_cells->axis(along) : nullptr;
  const std::uint64_t* modelled = grid.modelled_cells ? grid.modelled_cells->axis(along) : nullptr;
  for (std::int32_t u = from; u <= to; ++u) {
    const auto column = static_cast<std::size_t>(axis == 0 ? front * 48 + u : u * 48 + front);
    std::uint64_t w = filled[column] & kOwnCells;
    if (fluid != nullptr) w &= ~fluid[column];
    if (modelled != nullptr) w &= ~modelled[column];
    rows[static_cast<std::size_t>(u) + 1] = w;
  }
}

void fill_corners(LightMemo& memo, const std::uint16_t* lights, std::int32_t light_u,
                  std::int32_t light_v, const std::array<std::uint64_t, 49>& need) {
  // The memo's arrays by plain pointers: the byte stores below may alias anything, and
  // the vectors' own pointers would be loaded again after each.
  std::uint16_t* const corner_light = memo.corner_light.data();
  std::uint8_t* const corner_fine = memo.corner_fine.data();
  LightMemo::Weighed* const weighed = memo.weighed.data();
  // The rows cu = 3bu + 2, 3bu + 3 and 3bu + 4 (fu = 2, 6, 10 twelfths) lie between the same
  // block rows bu and bu + 1, and so do the points cv = 3bv + 2 .. 3bv + 4 of a row between
  // the same blocks bv and bv + 1 (fv = 2, 6, 10): a group of 3 × 3 points weighs the same
  // four words, read once for all three rows. Near half the groups have four equal words,
  // which weigh to that word with fine 0 at every point; the others go through the memo,
  // keyed by the words and the row's fu.
  for (std::int32_t bu = -1; bu < 16; ++bu) {
    const std::int32_t top = 3 * bu + 2;  // the row of fu = 2
    // The rows −1 and 49 are padding: nothing is missing there.
    const std::uint64_t missing0 = top >= 0 ? need[top] & ~memo.done[top] : 0;
    const std::uint64_t missing1 = need[top + 1] & ~memo.done[top + 1];
    const std::uint64_t missing2 = top + 2 <= 48 ? need[top + 2] & ~memo.done[top + 2] : 0;
    const std::uint64_t any = missing0 | missing1 | missing2;
    if (any == 0) continue;
    // Row top + k at k·kRow from these, point cv at cv + 1.
    std::uint16_t* const light_out = corner_light + LightMemo::at(top, -1);
    std::uint8_t* const fine_out = corner_fine + LightMemo::at(top, -1);
    constexpr std::size_t kRow = LightMemo::kRow;
    // The blocks bu and bu + 1 at bv = −1; bv steps by `light_v`.
    const std::uint16_t* near_blocks = lights + (bu + 1) * light_u;
    const std::uint16_t* far_blocks = near_blocks + light_u;
    std::uint64_t wrote0 = 0, wrote1 = 0, wrote2 = 0, wrote_all = 0;
    for (std::uint64_t bits = any; bits != 0;) {
      // Group g = bv + 1 holds the points 3g − 1 .. 3g + 1 of each row (the ones outside
      // 0..48 stored in the row's padding) at 3g on: all three are written, so that no point
      // is looked at alone.
      const auto g = static_cast<std::uint32_t>(std::countr_zero(bits) + 1) / 3;
      const std::uint64_t points = (std::uint64_t{7} << (3 * g)) >> 1;
      bits &= ~points;
      const std::size_t at = 3 * g;
      const std::int32_t at_v = static_cast<std::int32_t>(g) * light_v;
      const std::uint64_t key =
          std::uint64_t{near_blocks[at_v]} | std::uint64_t{near_blocks[at_v + light_v]} << 16 |
          std::uint64_t{far_blocks[at_v]} << 32 | std::uint64_t{far_blocks[at_v + light_v]} << 48;
      // Four equal words are the words turned by one word.
      if (key == std::rotl(key, 16)) {
        // Two overlapping stores a row for the three words, and the fine bytes cleared; in
        // all three rows, needed or not: a point has one value, so it may be written again.
        const auto word = static_cast<std::uint32_t>(key);
        constexpr std::uint16_t kNoFine = 0;
        for (std::size_t k = 0; k < 3 * kRow; k += kRow) {
          std::memcpy(light_out + k + at, &word, 4);
          std::memcpy(light_out + k + at + 1, &word, 4);
          std::memcpy(fine_out + k + at, &kNoFine, 2);
          std::memcpy(fine_out + k + at + 1, &kNoFine, 2);
        }
        wrote_all |= points;
        continue;
      }
      const std::uint64_t hash = (key * 0x9E3779B97F4A7C15u) >> 54;
      const auto weigh = [&](std::size_t k, std::uint64_t& wrote) {
        const auto fu = static_cast<std::uint32_t>(2 + 4 * k);
        LightMemo::Weighed& seen = weighed[(hash ^ fu) & (LightMemo::kWeighed - 1)];
        if (seen.words != key || seen.fu != fu) [[unlikely]] {
          seen = weighed_entry(key, static_cast<std::int32_t>(fu));
        }
        std::memcpy(light_out + k * kRow + at, &seen.light[0], 4);
        std::memcpy(light_out + k * kRow + at + 1, &seen.light[1], 4);
        std::memcpy(fine_out + k * kRow + at, &seen.fine[0], 2);
        std::memcpy(fine_out + k * kRow + at + 1, &seen.fine[1], 2);
        wrote |= points;
      };
      if ((missing0 & points) != 0) weigh(0, wrote0);
      if ((missing1 & points) != 0) weigh(1, wrote1);
      if ((missing2 & points) != 0) weigh(2, wrote2);
    }
    if (top >= 0) memo.done[top] |= wrote0 | wrote_all;
    memo.done[top + 1] |= wrote1 | wrote_all;
    if (top + 2 <= 48) memo.done[top + 2] |= wrote2 | wrote_all;
  }
}

namespace {
/// From a lattice point to the one at the same cv in the next row.
constexpr std::size_t kNext = LightMemo::kRow;
}  // namespace

void shade_row_scalar(const std::uint16_t* light_row, const std::uint8_t* fine_row,
                      const OccluderRows& rows, std::int32_t u, std::uint64_t faces, Shade* out) {
  for (std::uint64_t bits = faces; bits != 0; bits &= bits - 1) {
    const std::int32_t v = std::countr_zero(bits);
    // Corners in the order (u, v), (u + 1, v), (u + 1, v + 1), (u, v + 1).
    Shade& shade = out[v];
    shade.light = {light_row[v], light_row[kNext + v], light_row[kNext + v + 1], light_row[v + 1]};
    shade.fine = {fine_row[v], fine_row[kNext + v], fine_row[kNext + v + 1], fine_row[v + 1]};
    shade.occlusion = occlusion_at(rows, u, v);
  }
}

#if defined(__SSE2__)

namespace {

/// Per byte: its eight bits as eight bytes of 0 or 1, bit j in byte j.
constexpr std::array<std::uint64_t, 256> kSpread = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t b = 0; b < 256; ++b) {
    for (std::uint64_t j = 0; j < 8; ++j) table[b] |= ((b >> j) & 1u) << (8 * j);
  }
  return table;
}();

__m128i load8(const void* p) {
  return _mm_loadl_epi64(static_cast<const __m128i*>(p));
}
__m128i load16(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

}  // namespace

void shade_row(const std::uint16_t* light_row, const std::uint8_t* fine_row,
               const OccluderRows& rows, std::int32_t u, std::uint64_t faces, Shade* out) {
  // The occlusion of every cell of the row at once, as bit planes: for corner k the cells
  // beside it along u (a) and v (b) and the one diagonal to it (c), bit v for cell v. Two
  // sides give level 0, else 3 less the count: the high bit is set unless two or more of
  // a, b, c are, the low bit when no side pair is set and the count is even.
  const std::size_t at = static_cast<std::size_t>(u);
  const std::uint64_t before = rows[at], own = rows[at + 1], after = rows[at + 2];
  const std::array<std::uint64_t, 4> side_u{before >> 1, after >> 1, after >> 1, before >> 1};
  const std::array<std::uint64_t, 4> side_v{own, own, own >> 2, own >> 2};
  const std::array<std::uint64_t, 4> diagonal{before, after, after >> 2, before >> 2};
  std::array<std::uint64_t, 4> low, high;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint64_t a = side_u[k], b = side_v[k], c = diagonal[k];
    high[k] = ~((a & b) | (c & (a | b)));
    low[k] = ~(a & b) & ~(a ^ b ^ c);
  }
  for (std::uint64_t groups = faces; groups != 0;) {
    const std::int32_t first = std::countr_zero(groups) & ~7;
    groups &= ~(std::uint64_t{0xFF} << first);
    const auto byte = [&](std::uint64_t plane) { return (plane >> first) & 0xFFu; };
    // Eight cells' levels per corner, one byte a cell.
    __m128i occlusion[4];
    for (std::size_t k = 0; k < 4; ++k) {
      occlusion[k] = _mm_cvtsi64_si128(
          static_cast<long long>(kSpread[byte(low[k])] | kSpread[byte(high[k])] << 1));
    }
    const std::uint16_t* light = light_row + first;
    const std::uint8_t* fine = fine_row + first;
    // Corners (u, v), (u + 1, v), (u + 1, v + 1), (u, v + 1) of eight cells each.
    const __m128i l0 = load16(light), l1 = load16(light + kNext), l2 = load16(light + kNext + 1),
                  l3 = load16(light + 1);
    const __m128i f0 = load8(fine), f1 = load8(fine + kNext), f2 = load8(fine + kNext + 1),
                  f3 = load8(fine + 1);
    // Each cell's four values side by side: light words four cells a register half, fine and
    // occlusion bytes four cells a register.
    const __m128i l01_low = _mm_unpacklo_epi16(l0, l1), l01_high = _mm_unpackhi_epi16(l0, l1);
    const __m128i l23_low = _mm_unpacklo_epi16(l2, l3), l23_high = _mm_unpackhi_epi16(l2, l3);
    const __m128i lights[4] = {
        _mm_unpacklo_epi32(l01_low, l23_low), _mm_unpackhi_epi32(l01_low, l23_low),
        _mm_unpacklo_epi32(l01_high, l23_high), _mm_unpackhi_epi32(l01_high, l23_high)};
    const __m128i f01 = _mm_unpacklo_epi8(f0, f1), f23 = _mm_unpacklo_epi8(f2, f3);
    const __m128i o01 = _mm_unpacklo_epi8(occlusion[0], occlusion[1]);
    const __m128i o23 = _mm_unpacklo_epi8(occlusion[2], occlusion[3]);
    const __m128i fine_low = _mm_unpacklo_epi16(f01, f23), fine_high = _mm_unpackhi_epi16(f01, f23);
    const __m128i occ_low = _mm_unpacklo_epi16(o01, o23), occ_high = _mm_unpackhi_epi16(o01, o23);
    const __m128i rest[4] = {
        _mm_unpacklo_epi32(fine_low, occ_low), _mm_unpackhi_epi32(fine_low, occ_low),
        _mm_unpacklo_epi32(fine_high, occ_high), _mm_unpackhi_epi32(fine_high, occ_high)};
    __m128i* to = reinterpret_cast<__m128i*>(out + first);
    for (std::size_t pair = 0; pair < 4; ++pair) {
      _mm_storeu_si128(to + 2 * pair, _mm_unpacklo_epi64(lights[pair], rest[pair]));
      _mm_storeu_si128(to + 2 * pair + 1, _mm_unpackhi_epi64(lights[pair], rest[pair]));
    }
  }
}

#else

void shade_row(const std::uint16_t* light_row, const std::uint8_t* fine_row,
               const OccluderRows& rows, std::int32_t u, std::uint64_t faces, Shade* out) {
  shade_row_scalar(light_row, fine_row, rows, u, faces, out);
}

#endif

std::array<std::uint8_t, 4> occlusion_of(const SubNodeGrid& grid, int axis, std::int32_t front,
                                         std::int32_t u, std::int32_t v) {
  OccluderRows rows;
  occluder_rows(grid, axis, front, rows);
  return occlusion_at(rows, u, v);
}

std::uint32_t surface_key(const SubNodeGrid& grid, std::int32_t x, std::int32_t y, std::int32_t z) {
  constexpr std::uint32_t kFull = kFullLevel & 63u;
  if (!grid.fluid_levels || !grid.blocked) return kFull | kFull << 6 | kFull << 12 | kFull << 18;
  // The four edges' heights as `surface_at` gives them, from the 3 × 3 blocks of the layer
  // around the block read once: each counts its level, or 1 when it is open and dry.
  const std::size_t first = window_at(x / 3 - 1, y / 3, z / 3 - 1);
  const std::uint8_t* levels = grid.fluid_levels->data() + first;
  const std::uint8_t* walls = grid.blocked->data() + first;
  std::array<std::uint32_t, 9> sum, count;
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t at = i + 324 * j;
      const std::uint32_t level = levels[at];
      const std::uint32_t open = walls[at] == 0 ? 1u : 0u;
      sum[j * 3 + i] = level != 0 ? level : open;
      count[j * 3 + i] = level != 0 ? 1u : open;
    }
  }
  const auto h = [&](std::size_t i, std::size_t j) {
    const std::size_t k = j * 3 + i;
    const std::uint32_t n = count[k] + count[k + 1] + count[k + 3] + count[k + 4];
    if (n == 0) return kFull;
    return (sum[k] + sum[k + 1] + sum[k + 3] + sum[k + 4]) / n & 63u;
  };
  return h(0, 0) | h(1, 0) << 6 | h(0, 1) << 12 | h(1, 1) << 18;
}

}  // namespace client::mesher
