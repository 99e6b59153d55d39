// The fractal fills of simplex noise: batches of positions summed octave by octave, the
// kernels per instruction set, and the lattice tables a fill reads its gradients from. The
// per-sample functions are in noise_sample.h, the noise bounds in noise_bound.cpp.
#include "core/detgen/noise.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/detgen/noise_avx2.h"
#include "core/detgen/noise_avx512.h"
#include "core/detgen/noise_sample.h"

namespace orrvik_core::detgen::noise {

using namespace detail;

namespace {

/// Samples evaluated together by a fill; small enough to stay in the first-level cache.
constexpr std::size_t kBatch = 128;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return std::numeric_limits<std::uint64_t>::max();
  return p;
}

/// The gradient indices of every lattice cell a fill's samples can reach in one octave,
/// worked out once before the batches: the cell whose lower corner is point (i0 + a, j0 + b,
/// k0 + c) at a + ni·b + nij·c, its eight corners' indices in one word, corner (x, y, z)
/// (each 0 or 1) in bits 4·(x + 2y + 4z) up. A sample then reads its cell's word instead of
/// hashing its four corners.
struct LatticeTable {
  const std::int32_t* gradients = nullptr;  // null: the octave hashes per sample
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
  std::int32_t ni = 0, nij = 0;
};

/// As `simplex_3d_at`, the corners' gradients read from `table`, which holds the sample's
/// lattice cell.
[[gnu::always_inline]] inline float simplex_3d_tabled_at(const LatticeTable& table,
                                                         const Simplex3& c) {
  const std::int32_t base =
      (c.i - table.i0) + table.ni * (c.j - table.j0) + table.nij * (c.k - table.k0);
  const auto word = static_cast<std::uint32_t>(table.gradients[base]);
  const auto corner = [word](std::int32_t x, std::int32_t y, std::int32_t z) {
    return (word >> static_cast<std::uint32_t>(4 * (x + 2 * y + 4 * z))) & 15u;
  };
  return simplex_3d_sum(c, word & 15u, corner(c.i1, c.j1, c.k1), corner(c.i2, c.j2, c.k2),
                        word >> 28);
}
[[gnu::always_inline]] inline float simplex_3d_tabled(const LatticeTable& table, float x, float y,
                                                      float z) {
  return simplex_3d_tabled_at(table, locate_3d(x, y, z));
}

/// Walks the grid indices (a, b, c) of consecutive output samples.
struct Cursor3 {
  std::uint64_t a = 0, b = 0, c = 0;
  const Grid3& grid;

  Cursor3(const Grid3& g, std::uint64_t first) : grid(g) {
    a = first % g.nx;
    const std::uint64_t row = first / g.nx;
    b = row % g.ny;
    c = row / g.ny;
  }
  void next() {
    if (++a < grid.nx) return;
    a = 0;
    if (++b < grid.ny) return;
    b = 0;
    ++c;
  }
  /// `run` steps of `next` that stay in the row: at most nx − a.
  void along_row(std::uint64_t run) {
    a += run;
    if (a < grid.nx) return;
    a = 0;
    if (++b < grid.ny) return;
    b = 0;
    ++c;
  }
};

/// The positions of one batch of samples.
struct Positions {
  float x[kBatch];
  float y[kBatch];
  float z[kBatch];
};

/// The lattice tables of a fill's octaves, one per octave (a null one hashes).
using LatticeTables = std::array<LatticeTable, kMaxOctaves>;

/// Adds one tabled octave of 3D noise over a batch to `sum` (or two noises' octaves to
/// `sum_a` and `sum_b`, over the same cells): the loop over the scalar functions, which the
/// compiler vectorises for each instruction set.
struct LoopTabled {
  [[gnu::always_inline]] static void add(const LatticeTable& t, float freq, float amp,
                                         const Positions& p, std::size_t n, float* sum) {
    for (std::size_t k = 0; k < n; ++k) {
      const float v = simplex_3d_tabled(t, p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
      sum[k] = sum[k] + v * amp;
    }
  }
  [[gnu::always_inline]] static void add_pair(const LatticeTable& a, const LatticeTable& b,
                                              float freq, float amp, const Positions& p,
                                              std::size_t n, float* sum_a, float* sum_b) {
    for (std::size_t k = 0; k < n; ++k) {
      const Simplex3 c = locate_3d(p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
      sum_a[k] = sum_a[k] + simplex_3d_tabled_at(a, c) * amp;
      sum_b[k] = sum_b[k] + simplex_3d_tabled_at(b, c) * amp;
    }
  }
};

/// Adds one octave of 3D noise over a batch to `sum`, its corners' gradients read from
/// `table` when there is one (by `Tabled`), else hashed.
template <class Tabled>
[[gnu::always_inline]] inline void add_octave_3d(const LatticeTable* table, std::uint64_t seed,
                                                 float freq, float amp, const Positions& p,
                                                 std::size_t n, float* sum) {
  if (table != nullptr) {
    Tabled::add(*table, freq, amp, p, n, sum);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const float v = simplex_3d_at(seed, p.x[k] * freq, p.y[k] * freq, p.z[k] * freq);
    sum[k] = sum[k] + v * amp;
  }
}

/// The fractal sum of a batch of positions in 2 or 3 dimensions; a 3D sum reads the
/// gradients of an octave with a lattice table from it.
template <int Dims, class Tabled = LoopTabled>
[[gnu::always_inline]] inline void sum_body(const Octaves& octaves, const LatticeTables* tables,
                                            const Positions& p, std::size_t n, float* out) {
  float sum[kBatch];
  for (std::size_t k = 0; k < n; ++k) sum[k] = 0.0f;
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    const std::uint64_t seed = octaves.seed[o];
    const float amp = octaves.amp[o];
    const float freq = octaves.freq[o];
    if constexpr (Dims == 3) {
      const bool tabled = tables != nullptr && (*tables)[o].gradients != nullptr;
      add_octave_3d<Tabled>(tabled ? &(*tables)[o] : nullptr, seed, freq, amp, p, n, sum);
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        const float v = simplex_2d_at(seed, p.x[k] * freq, p.y[k] * freq);
        sum[k] = sum[k] + v * amp;
      }
    }
  }
  const float total = octaves.total;
  for (std::size_t k = 0; k < n; ++k) out[k] = sum[k] / total;
}

/// The fractal sums of two 3D noises whose parameters are the same (only the octaves'
/// seeds differ) over one batch, each exactly as `sum_body` gives it alone.
template <class Tabled = LoopTabled>
[[gnu::always_inline]] inline void sum_pair_body(const Octaves& a, const LatticeTables* ta,
                                                 const Octaves& b, const LatticeTables* tb,
                                                 const Positions& p, std::size_t n, float* out_a,
                                                 float* out_b) {
  float sum_a[kBatch];
  float sum_b[kBatch];
  for (std::size_t k = 0; k < n; ++k) {
    sum_a[k] = 0.0f;
    sum_b[k] = 0.0f;
  }
  const auto table_of = [](const LatticeTables* t, std::uint32_t o) -> const LatticeTable* {
    return t != nullptr && (*t)[o].gradients != nullptr ? &(*t)[o] : nullptr;
  };
  for (std::uint32_t o = 0; o < a.count; ++o) {
    const float amp = a.amp[o];
    const float freq = a.freq[o];
    const LatticeTable* table_a = table_of(ta, o);
    const LatticeTable* table_b = table_of(tb, o);
    if (table_a != nullptr && table_b != nullptr) {
      Tabled::add_pair(*table_a, *table_b, freq, amp, p, n, sum_a, sum_b);
      continue;
    }
    // Without both tables each noise takes its own loop, as alone (a choice per sample
    // would keep the loop from vectorising).
    add_octave_3d<Tabled>(table_a, a.seed[o], freq, amp, p, n, sum_a);
    add_octave_3d<Tabled>(table_b, b.seed[o], freq, amp, p, n, sum_b);
  }
  const float total = a.total;
  for (std::size_t k = 0; k < n; ++k) {
    out_a[k] = sum_a[k] / total;
    out_b[k] = sum_b[k] / total;
  }
}

// The batch kernels, compiled once per instruction set. Vector width is all that differs:
// IEEE single-precision operations give the same bits in every unit, and no variant may
// contract a product and a sum (the whole build has -ffp-contract=off).
using SumFn = void (*)(const Octaves&, const LatticeTables*, const Positions&, std::size_t, float*);
using PairFn = void (*)(const Octaves&, const LatticeTables*, const Octaves&, const LatticeTables*,
                        const Positions&, std::size_t, float*, float*);

struct Kernel {
  std::string_view name;
  SumFn sum_3d;
  SumFn sum_2d;
  PairFn sum_3d_pair;
};

void sum_3d_pair_generic(const Octaves& a, const LatticeTables* ta, const Octaves& b,
                         const LatticeTables* tb, const Positions& p, std::size_t n, float* out_a,
                         float* out_b) {
  sum_pair_body(a, ta, b, tb, p, n, out_a, out_b);
}

void sum_3d_generic(const Octaves& o, const LatticeTables* t, const Positions& p, std::size_t n,
                    float* out) {
  sum_body<3>(o, t, p, n, out);
}
void sum_2d_generic(const Octaves& o, const LatticeTables* t, const Positions& p, std::size_t n,
                    float* out) {
  sum_body<2>(o, t, p, n, out);
}

#if ORRVIK_NOISE_VARIANTS
// The hand-written kernels for the tabled octaves (noise_avx512.cpp, noise_avx2.cpp); the
// hashed octaves and 2D stay the compiler's loops for the same instruction set.
template <hand::WordLoad kLoad, auto kAdd, auto kAddPair>
struct HandTabled {
  static hand::Table table_of(const LatticeTable& t) {
    return {t.gradients, t.i0, t.j0, t.k0, t.ni, t.nij};
  }
  static void add(const LatticeTable& t, float freq, float amp, const Positions& p, std::size_t n,
                  float* sum) {
    kAdd(kLoad, table_of(t), freq, amp, p.x, p.y, p.z, n, sum);
  }
  static void add_pair(const LatticeTable& a, const LatticeTable& b, float freq, float amp,
                       const Positions& p, std::size_t n, float* sum_a, float* sum_b) {
    kAddPair(kLoad, table_of(a), table_of(b), freq, amp, p.x, p.y, p.z, n, sum_a, sum_b);
  }
};
// AVX-512: its lanes read their cell words with one gather: even on AMD processors, whose
// gathers are slow alone, the fills ran faster with it than with sixteen scalar loads
// (bench_noise), which stay a variant to measure other processors by.
template <hand::WordLoad kLoad>
using Avx512Tabled = HandTabled<kLoad, avx512::add_octave, avx512::add_octave_pair>;
// AVX2, for processors without AVX-512: its lanes read their cell words with scalar loads,
// in a pass of their own between locating the samples and working out the corners. On Zen 3
// that ran as fast as one gather a vector and a little faster in the paired fills
// (bench_noise); before the passes were split, the gather was much the faster, the loads
// then waiting on the arithmetic just before them. The gather stays a variant.
template <hand::WordLoad kLoad>
using Avx2Tabled = HandTabled<kLoad, avx2::add_octave, avx2::add_octave_pair>;

template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v3")]] void sum_3d_v3(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<3, Tabled>(o, t, p, n, out);
}
[[gnu::target("arch=x86-64-v3")]] void sum_2d_v3(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<2>(o, t, p, n, out);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v3")]] void sum_3d_pair_v3(const Octaves& a, const LatticeTables* ta,
                                                      const Octaves& b, const LatticeTables* tb,
                                                      const Positions& p, std::size_t n,
                                                      float* out_a, float* out_b) {
  sum_pair_body<Tabled>(a, ta, b, tb, p, n, out_a, out_b);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v4")]] void sum_3d_v4(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<3, Tabled>(o, t, p, n, out);
}
[[gnu::target("arch=x86-64-v4")]] void sum_2d_v4(const Octaves& o, const LatticeTables* t,
                                                 const Positions& p, std::size_t n, float* out) {
  sum_body<2>(o, t, p, n, out);
}
template <class Tabled = LoopTabled>
[[gnu::target("arch=x86-64-v4")]] void sum_3d_pair_v4(const Octaves& a, const LatticeTables* ta,
                                                      const Octaves& b, const LatticeTables* tb,
                                                      const Positions& p, std::size_t n,
                                                      float* out_a, float* out_b) {
  sum_pair_body<Tabled>(a, ta, b, tb, p, n, out_a, out_b);
}
#endif

/// The kernels this processor runs, best first; "generic" (the build's own target) is last.
std::vector<Kernel> runnable_kernels() {
  std::vector<Kernel> kernels;
#if ORRVIK_NOISE_VARIANTS
  __builtin_cpu_init();
  using hand::WordLoad;
  if (__builtin_cpu_supports("x86-64-v4")) {
    kernels.push_back({"avx512", sum_3d_v4<Avx512Tabled<WordLoad::gather>>, sum_2d_v4,
                       sum_3d_pair_v4<Avx512Tabled<WordLoad::gather>>});
    kernels.push_back({"avx512-loads", sum_3d_v4<Avx512Tabled<WordLoad::scalar>>, sum_2d_v4,
                       sum_3d_pair_v4<Avx512Tabled<WordLoad::scalar>>});
    kernels.push_back({"x86-64-v4", sum_3d_v4<>, sum_2d_v4, sum_3d_pair_v4<>});
  }
  if (__builtin_cpu_supports("x86-64-v3")) {
    kernels.push_back({"avx2", sum_3d_v3<Avx2Tabled<WordLoad::scalar>>, sum_2d_v3,
                       sum_3d_pair_v3<Avx2Tabled<WordLoad::scalar>>});
    kernels.push_back({"avx2-gather", sum_3d_v3<Avx2Tabled<WordLoad::gather>>, sum_2d_v3,
                       sum_3d_pair_v3<Avx2Tabled<WordLoad::gather>>});
    kernels.push_back({"x86-64-v3", sum_3d_v3<>, sum_2d_v3, sum_3d_pair_v3<>});
  }
#endif
  kernels.push_back({"generic", sum_3d_generic, sum_2d_generic, sum_3d_pair_generic});
  return kernels;
}

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> list = runnable_kernels();
  return list;
}

const Kernel* kernel_named(std::string_view name) {
  for (const Kernel& k : kernels()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

std::uint64_t Grid3::count() const {
  return saturating_product(saturating_product(nx, ny), nz);
}

std::uint64_t Grid2::count() const {
  return saturating_product(width, height);
}

std::string BufferSizeMismatch::message() const {
  return fmt::format("buffer holds {} samples but the region needs {}", given, needed);
}

float simplex_2d(std::uint64_t seed, float x, float y) {
  return simplex_2d_at(seed, x, y);
}

float simplex_3d(std::uint64_t seed, float x, float y, float z) {
  return simplex_3d_at(seed, x, y, z);
}

namespace {

/// The lowest and highest position a fill takes on one axis: samples 0 and n − 1, formed
/// as the fill forms them (each step is monotone, so the ends bound every sample between).
Interval axis_extent(std::uint64_t n, float origin, float step, const std::array<float, 3>* stretch,
                     std::size_t axis) {
  float a = static_cast<float>(std::uint64_t{0}) * step + origin;
  float b = static_cast<float>(n - 1) * step + origin;
  if (stretch != nullptr) {
    a = a / (*stretch)[axis];
    b = b / (*stretch)[axis];
  }
  // A NaN end (0 / 0 under a zero stretch) would drop out of the min and max, and the table
  // would miss the samples whose NaN floors to cell 0: such an axis takes no table.
  if (a != a) return {a, a};
  if (b != b) return {b, b};
  return {min_of(a, b), max_of(a, b)};
}

/// The most gradients one fill's lattice tables hold together, and the most lattice points
/// a table spans along x.
constexpr std::size_t kMaxLatticePoints = 16384;
constexpr std::size_t kMaxTableAxis = 256;

/// Works out the lattice tables of the octaves whose samples reach no more lattice points
/// than the fill has samples (a table costs a hash per point, a sample four per octave).
/// False when no octave takes one. The tables live in per-thread memory until the next fill.
bool lattice_tables(const Octaves& octaves, const Grid3& grid, const std::array<float, 3>* stretch,
                    std::size_t samples, LatticeTables& tables, std::size_t slot = 0) {
  thread_local std::array<std::vector<std::int32_t>, 2> memories;
  std::vector<std::int32_t>& memory = memories[slot];
  const Interval ex = axis_extent(grid.nx, grid.origin_x, grid.step, stretch, 0);
  const Interval ey = axis_extent(grid.ny, grid.origin_y, grid.step, stretch, 1);
  const Interval ez = axis_extent(grid.nz, grid.origin_z, grid.step, stretch, 2);
  struct Box {
    std::int32_t i0, j0, k0, ni, nj, nk;
  };
  std::array<Box, kMaxOctaves> boxes{};
  std::array<bool, kMaxOctaves> taken{};
  std::size_t total = 0;
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    const float f = octaves.freq[o];
    // The scaled and clamped ends, as `locate_3d` forms them: a product with a negative
    // frequency swaps the ends.
    const auto scaled = [f](const Interval& e) {
      const float a = clamp_coord(e.low * f);
      const float b = clamp_coord(e.high * f);
      return Interval{min_of(a, b), max_of(a, b)};
    };
    const Interval x = scaled(ex);
    const Interval y = scaled(ey);
    const Interval z = scaled(ez);
    const bool finite = x.low == x.low && x.high == x.high && y.low == y.low && y.high == y.high &&
                        z.low == z.low && z.high == z.high;
    if (!finite) continue;
    const float s_lo = ((x.low + y.low) + z.low) * kF3;
    const float s_hi = ((x.high + y.high) + z.high) * kF3;
    Box b{lattice_floor(x.low + s_lo),
          lattice_floor(y.low + s_lo),
          lattice_floor(z.low + s_lo),
          0,
          0,
          0};
    // Each axis reaches from its lowest lower corner to one past its highest.
    const auto extent = [](std::int32_t lo, std::int32_t hi) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 2;
    };
    const std::uint64_t ni = extent(b.i0, lattice_floor(x.high + s_hi));
    const std::uint64_t nj = extent(b.j0, lattice_floor(y.high + s_hi));
    const std::uint64_t nk = extent(b.k0, lattice_floor(z.high + s_hi));
    if (ni > kMaxTableAxis || nj > kMaxLatticePoints || nk > kMaxLatticePoints) continue;
    const std::uint64_t points = ni * nj * nk;
    if (points > samples || total + points > kMaxLatticePoints) continue;
    b.ni = static_cast<std::int32_t>(ni);
    b.nj = static_cast<std::int32_t>(nj);
    b.nk = static_cast<std::int32_t>(nk);
    boxes[o] = b;
    taken[o] = true;
    total += points;
  }
  if (total == 0) return false;
  if (memory.size() < total) memory.resize(total);
  std::int32_t* next = memory.data();
  for (std::uint32_t o = 0; o < octaves.count; ++o) {
    tables[o] = {};
    if (!taken[o]) continue;
    const Box& b = boxes[o];
    const std::uint64_t seed = octaves.seed[o];
    // Each axis's hash terms once; a point XORs its three into the seed.
    std::array<std::uint64_t, kMaxTableAxis> hx;
    for (std::int32_t a = 0; a < b.ni; ++a) hx[a] = axis_term(b.i0 + a, kHashX);
    std::int32_t* to = next;
    for (std::int32_t c = 0; c < b.nk; ++c) {
      const std::uint64_t hz = seed ^ axis_term(b.k0 + c, kHashZ);
      for (std::int32_t r = 0; r < b.nj; ++r) {
        const std::uint64_t hyz = hz ^ axis_term(b.j0 + r, kHashY);
        for (std::int32_t a = 0; a < b.ni; ++a) {
          to[a] = static_cast<std::int32_t>(gradient_index(hyz ^ hx[a], 15));
        }
        to += b.ni;
      }
    }
    // Each cell's word in place of its lower corner's index, in ascending order: a cell reads
    // only points at or after its own, none of which has been replaced yet. Points on the
    // last plane of an axis are no cell's lower corner and keep their index.
    const std::int32_t ni = b.ni;
    const std::int32_t nij = b.ni * b.nj;
    for (std::int32_t c = 0; c + 1 < b.nk; ++c) {
      for (std::int32_t r = 0; r + 1 < b.nj; ++r) {
        std::int32_t* row = next + ni * r + nij * c;
        for (std::int32_t a = 0; a + 1 < ni; ++a) {
          const std::int32_t* g = row + a;
          std::uint32_t word = 0;
          for (std::uint32_t k = 0; k < 8; ++k) {
            const std::int32_t at = static_cast<std::int32_t>(k & 1u) +
                                    ni * static_cast<std::int32_t>((k >> 1) & 1u) +
                                    nij * static_cast<std::int32_t>(k >> 2);
            word |= static_cast<std::uint32_t>(g[at]) << (4 * k);
          }
          row[a] = static_cast<std::int32_t>(word);
        }
      }
    }
    tables[o] = {next, b.i0, b.j0, b.k0, ni, nij};
    next = to;
  }
  return true;
}

/// Calls `sum(p, n, done)` for each batch of the positions of samples `first` to
/// `first + count - 1` of `grid` (each divided by `stretch` when given), `done` the samples
/// before the batch.
template <class Sum>
void each_batch_3d(const Grid3& grid, const std::array<float, 3>* stretch, std::uint64_t first,
                   std::size_t count, Sum&& sum) {
  Cursor3 at(grid, first);
  Positions p;
  // A grid no wider than kAxisTable on any axis (a chunk's, a block's cells, a column) takes
  // each axis's positions from a table made once, by the same operations in the same order.
  constexpr std::uint64_t kAxisTable = 64;
  const bool tabled = grid.nx <= kAxisTable && grid.ny <= kAxisTable && grid.nz <= kAxisTable;
  std::array<std::array<float, kAxisTable>, 3> axes;
  if (tabled) {
    const std::uint64_t sizes[3] = {grid.nx, grid.ny, grid.nz};
    const float origins[3] = {grid.origin_x, grid.origin_y, grid.origin_z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      for (std::uint64_t i = 0; i < sizes[axis]; ++i) {
        const float v = static_cast<float>(i) * grid.step + origins[axis];
        axes[axis][i] = stretch != nullptr ? v / (*stretch)[axis] : v;
      }
    }
  }
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kBatch, count - done);
    if (tabled) {
      // A run of samples along a row copies the x table and repeats one y and one z.
      for (std::size_t k = 0; k < n;) {
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(n - k, grid.nx - at.a));
        const float* xs = axes[0].data() + at.a;
        const float y = axes[1][at.b];
        const float z = axes[2][at.c];
        for (std::size_t r = 0; r < run; ++r) {
          p.x[k + r] = xs[r];
          p.y[k + r] = y;
          p.z[k + r] = z;
        }
        k += run;
        at.along_row(run);
      }
      sum(p, n, done);
      done += n;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k, at.next()) {
      p.x[k] = static_cast<float>(at.a) * grid.step + grid.origin_x;
      p.y[k] = static_cast<float>(at.b) * grid.step + grid.origin_y;
      p.z[k] = static_cast<float>(at.c) * grid.step + grid.origin_z;
    }
    if (stretch != nullptr) {
      for (std::size_t k = 0; k < n; ++k) {
        p.x[k] = p.x[k] / (*stretch)[0];
        p.y[k] = p.y[k] / (*stretch)[1];
        p.z[k] = p.z[k] / (*stretch)[2];
      }
    }
    sum(p, n, done);
    done += n;
  }
}

void fill_3d_with(const Kernel& kernel, std::uint64_t seed, const Grid3& grid,
                  const NoiseParams& params, const std::array<float, 3>* stretch,
                  std::uint64_t first, std::span<float> out) {
  if (out.empty()) return;
  const Octaves octaves(seed, params);
  LatticeTables tables;
  const LatticeTables* tables_ptr =
      lattice_tables(octaves, grid, stretch, out.size(), tables) ? &tables : nullptr;
  each_batch_3d(grid, stretch, first, out.size(),
                [&](const Positions& p, std::size_t n, std::size_t done) {
                  kernel.sum_3d(octaves, tables_ptr, p, n, out.data() + done);
                });
}

void fill_3d_pair_with(const Kernel& kernel, std::uint64_t seed_a, std::uint64_t seed_b,
                       const Grid3& grid, const NoiseParams& params,
                       const std::array<float, 3>* stretch, std::uint64_t first,
                       std::span<float> out_a, std::span<float> out_b) {
  if (out_a.empty()) return;
  const Octaves a(seed_a, params);
  const Octaves b(seed_b, params);
  LatticeTables tables_a;
  LatticeTables tables_b;
  const LatticeTables* ta =
      lattice_tables(a, grid, stretch, out_a.size(), tables_a, 0) ? &tables_a : nullptr;
  const LatticeTables* tb =
      lattice_tables(b, grid, stretch, out_a.size(), tables_b, 1) ? &tables_b : nullptr;
  each_batch_3d(grid, stretch, first, out_a.size(),
                [&](const Positions& p, std::size_t n, std::size_t done) {
                  kernel.sum_3d_pair(a, ta, b, tb, p, n, out_a.data() + done, out_b.data() + done);
                });
}

void fill_2d_with(const Kernel& kernel, std::uint64_t seed, const Grid2& grid,
                  const NoiseParams& params, std::span<float> out) {
  if (out.empty()) return;
  const Octaves octaves(seed, params);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  Positions p;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kBatch, out.size() - done);
    for (std::size_t k = 0; k < n; ++k) {
      p.x[k] = static_cast<float>(a) * grid.step_x + grid.origin_x;
      p.y[k] = static_cast<float>(b) * grid.step_y + grid.origin_y;
      if (++a == grid.width) {
        a = 0;
        ++b;
      }
    }
    kernel.sum_2d(octaves, nullptr, p, n, out.data() + done);
    done += n;
  }
}

std::expected<void, BufferSizeMismatch> sized(std::uint64_t count, std::span<float> out) {
  if (out.size() != count) return std::unexpected(BufferSizeMismatch(out.size(), count));
  return {};
}

}  // namespace

void fill_3d_range(std::uint64_t seed, const Grid3& grid, const NoiseParams& params,
                   const std::array<float, 3>* stretch, std::uint64_t first, std::span<float> out) {
  fill_3d_with(kernels().front(), seed, grid, params, stretch, first, out);
}

void fill_3d_range_pair(std::uint64_t seed_a, std::uint64_t seed_b, const Grid3& grid,
                        const NoiseParams& params, const std::array<float, 3>* stretch,
                        std::uint64_t first, std::span<float> out_a, std::span<float> out_b) {
  fill_3d_pair_with(kernels().front(), seed_a, seed_b, grid, params, stretch, first, out_a,
                    out_b.first(out_a.size()));
}

bool fill_3d_pair_variant(std::string_view variant, std::uint64_t seed_a, std::uint64_t seed_b,
                          const Grid3& grid, const NoiseParams& params,
                          const std::array<float, 3>* stretch, std::span<float> out_a,
                          std::span<float> out_b) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out_a.size() != grid.count() || out_b.size() != grid.count()) {
    return false;
  }
  fill_3d_pair_with(*kernel, seed_a, seed_b, grid, params, stretch, 0, out_a, out_b);
  return true;
}

std::expected<void, BufferSizeMismatch> fill_3d(std::uint64_t seed, const Grid3& grid,
                                                const NoiseParams& params, std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_3d_with(kernels().front(), seed, grid, params, nullptr, 0, out);
  return {};
}

std::expected<void, BufferSizeMismatch> fill_3d_stretched(std::uint64_t seed, const Grid3& grid,
                                                          const NoiseParams& params,
                                                          const std::array<float, 3>& stretch,
                                                          std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_3d_with(kernels().front(), seed, grid, params, &stretch, 0, out);
  return {};
}

std::expected<void, BufferSizeMismatch> fill_2d(std::uint64_t seed, const Grid2& grid,
                                                const NoiseParams& params, std::span<float> out) {
  ORRVIK_TRY(sized(grid.count(), out));
  fill_2d_with(kernels().front(), seed, grid, params, out);
  return {};
}

std::vector<std::string_view> kernel_variants() {
  std::vector<std::string_view> names;
  for (const Kernel& k : kernels()) names.push_back(k.name);
  return names;
}

bool fill_3d_variant(std::string_view variant, std::uint64_t seed, const Grid3& grid,
                     const NoiseParams& params, std::span<float> out) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out.size() != grid.count()) return false;
  fill_3d_with(*kernel, seed, grid, params, nullptr, 0, out);
  return true;
}

bool fill_2d_variant(std::string_view variant, std::uint64_t seed, const Grid2& grid,
                     const NoiseParams& params, std::span<float> out) {
  const Kernel* kernel = kernel_named(variant);
  if (kernel == nullptr || out.size() != grid.count()) return false;
  fill_2d_with(*kernel, seed, grid, params, out);
  return true;
}

}  // namespace orrvik_core::detgen::noise
