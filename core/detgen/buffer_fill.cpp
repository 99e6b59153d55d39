// The terrain fills of the chunk buffer: density, palette and layers. Each bounds its
// density first (a chunk the bound decides costs no evaluation), evaluates once over the
// chunk's block or corner grid, and resolves at cell level only the blocks a boundary
// crosses. A fill only adds: a block no rule claims keeps its material.
#include <algorithm>
#include <cmath>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/saturating.h"
#include "core/detgen/buffer.h"

namespace orrvik_core::detgen::buffer {

namespace {

/// The index of corner-grid sample (x, y, z).
constexpr std::size_t corner_at(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return x + kCornerAxis * y + std::size_t{kCornerAxis} * kCornerAxis * z;
}

/// The seven corner-grid samples of local block (x, y, z): its lower corner c first, then
/// c ∓ 1 along x, y and z.
std::array<std::size_t, 7> stencil(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  const std::size_t c = corner_at(x + 1, y + 1, z + 1);
  constexpr std::size_t dy = kCornerAxis;
  constexpr std::size_t dz = std::size_t{kCornerAxis} * kCornerAxis;
  return {c, c - 1, c + 1, c - dy, c + dy, c - dz, c + dz};
}

/// Whether a test gives the same answer on all seven samples of a stencil.
template <class Test>
bool uniform(const std::array<std::size_t, 7>& s, Test&& test) {
  const bool first = test(s[0]);
  return std::all_of(s.begin() + 1, s.end(), [&](std::size_t i) { return test(i) == first; });
}

/// The band a value selects: the one with the highest `above` the value is strictly greater
/// than; -1 when it is not above the lowest (or is NaN).
int select_band(std::span<const Band> bands, float v) {
  for (int m = static_cast<int>(bands.size()) - 1; m >= 0; --m) {
    if (v > bands[static_cast<std::size_t>(m)].above) return m;
  }
  return -1;
}

/// The integer code of a code value: floor(v + 0.5), saturating, NaN gives 0. Branch-free,
/// so that the pass over a fill's samples vectorises.
std::int32_t code_of(float v) {
  return saturating_floor_branchless(v + 0.5f);
}

/// Whether any of the eight corner samples around grid position (gx, gy, gz) that
/// `trilinear_cells` reads is above 0.
bool any_corner_inside(std::span<const float, kCornerSamples> d, std::uint32_t gx, std::uint32_t gy,
                       std::uint32_t gz) {
  const std::size_t c =
      gx + std::size_t{kCornerAxis} * gy + std::size_t{kCornerAxis} * kCornerAxis * gz;
  constexpr std::size_t dy = kCornerAxis;
  constexpr std::size_t dz = std::size_t{kCornerAxis} * kCornerAxis;
  bool any = false;
  for (const std::size_t i :
       {c, c + 1, c + dy, c + dy + 1, c + dz, c + dz + 1, c + dz + dy, c + dz + dy + 1}) {
    any = any || d[i] > 0.0f;
  }
  return any;
}

/// Bit k set where value k of a block's 27 cell values is above 0 (NaN is not), four
/// values to a comparison where the instructions allow.
std::uint32_t positive_cells(const CellValues& v) {
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  const auto above = [&](std::size_t k) {
    const __m128 four = _mm_loadu_ps(v.data() + k);
    return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(four, zero)));
  };
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < 24; k += 4) mask |= above(k) << k;
  // The last three, read with value 23 before them.
  return mask | (above(23) >> 1) << 24;
#else
  std::uint32_t mask = 0;
  for (std::uint32_t k = 0; k < kCellsPerBlock; ++k) {
    mask |= static_cast<std::uint32_t>(v[k] > 0.0f) << k;
  }
  return mask;
#endif
}

/// 1 where a sample of a corner grid is above 0, else 0, into `out`.
void sides(std::span<const float, kCornerSamples> d, std::vector<std::int32_t>& out) {
  out.resize(kCornerSamples);
  for (std::size_t i = 0; i < kCornerSamples; ++i) out[i] = d[i] > 0.0f ? 1 : 0;
}

/// For each block of the row (y, z): 1 when the seven samples of its stencil hold the same
/// key, else 0. One loop over the row's blocks, which vectorises.
std::array<std::int32_t, 16> stencil_agrees(std::uint32_t y, std::uint32_t z,
                                            std::span<const std::int32_t> keys) {
  constexpr std::ptrdiff_t dy = kCornerAxis;
  constexpr std::ptrdiff_t dz = std::ptrdiff_t{kCornerAxis} * kCornerAxis;
  const std::int32_t* k = keys.data() + corner_at(1, y + 1, z + 1);
  std::array<std::int32_t, 16> agree;
  for (std::ptrdiff_t x = 0; x < 16; ++x) {
    const std::int32_t kc = k[x];
    agree[x] = static_cast<std::int32_t>((k[x - 1] == kc) & (k[x + 1] == kc) & (k[x - dy] == kc) &
                                         (k[x + dy] == kc) & (k[x - dz] == kc) & (k[x + dz] == kc));
  }
  return agree;
}

/// Most layers a block's code takes that `fill_layers` lists for its cells; past that it
/// looks through all of them per cell.
constexpr std::size_t kListedLayers = 16;

/// The first layer that matches depth `v` in a block of code `code`, or null.
const Layer* matching_layer(std::span<const Layer> layers, std::int32_t code, float v) {
  for (const Layer& l : layers) {
    if ((l.code == -1 || l.code == code) && l.from <= v && v < l.to) return &l;
  }
  return nullptr;
}

/// Visits every local block, z outermost and x innermost.
template <class F>
auto each_block(F&& f) -> decltype(f(0u, 0u, 0u)) {
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 16; ++x) ORRVIK_TRY(f(x, y, z));
    }
  }
  return {};
}

using Step = std::expected<void, BufferError>;

/// The surface layers of local block (x, y, z) of `buffer`, from the depths `d` and codes of
/// the corner grid; `same` when the block's seven stencil samples lie on one side of the
/// surface with one code, so that its corner decides the whole block. `top` is the highest
/// `to` of the layers: no layer takes a depth at or past it.
void layer_block(ChunkBuffer& buffer, std::uint32_t x, std::uint32_t y, std::uint32_t z, bool same,
                 std::span<const float, kCornerSamples> d, std::span<const std::int32_t> codes,
                 std::span<const Layer> layers, float top) {
  const std::size_t corner = corner_at(x + 1, y + 1, z + 1);
  const std::int32_t block_code = codes[corner];
  if (same) {
    // Most whole blocks lie deeper than every layer: they are passed over without looking
    // through the layers.
    if (d[corner] > 0.0f && d[corner] < top) {
      if (const Layer* l = matching_layer(layers, block_code, d[corner])) {
        buffer.set_block(x, y, z, l->material);
      }
    }
    return;
  }
  // The cells mix the block's eight corners, each step a mix of two values with a weight
  // between 0 and 1: when no corner is above 0 no cell is, and no cell is claimed.
  if (!any_corner_inside(d, x + 1, y + 1, z + 1)) return;
  // The code is never interpolated: the block's corner decides it for every cell, so the
  // layers of other codes are set aside once, in order.
  std::array<const Layer*, kListedLayers> taking;
  std::size_t listed = 0;
  bool all_listed = true;
  for (const Layer& l : layers) {
    if (l.code != -1 && l.code != block_code) continue;
    if (listed == taking.size()) {
      all_listed = false;
      break;
    }
    taking[listed++] = &l;
  }
  if (all_listed && listed == 0) return;
  const CellValues values = trilinear_cells(d, x + 1, y + 1, z + 1);
  // Only the claimed cells are written, so the block's own cells are never read.
  CellMaterials cells{};
  std::uint32_t claimed = 0;
  for (std::uint32_t inside = positive_cells(values); inside != 0; inside &= inside - 1) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(inside));
    const float v = values[k];
    const Layer* l = nullptr;
    if (all_listed) {
      for (std::size_t t = 0; t < listed && l == nullptr; ++t) {
        if (taking[t]->from <= v && v < taking[t]->to) l = taking[t];
      }
    } else {
      l = matching_layer(layers, block_code, v);
    }
    if (l != nullptr) {
      cells[k] = l->material;
      claimed |= 1u << k;
    }
  }
  if (claimed != 0) buffer.set_cells_where(x, y, z, cells, claimed);
}

/// What a bound decides before anything is evaluated: nothing to write, one material for the
/// whole chunk, or evaluation. A NaN bound decides nothing.
struct Decision {
  bool evaluate = false;
  std::optional<MaterialId> everywhere;
};

/// For a fill of `material` where the density is above 0.
Decision decide(const density::Interval& bound, MaterialId material) {
  if (bound.high <= 0.0f) return {};
  if (bound.low > 0.0f) return {false, material};
  return {true, std::nullopt};
}

/// Carries out a decision that needs no evaluation; answers whether evaluation is needed.
bool still_to_evaluate(ChunkBuffer& buffer, const Decision& d) {
  if (d.everywhere) buffer.fill_all(*d.everywhere);
  (d.evaluate ? fill_decisions().evaluated : fill_decisions().decided)
      .fetch_add(1, std::memory_order_relaxed);
  return d.evaluate;
}

/// For a palette: nothing when no value can exceed the lowest band, one material when both
/// ends select the same band.
Decision decide(const density::Interval& bound, std::span<const Band> bands) {
  if (bound.high <= bands.front().above) return {};
  const int low_band = select_band(bands, bound.low);
  if (low_band >= 0 && low_band == select_band(bands, bound.high)) {
    return {false, bands[static_cast<std::size_t>(low_band)].material};
  }
  return {true, std::nullopt};
}

/// The x planes a corner grid hands on to the next chunk's.
constexpr std::size_t kCarriedPlanes = 2;
/// The rows (y, z) of a corner grid.
constexpr std::size_t kCornerRows = std::size_t{kCornerAxis} * kCornerAxis;

/// Whether every position of `grid` is a whole number so small that float arithmetic on it
/// is exact: a grid that starts some samples further along x then forms the same positions,
/// and so does the next chunk's.
bool exact_positions(const density::Grid3& grid) {
  const auto whole = [](float v) { return std::fabs(v) < 0x1p23f && v == std::trunc(v); };
  return grid.step == 1.0f && whole(grid.origin_x) && whole(grid.origin_y) &&
         whole(grid.origin_z);
}

}  // namespace

std::expected<void, BufferError> ChunkBuffer::evaluate_corners(const density::Density& density,
                                                               std::uint64_t seed,
                                                               std::vector<float>& values) {
  const density::Grid3 grid = corner_grid(pos_);
  if (!exact_positions(grid)) return evaluate(density, seed, grid, values);
  CornerCarry& carry = memory_.carry;
  const std::array<float, 3> origin{grid.origin_x, grid.origin_y, grid.origin_z};
  const auto ours = [&](const CornerCarry::Slot& s) {
    return s.program == density.identity() && s.seed == seed;
  };
  CornerCarry::Slot* slot = nullptr;
  for (CornerCarry::Slot& s : carry.slots) {
    if (ours(s)) slot = &s;
  }
  const CornerCarry::Slot* face = nullptr;
  for (const CornerCarry::Slot& s : carry.faces) {
    if (ours(s) && s.origin == origin) face = &s;
  }
  const bool carried = slot != nullptr && slot->origin == origin;
  // The samples past the first two planes along x and z are always evaluated as one grid of
  // their own, so that a program evaluated after another whose prefix it is (a fill's depth
  // after its ground) finds that prefix over the same grid. The first planes come from the
  // chunks before or are evaluated apart.
  constexpr std::size_t rest = kCornerAxis - kCarriedPlanes;
  constexpr std::size_t axis = kCornerAxis;
  const float x2 = grid.origin_x + 2.0f;
  const float z2 = grid.origin_z + 2.0f;
  ORRVIK_TRY(
      evaluate(density, seed, {rest, axis, rest, x2, grid.origin_y, z2, 1.0f}, carry.rest));
  if (!carried) {
    const density::Grid3 front{kCarriedPlanes, axis, rest, grid.origin_x, grid.origin_y, z2, 1.0f};
    ORRVIK_TRY(evaluate(density, seed, front, carry.front));
  }
  if (face == nullptr) {
    const density::Grid3 below{axis, axis, kCarriedPlanes, grid.origin_x, grid.origin_y,
                               grid.origin_z, 1.0f};
    ORRVIK_TRY(evaluate(density, seed, below, carry.below));
  }
  values.resize(kCornerSamples);
  const std::size_t plane = std::size_t{axis} * axis;
  const std::vector<float>& z_first = face != nullptr ? face->planes : carry.below;
  std::copy_n(z_first.data(), kCarriedPlanes * plane, values.data());
  for (std::size_t r = kCarriedPlanes * axis; r < kCornerRows; ++r) {
    float* row = values.data() + r * axis;
    const std::size_t own = r - kCarriedPlanes * axis;  // the row in the grids apart
    const float* x_first = carried ? slot->planes.data() + kCarriedPlanes * r
                                   : carry.front.data() + kCarriedPlanes * own;
    row[0] = x_first[0];
    row[1] = x_first[1];
    std::copy_n(carry.rest.data() + own * rest, rest, row + kCarriedPlanes);
  }
  // The last planes along x and along z, for the chunks after this one.
  if (slot == nullptr) {
    slot = &carry.slots[carry.next];
    carry.next = (carry.next + 1) % carry.slots.size();
    slot->program = density.identity();
    slot->seed = seed;
  }
  slot->origin = {grid.origin_x + 16.0f, grid.origin_y, grid.origin_z};
  slot->planes.resize(kCarriedPlanes * kCornerRows);
  for (std::size_t r = 0; r < kCornerRows; ++r) {
    slot->planes[kCarriedPlanes * r] = values[r * axis + 16];
    slot->planes[kCarriedPlanes * r + 1] = values[r * axis + 17];
  }
  CornerCarry::Slot& next_face = carry.faces[carry.next_face];
  carry.next_face = (carry.next_face + 1) % carry.faces.size();
  next_face.program = density.identity();
  next_face.seed = seed;
  next_face.origin = {grid.origin_x, grid.origin_y, grid.origin_z + 16.0f};
  next_face.planes.assign(values.end() - static_cast<std::ptrdiff_t>(kCarriedPlanes * plane),
                          values.end());
  return {};
}

FillDecisions& fill_decisions() {
  static FillDecisions counts;
  return counts;
}

std::expected<void, BufferError> ChunkBuffer::fill_density(const density::Density& density,
                                                           std::uint64_t seed,
                                                           MaterialId material) {
  const density::Grid3 grid = block_grid(pos_);
  if (!still_to_evaluate(*this, decide(bound(density, seed, grid), material))) return {};
  std::vector<float>& values = memory_.values;
  ORRVIK_TRY(evaluate(density, seed, grid, values));
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    if (values[i] > 0.0f) set_block(i & 15, (i >> 4) & 15, i >> 8, material);
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_density_detail(const density::Density& density,
                                                                  std::uint64_t seed,
                                                                  MaterialId material,
                                                                  FillDetail detail) {
  const density::Grid3 grid = corner_grid(pos_);
  if (!still_to_evaluate(*this, decide(bound(density, seed, grid), material))) return {};
  std::vector<float>& corners = memory_.values;
  ORRVIK_TRY(evaluate_corners(density, seed, corners));
  const std::span<const float, kCornerSamples> c(corners.data(), kCornerSamples);
  std::vector<std::int32_t>& inside = memory_.inside;
  sides(c, inside);
  // A boundary block's cells mix the fill into what the block holds: only the cells the
  // fill claims are written, in place (the block's cells are never read back). The block
  // is expanded even when it claims none, as a write of all its cells would.
  const auto boundary = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) -> Step {
    // Smooth cells mix the block's eight corners with weights between 0 and 1: when no
    // corner is above 0 no cell is (as in `layer_block`).
    if (detail == FillDetail::Smooth && !any_corner_inside(c, x + 1, y + 1, z + 1)) {
      set_cells_of(x, y, z, material, 0);
      return {};
    }
    const CellValues values = ORRVIK_TRY(cell_values(density, seed, detail, c, x, y, z));
    set_cells_of(x, y, z, material, positive_cells(values));
    return {};
  };
  // Smooth cells cannot fail, and each block is written once whatever the order: the whole
  // blocks go first, while the storage may still hold one entry per block, and the boundary
  // blocks after them (the first of which expands the storage). Sampled cells keep the
  // order of the blocks, so that a failure leaves the blocks before it written.
  const bool whole_first = detail == FillDetail::Smooth;
  std::array<std::uint16_t, kChunkBlocks> later;
  std::size_t later_count = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      const auto one_side = stencil_agrees(y, z, inside);
      const std::int32_t* in = inside.data() + corner_at(1, y + 1, z + 1);
      // Most rows lie wholly on one side (one pass that vectorises decides them).
      std::int32_t whole_row = 1;
      std::int32_t all_in = 1;
      std::int32_t any_in = 0;
      for (std::uint32_t x = 0; x < 16; ++x) {
        whole_row &= one_side[x];
        all_in &= in[x];
        any_in |= in[x];
      }
      if (whole_row != 0 && any_in == 0) continue;
      if (whole_row != 0 && all_in != 0) {
        set_run(0, 16, y, z, material);
        continue;
      }
      // Whole blocks inside go in as runs along the row, ended by a block outside or a
      // boundary block.
      for (std::uint32_t x = 0; x < 16;) {
        if (one_side[x] == 0) {
          if (whole_first) {
            later[later_count++] = static_cast<std::uint16_t>(x + 16 * y + 256 * z);
          } else {
            ORRVIK_TRY(boundary(x, y, z));
          }
          ++x;
          continue;
        }
        if (in[x] == 0) {
          ++x;
          continue;
        }
        std::uint32_t end = x + 1;
        while (end < 16 && one_side[end] != 0 && in[end] != 0) ++end;
        set_run(x, end, y, z, material);
        x = end;
      }
    }
  }
  for (std::size_t i = 0; i < later_count; ++i) {
    const std::uint32_t b = later[i];
    ORRVIK_TRY(boundary(b & 15, (b >> 4) & 15, b >> 8));
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_palette(const density::Density& density,
                                                           std::uint64_t seed,
                                                           std::span<const Band> bands) {
  if (bands.empty()) return {};
  const density::Grid3 grid = block_grid(pos_);
  if (!still_to_evaluate(*this, decide(bound(density, seed, grid), bands))) return {};
  std::vector<float>& values = memory_.values;
  ORRVIK_TRY(evaluate(density, seed, grid, values));
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const int m = select_band(bands, values[i]);
    if (m >= 0)
      set_block(i & 15, (i >> 4) & 15, i >> 8, bands[static_cast<std::size_t>(m)].material);
  }
  return {};
}

std::expected<void, BufferError> ChunkBuffer::fill_palette_detail(const density::Density& density,
                                                                  std::uint64_t seed,
                                                                  std::span<const Band> bands,
                                                                  FillDetail detail) {
  if (bands.empty()) return {};
  const density::Grid3 grid = corner_grid(pos_);
  if (!still_to_evaluate(*this, decide(bound(density, seed, grid), bands))) return {};
  std::vector<float>& corners = memory_.values;
  ORRVIK_TRY(evaluate(density, seed, grid, corners));
  const std::span<const float, kCornerSamples> c(corners.data(), kCornerSamples);
  return each_block([&](std::uint32_t x, std::uint32_t y, std::uint32_t z) -> Step {
    const auto s = stencil(x, y, z);
    std::array<bool, MAX_PALETTE_BANDS> splits{};
    bool any_split = false;
    for (std::size_t m = 0; m < bands.size(); ++m) {
      const float above = bands[m].above;
      splits[m] = !uniform(s, [&](std::size_t i) { return c[i] > above; });
      any_split = any_split || splits[m];
    }
    const float corner = c[s[0]];
    if (!any_split) {
      const int m = select_band(bands, corner);
      if (m >= 0) set_block(x, y, z, bands[static_cast<std::size_t>(m)].material);
      return {};
    }
    // Bands whose boundary misses the stencil decide as the corner does; only the ones it
    // crosses are resolved per cell.
    const CellValues values = ORRVIK_TRY(cell_values(density, seed, detail, c, x, y, z));
    CellMaterials cells{};
    std::uint32_t claimed = 0;
    for (std::uint32_t k = 0; k < kCellsPerBlock; ++k) {
      for (std::size_t m = bands.size(); m-- > 0;) {
        const float v = splits[m] ? values[k] : corner;
        if (v > bands[m].above) {
          cells[k] = bands[m].material;
          claimed |= 1u << k;
          break;
        }
      }
    }
    // Expanded even when no cell is claimed, as a write of all the block's cells would.
    set_cells_where(x, y, z, cells, claimed);
    return {};
  });
}

std::expected<void, BufferError> ChunkBuffer::fill_layers(const density::Density& depth,
                                                          const density::Density& code,
                                                          std::uint64_t seed,
                                                          std::span<const Layer> layers) {
  float top = 0.0f;
  for (const Layer& l : layers) {
    if (l.to > top) top = l.to;  // a NaN `to` never wins
  }
  const density::Grid3 grid = corner_grid(pos_);
  const density::Interval depth_bound = bound(depth, seed, grid);
  if (depth_bound.high <= 0.0f || depth_bound.low >= top) return {};

  const bool any_code =
      std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.code == -1; });
  const auto some_layer_has = [&](auto&& wanted) {
    return std::any_of(layers.begin(), layers.end(),
                       [&](const Layer& l) { return wanted(l.code); });
  };
  if (!any_code) {
    const density::Interval code_bound = bound(code, seed, grid);
    const std::int32_t low = code_of(code_bound.low);
    const std::int32_t high = code_of(code_bound.high);
    if (high < low || !some_layer_has([&](std::int32_t c) { return low <= c && c <= high; })) {
      return {};
    }
  }
  std::vector<float>& code_values = memory_.values;
  ORRVIK_TRY(evaluate(code, seed, grid, code_values));
  // Each sample's code once; the blocks' stencils read every sample up to seven times.
  std::vector<std::int32_t>& codes = memory_.codes;
  codes.resize(code_values.size());
  std::transform(code_values.begin(), code_values.end(), codes.begin(), code_of);
  if (!any_code) {
    const bool met = std::any_of(codes.begin(), codes.end(), [&](std::int32_t c) {
      return some_layer_has([c](std::int32_t lc) { return lc == c; });
    });
    if (!met) return {};
  }
  std::vector<float>& depths = memory_.values;
  ORRVIK_TRY(evaluate_corners(depth, seed, depths));
  const std::span<const float, kCornerSamples> d(depths.data(), kCornerSamples);
  // Each sample's side of the surface as 0 or 1, beside its code: a row of blocks then
  // compares its stencils' samples in one loop that vectorises.
  std::vector<std::int32_t>& inside = memory_.inside;
  sides(d, inside);
  // Most chunks take one code throughout: then every stencil agrees on it. (One pass that
  // vectorises, without an early exit.)
  std::int32_t differ = 0;
  for (const std::int32_t c : codes) differ |= c ^ codes[0];
  const bool one_code_everywhere = differ == 0;
  std::array<std::int32_t, 16> all_agree;
  all_agree.fill(1);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      // Whether each block's seven stencil samples all lie on one side with one code.
      const auto one_side = stencil_agrees(y, z, inside);
      const auto one_code = one_code_everywhere ? all_agree : stencil_agrees(y, z, codes);
      // Most rows hold only whole blocks no layer takes, decided in one pass that vectorises.
      const float* depth_row = d.data() + corner_at(1, y + 1, z + 1);
      std::int32_t untouched = 1;
      for (std::uint32_t x = 0; x < 16; ++x) {
        const float v = depth_row[x];
        untouched &=
            one_side[x] & one_code[x] & static_cast<std::int32_t>(!(v > 0.0f) | !(v < top));
      }
      if (untouched != 0) continue;
      for (std::uint32_t x = 0; x < 16; ++x) {
        layer_block(*this, x, y, z, (one_side[x] & one_code[x]) != 0, d, codes, layers, top);
      }
    }
  }
  return {};
}

}  // namespace orrvik_core::detgen::buffer
