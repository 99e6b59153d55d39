// The terrain fills of the chunk buffer: density, palette and layers. Each bounds its
// density first (a chunk the bound decides costs no evaluation), evaluates once over the
// chunk's block or corner grid, and resolves at cell level only the blocks a boundary
// crosses. A fill only adds: a block no rule claims keeps its material.
#include <algorithm>
#include <cmath>
#include <cstring>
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

/// The rows (y, z) of a corner grid; row r = y + 18·z holds samples r·18 to r·18 + 17.
constexpr std::size_t kCornerRows = std::size_t{kCornerAxis} * kCornerAxis;
/// Per row of a corner grid, bit x set where sample x of the row passes a test.
using RowMasks = std::array<std::uint32_t, kCornerRows>;
/// The sample bits of the blocks' trilinear corners x + 1 and x + 2 (x 0 to 15).
constexpr std::uint32_t kInnerSamples = 0x3FFFEu;

/// Per row of the corner grid `d`, bit x set where sample x is above `above` (`above_out`)
/// and where it is below `below` (`below_out`, when given); NaN is neither. Four samples to
/// a comparison where the instructions allow: a chunk's stencils then compare whole rows
/// of blocks with a few bit operations.
void row_masks(std::span<const float, kCornerSamples> d, float above, RowMasks& above_out,
               float below = 0.0f, RowMasks* below_out = nullptr) {
#if defined(__SSE2__)
  const __m128 a = _mm_set1_ps(above);
  const __m128 b = _mm_set1_ps(below);
  for (std::size_t r = 0; r < kCornerRows; ++r) {
    const float* row = d.data() + r * kCornerAxis;
    std::uint32_t up = 0;
    std::uint32_t down = 0;
    // Samples 0 to 15 four at a time, then 14 to 17 (14 and 15 again, to the same bits).
    for (const std::uint32_t k : {0u, 4u, 8u, 12u, 14u}) {
      const __m128 v = _mm_loadu_ps(row + k);
      up |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(v, a))) << k;
      if (below_out != nullptr) {
        down |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(v, b))) << k;
      }
    }
    above_out[r] = up;
    if (below_out != nullptr) (*below_out)[r] = down;
  }
#else
  for (std::size_t r = 0; r < kCornerRows; ++r) {
    const float* row = d.data() + r * kCornerAxis;
    std::uint32_t up = 0;
    std::uint32_t down = 0;
    for (std::uint32_t x = 0; x < kCornerAxis; ++x) {
      up |= static_cast<std::uint32_t>(row[x] > above) << x;
      down |= static_cast<std::uint32_t>(row[x] < below) << x;
    }
    above_out[r] = up;
    if (below_out != nullptr) (*below_out)[r] = down;
  }
#endif
}

/// For the row of blocks whose corners lie on corner row `m[0]` (rows indexed y + 18·z):
/// bit x set when the seven samples of block x's stencil take the same bit.
std::uint32_t stencil_same(const std::uint32_t* m) {
  constexpr std::ptrdiff_t dz = kCornerAxis;
  const std::uint32_t c = m[0];
  const std::uint32_t differ =
      (c ^ (c << 1)) | (c ^ (c >> 1)) | (c ^ m[-1]) | (c ^ m[1]) | (c ^ m[-dz]) | (c ^ m[dz]);
  return ~differ >> 1 & 0xFFFFu;
}

/// For the same row of blocks: bit x set when any of the eight samples around block x that
/// `trilinear_cells` reads has its bit set.
std::uint32_t any_corner_set(const std::uint32_t* m) {
  constexpr std::ptrdiff_t dz = kCornerAxis;
  const std::uint32_t a = m[0] | m[1] | m[dz] | m[dz + 1];
  return (a | a >> 1) >> 1 & 0xFFFFu;
}

/// For blocks x0 to x0 + 3 of row (y, z) (x0 at most 12): bit k of entry j set where cell k
/// of block x0 + j has a smooth value above 0 (NaN has not). The operations of
/// `trilinear_cells` on the same operands, one block to a lane, so the same bits.
std::array<std::uint32_t, 4> positive_cells_of_four(std::span<const float, kCornerSamples> d,
                                                    std::uint32_t x0, std::uint32_t y,
                                                    std::uint32_t z) {
  using Lanes = float __attribute__((vector_size(16)));
  using Bits = std::int32_t __attribute__((vector_size(16)));
  const float* c = d.data() + corner_at(x0 + 1, y + 1, z + 1);
  constexpr std::size_t dy = kCornerAxis;
  constexpr std::size_t dz = std::size_t{kCornerAxis} * kCornerAxis;
  const auto at = [&](std::size_t offset) {
    Lanes v;
    std::memcpy(&v, c + offset, sizeof v);
    return v;
  };
  const auto mix = [](Lanes a, Lanes b, float t) { return a + (b - a) * t; };
  const Lanes c000 = at(0), c100 = at(1), c010 = at(dy), c110 = at(dy + 1);
  const Lanes c001 = at(dz), c101 = at(dz + 1), c011 = at(dz + dy), c111 = at(dz + dy + 1);
  // Along x on the four edges, along y on the two faces, then along z.
  Lanes face0[9];
  Lanes face1[9];
  for (std::uint32_t ix = 0; ix < 3; ++ix) {
    const float t = kCellCentres[ix];
    const Lanes a0 = mix(c000, c100, t);
    const Lanes b0 = mix(c010, c110, t);
    const Lanes a1 = mix(c001, c101, t);
    const Lanes b1 = mix(c011, c111, t);
    for (std::uint32_t iy = 0; iy < 3; ++iy) {
      face0[ix + 3 * iy] = mix(a0, b0, kCellCentres[iy]);
      face1[ix + 3 * iy] = mix(a1, b1, kCellCentres[iy]);
    }
  }
  const Lanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
  Bits mask = {0, 0, 0, 0};
  for (std::uint32_t iz = 0; iz < 3; ++iz) {
    for (std::uint32_t f = 0; f < 9; ++f) {
      const Lanes v = mix(face0[f], face1[f], kCellCentres[iz]);
      mask |= (v > zero) & (1 << (f + 9 * iz));
    }
  }
  return {static_cast<std::uint32_t>(mask[0]), static_cast<std::uint32_t>(mask[1]),
          static_cast<std::uint32_t>(mask[2]), static_cast<std::uint32_t>(mask[3])};
}

/// For a row of 16 blocks whose corner codes start at `k` (rows `dy` apart along y, `dz`
/// along z): bit x set when the seven samples of block x's stencil hold the same code.
std::uint32_t codes_same(const std::int32_t* k, std::ptrdiff_t dy, std::ptrdiff_t dz) {
  std::uint32_t mask = 0;
#if defined(__SSE2__)
  const auto at = [](const std::int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  for (std::ptrdiff_t x = 0; x < 16; x += 4) {
    const __m128i c = at(k + x);
    __m128i same =
        _mm_and_si128(_mm_cmpeq_epi32(c, at(k + x - 1)), _mm_cmpeq_epi32(c, at(k + x + 1)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(c, at(k + x - dy)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(c, at(k + x + dy)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(c, at(k + x - dz)));
    same = _mm_and_si128(same, _mm_cmpeq_epi32(c, at(k + x + dz)));
    mask |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(same))) << x;
  }
#else
  for (std::ptrdiff_t x = 0; x < 16; ++x) {
    const std::int32_t c = k[x];
    const bool same = k[x - 1] == c && k[x + 1] == c && k[x - dy] == c && k[x + dy] == c &&
                      k[x - dz] == c && k[x + dz] == c;
    mask |= static_cast<std::uint32_t>(same) << x;
  }
#endif
  return mask;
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

/// The layers that can take a block of code `code`, in order: at most `kListedLayers` of
/// them (`all` false when there are more; then a block looks through every layer).
struct CodeLayers {
  std::array<const Layer*, kListedLayers> taking;
  std::size_t listed = 0;
  bool all = true;

  CodeLayers(std::span<const Layer> layers, std::int32_t code) {
    for (const Layer& l : layers) {
      if (l.code != -1 && l.code != code) continue;
      if (listed == taking.size()) {
        all = false;
        break;
      }
      taking[listed++] = &l;
    }
  }
  /// The first layer that matches depth `v` (as `matching_layer` finds it), or null.
  const Layer* match(std::span<const Layer> layers, std::int32_t code, float v) const {
    if (!all) return matching_layer(layers, code, v);
    for (std::size_t t = 0; t < listed; ++t) {
      if (taking[t]->from <= v && v < taking[t]->to) return taking[t];
    }
    return nullptr;
  }
  /// Whether no layer can take a block of the code.
  bool none() const { return all && listed == 0; }
};

/// The surface layers of a block of `buffer` whose stencil's samples do not all lie on one
/// side of the surface with one code, and one of whose eight corners is above 0 (when none
/// is no cell is, since the cells mix the corners with weights between 0 and 1). `block_code`
/// is the code its corner takes for every cell: the code is never interpolated.
void layer_cells(ChunkBuffer& buffer, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                 std::span<const float, kCornerSamples> d, std::span<const Layer> layers,
                 std::int32_t block_code, const CodeLayers& taking) {
  if (taking.none()) return;
  const CellValues values = trilinear_cells(d, x + 1, y + 1, z + 1);
  // Only the claimed cells are written, so the block's own cells are never read.
  CellMaterials cells{};
  std::uint32_t claimed = 0;
  for (std::uint32_t inside = positive_cells(values); inside != 0; inside &= inside - 1) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(inside));
    if (const Layer* l = taking.match(layers, block_code, values[k])) {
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
    // A copy of a fixed size between distinct arrays, done in place (a copy_n of a row
    // became a call per row).
    std::memcpy(row + kCarriedPlanes, carry.rest.data() + own * rest, rest * sizeof(float));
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
  // Per corner row, which samples are above 0: a row of blocks compares its stencils with a
  // few bit operations.
  RowMasks inside;
  row_masks(c, 0.0f, inside);
  // A boundary block's cells mix the fill into what the block holds: only the cells the
  // fill claims are written, in place (the block's cells are never read back). The block
  // is expanded even when it claims none, as a write of all its cells would. `corner_in`:
  // whether any of the block's eight corners is above 0.
  const auto boundary = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z,
                            bool corner_in) -> Step {
    // Smooth cells mix the block's eight corners with weights between 0 and 1: when no
    // corner is above 0 no cell is (as in `layer_cells`).
    if (detail == FillDetail::Smooth && !corner_in) {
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
  // The smooth boundary blocks' cells above 0, worked out four blocks at a time.
  std::array<std::uint32_t, kChunkBlocks> later_cells;
  std::size_t later_count = 0;
  // Smooth whole rows over block storage lie one after another along y: those of one plane
  // are written together once it is done (nothing expands the storage before the boundary
  // blocks).
  const bool rows_in_blocks = whole_first && !is_expanded();
  for (std::uint32_t z = 0; z < 16; ++z) {
    std::uint32_t full_rows = 0;  // bit y: row (y, z) is inside
    for (std::uint32_t y = 0; y < 16; ++y) {
      const std::uint32_t* row = inside.data() + (y + 1) + kCornerAxis * (z + 1);
      const std::uint32_t one_side = stencil_same(row);
      const std::uint32_t in = row[0] >> 1 & 0xFFFFu;
      // Most rows lie wholly on one side.
      if (one_side == 0xFFFFu) {
        if (in == 0) continue;
        if (in == 0xFFFFu) {
          if (rows_in_blocks) {
            full_rows |= 1u << y;
          } else {
            set_run(0, 16, y, z, material);
          }
          continue;
        }
      }
      // Whole blocks inside go in as runs along the row, ended by a block outside or a
      // boundary block.
      const std::uint32_t edge = ~one_side & 0xFFFFu;
      const std::uint32_t whole_in = one_side & in;
      const std::uint32_t corner_in = any_corner_set(row);
      std::array<std::uint32_t, 4> four{};
      std::uint32_t four_at = 16;  // the first block of `four`, none yet
      for (std::uint32_t todo = edge | whole_in; todo != 0;) {
        const auto x = static_cast<std::uint32_t>(std::countr_zero(todo));
        if ((edge >> x & 1u) != 0) {
          if (whole_first) {
            // The cells of the block's group of four, once per group; a group with no
            // corner above 0 has no cell above 0 either.
            if ((x & ~3u) != four_at) {
              four_at = x & ~3u;
              if ((corner_in >> four_at & 0xFu) != 0) {
                four = positive_cells_of_four(c, four_at, y, z);
              } else {
                four.fill(0);
              }
            }
            later_cells[later_count] = four[x & 3];
            later[later_count++] = static_cast<std::uint16_t>(x + 16 * y + 256 * z);
          } else {
            ORRVIK_TRY(boundary(x, y, z, (corner_in >> x & 1u) != 0));
          }
          todo &= todo - 1;
          continue;
        }
        const std::uint32_t end = x + static_cast<std::uint32_t>(std::countr_one(whole_in >> x));
        set_run(x, end, y, z, material);
        todo &= ~((1u << end) - 1);
      }
    }
    for (std::uint32_t rows = full_rows; rows != 0;) {
      const auto y = static_cast<std::uint32_t>(std::countr_zero(rows));
      const auto n = static_cast<std::uint32_t>(std::countr_one(rows >> y));
      std::fill_n(storage_.data() + local_block_index(0, y, z), 16 * n, material);
      rows &= ~(((1u << n) - 1) << y);
    }
  }
  for (std::size_t i = 0; i < later_count; ++i) {
    const std::uint32_t b = later[i];
    set_cells_of(b & 15, (b >> 4) & 15, b >> 8, material, later_cells[i]);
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
  const auto some_layer_has = [&](std::int32_t c) {
    return std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.code == c; });
  };
  if (!any_code) {
    const density::Interval code_bound = bound(code, seed, grid);
    const std::int32_t low = code_of(code_bound.low);
    const std::int32_t high = code_of(code_bound.high);
    if (high < low || !std::any_of(layers.begin(), layers.end(), [&](const Layer& l) {
          return low <= l.code && l.code <= high;
        })) {
      return {};
    }
  }
  // The depth first: it decides which blocks any layer can reach, and the codes are needed
  // only around those.
  std::vector<float>& depths = memory_.values;
  ORRVIK_TRY(evaluate_corners(depth, seed, depths));
  const std::span<const float, kCornerSamples> d(depths.data(), kCornerSamples);
  // Per corner row, which samples are above 0 and which below `top`.
  RowMasks inside;
  RowMasks shallow;
  row_masks(d, 0.0f, inside, top, &shallow);
  // A block is written only where its corner lies strictly between 0 and `top` (a whole
  // block), or where a cell does (a boundary block). Its cells mix its eight corners with
  // weights between 0 and 1, so they lie within the corners' range: when no corner is above 0
  // no cell is, and when none is below `top` (NaN counting as not below) none is either. A
  // row of blocks neither can reach is dead: per z, bit y of `live`.
  std::array<std::uint32_t, 16> live{};
  std::uint32_t y_lo = 16;
  std::uint32_t y_hi = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      const std::size_t r = (y + 1) + kCornerAxis * (z + 1);
      const auto four = [&](const RowMasks& m) {
        return (m[r] | m[r + 1] | m[r + kCornerAxis] | m[r + kCornerAxis + 1]) & kInnerSamples;
      };
      if (four(inside) == 0 || four(shallow) == 0) continue;
      live[z] |= 1u << y;
      y_lo = std::min(y_lo, y);
      y_hi = std::max(y_hi, y);
    }
  }
  if (y_lo > y_hi) return {};
  // The codes over the corner planes the live rows' stencils reach (y_lo to y_hi + 2); a grid
  // that starts some planes higher forms the same positions when they are exact.
  density::Grid3 code_grid = grid;
  std::uint32_t y0 = 0;
  if (exact_positions(grid)) {
    y0 = y_lo;
    code_grid.ny = y_hi - y_lo + 3;
    code_grid.origin_y = grid.origin_y + static_cast<float>(y0);
  }
  std::vector<float>& code_values = memory_.code_values;
  code_values.resize(static_cast<std::size_t>(code_grid.count()));
  ORRVIK_TRY(code.evaluate_with(seed, code_grid, code_values, memory_.chunk));
  // Most chunks take one code throughout, often as one value: then every stencil agrees on
  // it. (Passes that vectorise, without an early exit.)
  std::uint32_t differ_bits = 0;
  const std::uint32_t first_bits = std::bit_cast<std::uint32_t>(code_values[0]);
  for (const float v : code_values) differ_bits |= std::bit_cast<std::uint32_t>(v) ^ first_bits;
  std::int32_t one_code = code_of(code_values[0]);
  bool one_code_everywhere = differ_bits == 0;
  std::vector<std::int32_t>& codes = memory_.codes;
  if (!one_code_everywhere) {
    // Each sample's code once; the blocks' stencils read every sample up to seven times.
    codes.resize(code_values.size());
    std::transform(code_values.begin(), code_values.end(), codes.begin(), code_of);
    std::int32_t differ = 0;
    for (const std::int32_t c : codes) differ |= c ^ codes[0];
    one_code_everywhere = differ == 0;
  }
  if (!any_code) {
    const bool met = one_code_everywhere ? some_layer_has(one_code)
                                         : std::any_of(codes.begin(), codes.end(), some_layer_has);
    if (!met) return {};
  }
  const std::optional<CodeLayers> everywhere =
      one_code_everywhere ? std::optional<CodeLayers>(std::in_place, layers, one_code)
                          : std::nullopt;
  // Where codes differ, the layers of the last block's code.
  std::optional<CodeLayers> own;
  std::int32_t own_code = 0;
  constexpr std::ptrdiff_t code_dy = kCornerAxis;
  const auto code_dz = static_cast<std::ptrdiff_t>(kCornerAxis * code_grid.ny);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = y_lo; y <= y_hi; ++y) {
      if ((live[z] >> y & 1u) == 0) continue;
      const std::size_t r = (y + 1) + kCornerAxis * (z + 1);
      // The codes of the row's corners (x = 1 to 16).
      const std::int32_t* row_codes =
          one_code_everywhere ? nullptr
                              : codes.data() + 1 + code_dy * (y + 1 - y0) + code_dz * (z + 1);
      // Blocks whose seven stencil samples lie on one side with one code: their corner
      // decides the whole block.
      const std::uint32_t same =
          stencil_same(inside.data() + r) &
          (one_code_everywhere ? 0xFFFFu : codes_same(row_codes, code_dy, code_dz));
      const std::uint32_t corner_between = (inside[r] & shallow[r]) >> 1 & 0xFFFFu;
      const std::uint32_t corner_in = any_corner_set(inside.data() + r);
      // Most whole blocks lie deeper than every layer: they are passed over without looking
      // through the layers.
      const std::uint32_t work = (same & corner_between) | (~same & corner_in & 0xFFFFu);
      for (std::uint32_t todo = work; todo != 0; todo &= todo - 1) {
        const auto x = static_cast<std::uint32_t>(std::countr_zero(todo));
        const std::int32_t block_code = one_code_everywhere ? one_code : row_codes[x];
        if (!everywhere && (!own || own_code != block_code)) {
          own.emplace(layers, block_code);
          own_code = block_code;
        }
        const CodeLayers& taking = everywhere ? *everywhere : *own;
        if ((same >> x & 1u) != 0) {
          const float v = d[corner_at(x + 1, y + 1, z + 1)];
          if (const Layer* l = taking.match(layers, block_code, v)) set_block(x, y, z, l->material);
          continue;
        }
        layer_cells(*this, x, y, z, d, layers, block_code, taking);
      }
    }
  }
  return {};
}

}  // namespace orrvik_core::detgen::buffer
