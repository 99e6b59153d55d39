// Density programs: compile checks, the memo plan, whole-array evaluation in tiles and the
// interval bound.
#include "core/detgen/density.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "core/base/float_text.h"
#include "core/base/fnv.h"
#include "core/detgen/map.h"
#include "core/phys/body.h"

namespace orrvik_core::detgen::density {

namespace density_error {

std::string TooLong::message() const {
  return fmt::format("a density program may hold at most {} operations, not {}", kMaxOps, count);
}
std::string TooManyBuffers::message() const {
  return fmt::format("a density program may use at most {} buffers at once, not {}", kMaxDepth,
                     depth);
}
std::string StackUnderflow::message() const {
  return fmt::format("operation {} wanted {} values and the stack held {}", index, wanted, held);
}
std::string NotOneValue::message() const {
  return fmt::format("a density program must leave exactly one value, not {}", depth);
}
std::string Empty::message() const {
  return "a density program must have at least one operation";
}
std::string NotFinite::message() const {
  return fmt::format("a density program may not contain {}, which is not a finite number", what);
}
std::string StretchNotPositive::message() const {
  return "a noise stretch must be greater than zero, not " + float_text(value);
}
std::string SizeMismatch::message() const {
  return fmt::format("buffer holds {} samples but the region needs {}", given, needed);
}

}  // namespace density_error

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// The first non-finite parameter of an operation, by name, in the order compile tests them.
std::optional<std::string> first_not_finite(const Op& op) {
  const auto finite = [](float v) { return std::isfinite(v); };
  const auto params = [&](const NoiseParams& p) -> std::optional<std::string> {
    if (!finite(p.frequency)) return "a noise frequency";
    if (!finite(p.lacunarity)) return "a noise lacunarity";
    if (!finite(p.gain)) return "a noise gain";
    return std::nullopt;
  };
  if (const auto* c = std::get_if<Op::Const>(&op.kind)) {
    if (!finite(c->value)) return "a constant";
  } else if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
    if (!finite(n->amplitude)) return "a noise amplitude";
    if (auto p = params(n->params)) return p;
    for (const float s : n->stretch) {
      if (!finite(s)) return "a noise stretch";
    }
  } else if (const auto* n2 = std::get_if<Op::Noise2>(&op.kind)) {
    if (!finite(n2->amplitude)) return "a noise amplitude";
    if (auto p = params(n2->params)) return p;
  } else if (const auto* cl = std::get_if<Op::Clamp>(&op.kind)) {
    if (!finite(cl->low) || !finite(cl->high)) return "a clamp bound";
  }
  return std::nullopt;
}

void append_bits(std::string& key, const void* data, std::size_t len) {
  key.append(static_cast<const char*>(data), len);
}
void append_float(std::string& key, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  append_bits(key, &bits, sizeof bits);
}
void append_params(std::string& key, const NoiseParams& p, std::uint64_t stream) {
  append_bits(key, &p.octaves, sizeof p.octaves);
  append_float(key, p.frequency);
  append_float(key, p.lacunarity);
  append_float(key, p.gain);
  append_bits(key, &stream, sizeof stream);
}

/// The memo key of a noise-like operation (its case and every field, bit for bit), or
/// nothing for the other cases.
std::optional<std::string> memo_key(const Op& op) {
  std::string key;
  if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
    key += 'n';
    append_float(key, n->amplitude);
    for (const float s : n->stretch) append_float(key, s);
    append_params(key, n->params, n->stream);
    return key;
  }
  if (const auto* c = std::get_if<Op::Contour>(&op.kind)) {
    key += 'c';
    key += c->is_signed ? '1' : '0';
    append_params(key, c->params, c->stream);
    return key;
  }
  if (const auto* n2 = std::get_if<Op::Noise2>(&op.kind)) {
    key += '2';
    append_float(key, n2->amplitude);
    append_params(key, n2->params, n2->stream);
    return key;
  }
  return std::nullopt;
}

/// Whether two operations are the same case with every field equal, bit for bit (a map by
/// identity).
bool same_op(const Op& a, const Op& b) {
  if (a.kind.index() != b.kind.index()) return false;
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const auto params = [&](const NoiseParams& p, const NoiseParams& q) {
    return p.octaves == q.octaves && f(p.frequency) == f(q.frequency) &&
           f(p.lacunarity) == f(q.lacunarity) && f(p.gain) == f(q.gain);
  };
  return std::visit(
      [&](const auto& x) -> bool {
        using K = std::decay_t<decltype(x)>;
        const K& y = std::get<K>(b.kind);
        if constexpr (std::is_same_v<K, Op::Const>) {
          return f(x.value) == f(y.value);
        } else if constexpr (std::is_same_v<K, Op::Coord>) {
          return x.axis == y.axis;
        } else if constexpr (std::is_same_v<K, Op::Noise>) {
          return f(x.amplitude) == f(y.amplitude) && f(x.stretch[0]) == f(y.stretch[0]) &&
                 f(x.stretch[1]) == f(y.stretch[1]) && f(x.stretch[2]) == f(y.stretch[2]) &&
                 params(x.params, y.params) && x.stream == y.stream;
        } else if constexpr (std::is_same_v<K, Op::Contour>) {
          return x.is_signed == y.is_signed && params(x.params, y.params) && x.stream == y.stream;
        } else if constexpr (std::is_same_v<K, Op::Noise2>) {
          return f(x.amplitude) == f(y.amplitude) && params(x.params, y.params) &&
                 x.stream == y.stream;
        } else if constexpr (std::is_same_v<K, Op::Map>) {
          return x.map == y.map;
        } else if constexpr (std::is_same_v<K, Op::Clamp>) {
          return f(x.low) == f(y.low) && f(x.high) == f(y.high);
        } else {
          return true;  // the operators without fields
        }
      },
      a.kind);
}

bool same_ops(std::span<const Op> a, std::span<const Op> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_op);
}

bool same_grid(const Grid3& a, const Grid3& b) {
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  return a.nx == b.nx && a.ny == b.ny && a.nz == b.nz && f(a.origin_x) == f(b.origin_x) &&
         f(a.origin_y) == f(b.origin_y) && f(a.origin_z) == f(b.origin_z) && f(a.step) == f(b.step);
}

// Interval arithmetic propagates NaN: a bound that cannot be trusted must not look like a
// decision (the fills read a NaN bound as "evaluate").
bool is_nan(float v) {
  return v != v;
}
float nan_min(float a, float b) {
  return is_nan(a) || is_nan(b) ? kNaN : (b < a ? b : a);
}
float nan_max(float a, float b) {
  return is_nan(a) || is_nan(b) ? kNaN : (a < b ? b : a);
}
float min4(float a, float b, float c, float d) {
  return nan_min(nan_min(a, b), nan_min(c, d));
}
float max4(float a, float b, float c, float d) {
  return nan_max(nan_max(a, b), nan_max(c, d));
}

/// [l·amplitude, h·amplitude] put in order; a NaN end falls back to l·amplitude.
Interval scaled(const Interval& v, float amplitude) {
  const float a = v.low * amplitude;
  const float b = v.high * amplitude;
  const float lo = nan_min(a, b);
  const float hi = nan_max(a, b);
  return {is_nan(lo) ? a : lo, is_nan(hi) ? a : hi};
}

/// One axis of the box a grid's samples span.
Interval axis_box(std::uint64_t n, float origin, float step) {
  const float end = static_cast<float>(n == 0 ? 0 : n - 1) * step + origin;
  const float lo = nan_min(origin, end);
  const float hi = nan_max(origin, end);
  return {is_nan(lo) ? origin : lo, is_nan(hi) ? origin : hi};
}

/// The floor of a world coordinate as a map column: saturating, NaN gives 0.
std::int32_t column_of(float v) {
  return phys::floor_cell(v);
}

bool stretch_is_one(const std::array<float, 3>& s) {
  return s[0] == 1.0f && s[1] == 1.0f && s[2] == 1.0f;
}

/// One tile of an evaluation: grid rows [r0, r1) (a row is nx samples of one b and c),
/// which are samples [r0·nx, r1·nx).
struct Tile {
  const Grid3& grid;
  std::uint64_t r0;
  std::uint64_t r1;

  std::uint64_t first() const { return r0 * grid.nx; }
  std::size_t size() const { return static_cast<std::size_t>((r1 - r0) * grid.nx); }
  /// The ground-plane rows (values of c) the tile touches: [c0, c1).
  std::uint64_t c0() const { return r0 / grid.ny; }
  std::uint64_t c1() const { return (r1 - 1) / grid.ny + 1; }
};

/// Whether `K` is one of the two-operand operations.
template <class K>
constexpr bool kIsBinary = std::is_same_v<K, Op::Add> || std::is_same_v<K, Op::Sub> ||
                           std::is_same_v<K, Op::Mul> || std::is_same_v<K, Op::Div> ||
                           std::is_same_v<K, Op::Min> || std::is_same_v<K, Op::Max>;

/// a op b, for the two-operand cases.
template <class K>
[[gnu::always_inline]] inline float apply(float a, float b) {
  if constexpr (std::is_same_v<K, Op::Add>) {
    return a + b;
  } else if constexpr (std::is_same_v<K, Op::Sub>) {
    return a - b;
  } else if constexpr (std::is_same_v<K, Op::Mul>) {
    return a * b;
  } else if constexpr (std::is_same_v<K, Op::Div>) {
    return a / b;
  } else if constexpr (std::is_same_v<K, Op::Min>) {
    // A NaN operand is ignored; equal operands give b.
    return (a < b || b != b) ? a : b;
  } else {
    static_assert(std::is_same_v<K, Op::Max>);
    return (a > b || b != b) ? a : b;
  }
}

// The sample-by-sample loops of an evaluation, also compiled for x86-64-v4 and run so
// where the processor has it: a single-precision operation gives the same bits at every
// vector width, and no variant contracts a product and a sum (the whole build has
// -ffp-contract=off). As with the noise kernels, only a build for the baseline instruction
// set has the variant.
#if defined(__x86_64__) && !defined(__AVX__)
#define ORRVIK_DENSITY_VARIANTS 1
#else
#define ORRVIK_DENSITY_VARIANTS 0
#endif

#if ORRVIK_DENSITY_VARIANTS
bool has_v4() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4") != 0;
  }();
  return has;
}

template <class Loop, class... A>
[[gnu::target("arch=x86-64-v4")]] void run_v4(A... args) {
  Loop::run(args...);
}
#endif

/// `Loop::run(args...)`, its x86-64-v4 build where the processor runs it.
template <class Loop, class... A>
void run_widest(A... args) {
#if ORRVIK_DENSITY_VARIANTS
  if (has_v4()) return run_v4<Loop>(args...);
#endif
  Loop::run(args...);
}

// Each loop writes `out` from its operands; `out` may be the first operand itself (the value
// worked in place) and is no other operand. Both forms are written out, so that each
// vectorises without a run-time overlap test that the in-place case would fail.
template <class K>
struct BinaryLoop {
  [[gnu::always_inline]] static inline void run(float* out, const float* a, const float* b,
                                                std::size_t n) {
    if (out == a) {
      for (std::size_t s = 0; s < n; ++s) out[s] = apply<K>(out[s], b[s]);
      return;
    }
    float* __restrict o = out;
    for (std::size_t s = 0; s < n; ++s) o[s] = apply<K>(a[s], b[s]);
  }
};
template <class K>
struct BinaryWithLoop {
  [[gnu::always_inline]] static inline void run(float* out, const float* a, float b,
                                                std::size_t n) {
    if (out == a) {
      for (std::size_t s = 0; s < n; ++s) out[s] = apply<K>(out[s], b);
      return;
    }
    float* __restrict o = out;
    for (std::size_t s = 0; s < n; ++s) o[s] = apply<K>(a[s], b);
  }
};
struct AbsLoop {
  [[gnu::always_inline]] static inline float one(float v) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu);
  }
  [[gnu::always_inline]] static inline void run(float* out, const float* a, std::size_t n) {
    if (out == a) {
      for (std::size_t s = 0; s < n; ++s) out[s] = one(out[s]);
      return;
    }
    float* __restrict o = out;
    for (std::size_t s = 0; s < n; ++s) o[s] = one(a[s]);
  }
};
struct ClampLoop {
  [[gnu::always_inline]] static inline float one(float v, float low, float high) {
    const float u = low > v ? low : v;
    return high < u ? high : u;
  }
  [[gnu::always_inline]] static inline void run(float* out, const float* a, float low, float high,
                                                std::size_t n) {
    if (out == a) {
      for (std::size_t s = 0; s < n; ++s) out[s] = one(out[s], low, high);
      return;
    }
    float* __restrict o = out;
    for (std::size_t s = 0; s < n; ++s) o[s] = one(a[s], low, high);
  }
};

/// The rows of a tile: row r holds the samples (a, r % ny, r / ny) for every a; its plane row
/// is r / ny less that of the tile's first row.
struct TileRows {
  std::size_t nx;
  std::uint64_t ny;
  std::uint64_t r0;
  std::uint64_t r1;
};

/// Calls `row(b, at, plane_at)` for every row of a tile: `at` its offset in the tile,
/// `plane_at` that of its plane row. No division per row.
template <class F>
[[gnu::always_inline]] inline void walk_rows(const TileRows& t, F&& row) {
  std::uint64_t b = t.r0 % t.ny;
  std::size_t plane_at = 0;
  std::size_t at = 0;
  for (std::uint64_t r = t.r0; r < t.r1; ++r, at += t.nx) {
    row(b, at, plane_at);
    if (++b == t.ny) {
      b = 0;
      plane_at += t.nx;
    }
  }
}

// out ← a op b over a tile where one operand is flat (one value per plane sample, the same
// at every height): the same float operation, sample by sample, as on that operand spread.
// `out` is not the flat operand.
template <class K, bool kFlatA>
struct MixedLoop {
  [[gnu::always_inline]] static inline void run(float* out, const float* a, const float* b,
                                                TileRows t) {
    walk_rows(t, [&](std::uint64_t, std::size_t at, std::size_t plane_at) {
      if constexpr (kFlatA) {
        BinaryLoop<K>::run(out + at, a + plane_at, b + at, t.nx);
      } else {
        BinaryLoop<K>::run(out + at, a + at, b + plane_at, t.nx);
      }
    });
  }
};
// out ← flat op y, y the height of each row.
template <class K>
struct FlatWithHeightLoop {
  [[gnu::always_inline]] static inline void run(float* out, const float* flat, TileRows t,
                                                float origin_y, float step) {
    walk_rows(t, [&](std::uint64_t b, std::size_t at, std::size_t plane_at) {
      BinaryWithLoop<K>::run(out + at, flat + plane_at, static_cast<float>(b) * step + origin_y,
                             t.nx);
    });
  }
};

/// out ← a op b over n samples, for the two-operand cases.
template <class K>
void binary(float* out, const float* a, const float* b, std::size_t n) {
  run_widest<BinaryLoop<K>>(out, a, b, n);
}

/// out ← a op b over n samples with the same b for all: as `binary` over n copies of b.
template <class K>
void binary_with(float* out, const float* a, float b, std::size_t n) {
  run_widest<BinaryWithLoop<K>>(out, a, b, n);
}

/// Where a kept plane's key lies in the scratch's index.
std::uint64_t plane_home(const KeptPlane::Key& k) {
  std::uint64_t h = kFnvBasis;
  const std::uint64_t origin = std::uint64_t{k.origin_x} | std::uint64_t{k.origin_z} << 32;
  for (const std::uint64_t w : {k.hash, k.seed, k.nx, k.nz, k.c0, k.c1, origin,
                                std::uint64_t{k.step}}) {
    h = fnv_mix(h, w);
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

/// The kept value under `key` of a subtree of operations `ops`, or null.
const KeptPlane* find_plane(const Scratch& s, const KeptPlane::Key& key, std::uint64_t home,
                            const std::shared_ptr<const std::vector<Op>>& ops) {
  if (s.plane_index.empty()) return nullptr;
  const std::size_t mask = s.plane_index.size() - 1;
  for (std::size_t at = home & mask; s.plane_index[at] != 0; at = (at + 1) & mask) {
    const KeptPlane& e = s.kept_planes[s.plane_index[at] - 1];
    // The same shared operations are the same program's; another program's are compared.
    if (e.home == home && e.key == key && (e.ops == ops || same_ops(*e.ops, *ops))) return &e;
  }
  return nullptr;
}

/// Takes entry `entry` out of the index, moving back the ones after it that its place let
/// pass, so that every entry stays reachable from its home without a marker.
void unindex_plane(Scratch& s, std::uint32_t entry) {
  auto& index = s.plane_index;
  const std::size_t mask = index.size() - 1;
  std::size_t hole = s.kept_planes[entry].home & mask;
  while (index[hole] != entry + 1) hole = (hole + 1) & mask;
  index[hole] = 0;
  for (std::size_t at = (hole + 1) & mask; index[at] != 0; at = (at + 1) & mask) {
    const std::size_t home = s.kept_planes[index[at] - 1].home & mask;
    // An entry whose home lies cyclically in (hole, at] is reached before the hole anyway.
    const bool stays = hole < at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (stays) continue;
    index[hole] = index[at];
    index[at] = 0;
    hole = at;
  }
}

/// A kept-plane entry for a new value under `key`: a new one until `kKeptPlanes` are in
/// use, then the oldest.
KeptPlane& new_plane(Scratch& s, const KeptPlane::Key& key, std::uint64_t home,
                     const std::shared_ptr<const std::vector<Op>>& ops) {
  if (s.plane_index.empty()) {
    s.plane_index.assign(2 * Scratch::kKeptPlanes, 0);
    s.kept_planes.reserve(Scratch::kKeptPlanes);
  }
  std::uint32_t entry = 0;
  if (s.kept_planes.size() < Scratch::kKeptPlanes) {
    s.kept_planes.emplace_back();
    entry = static_cast<std::uint32_t>(s.kept_planes.size() - 1);
  } else {
    entry = static_cast<std::uint32_t>(s.kept_plane_next);
    unindex_plane(s, entry);
    s.kept_plane_next = (s.kept_plane_next + 1) % Scratch::kKeptPlanes;
  }
  KeptPlane& e = s.kept_planes[entry];
  e.key = key;
  e.home = home;
  e.ops = ops;
  const std::size_t mask = s.plane_index.size() - 1;
  std::size_t at = home & mask;
  while (s.plane_index[at] != 0) at = (at + 1) & mask;
  s.plane_index[at] = entry + 1;
  return e;
}

/// The interval stack of a bound: as much of a vector's interface as `Density::bounds` uses.
class BoundStack {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(const Interval& v) { levels_[size_++] = v; }
  void pop_back() { --size_; }
  Interval& back() { return levels_[size_ - 1]; }
  const Interval& operator[](std::size_t i) const { return levels_[i]; }

 private:
  std::array<Interval, kMaxDepth> levels_{};
  std::size_t size_ = 0;
};

/// The bound of a fractal noise over a box, from `cache` when it holds it. `ground_plane`: the
/// noise does not depend on height, so the bound goes to the table the chunks of a column
/// share.
Interval cached_fractal_bounds(BoundsCache* cache, bool ground_plane, std::uint64_t seed,
                               const NoiseParams& params, float x0, float x1, float y0, float y1,
                               float z0, float z1) {
  if (cache == nullptr) return noise::fractal_3d_bounds(seed, params, x0, x1, y0, y1, z0, z1);
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const std::array<std::uint32_t, 12> key{static_cast<std::uint32_t>(seed),
                                          static_cast<std::uint32_t>(seed >> 32),
                                          params.octaves,
                                          bits(params.frequency),
                                          bits(params.lacunarity),
                                          bits(params.gain),
                                          bits(x0),
                                          bits(x1),
                                          bits(y0),
                                          bits(y1),
                                          bits(z0),
                                          bits(z1)};
  // FNV-1a over the key's words picks the set.
  std::uint64_t h = kFnvBasis;
  for (const std::uint32_t w : key) h = fnv_mix(h, w);
  std::vector<BoundsCache::Entry>& table = ground_plane ? cache->entries : cache->chunk_entries;
  if (table.empty()) {
    table.resize(ground_plane ? BoundsCache::kEntries : BoundsCache::kChunkEntries);
  }
  const std::size_t sets = table.size() / BoundsCache::kWays;
  BoundsCache::Entry* set = table.data() + ((h ^ (h >> 32)) & (sets - 1)) * BoundsCache::kWays;
  if (++cache->clock == 0) cache->clock = 1;
  BoundsCache::Entry* oldest = set;
  for (std::size_t way = 0; way < BoundsCache::kWays; ++way) {
    BoundsCache::Entry& slot = set[way];
    if (slot.used != 0 && slot.key == key) {
      slot.used = cache->clock;
      return slot.value;
    }
    if (slot.used < oldest->used) oldest = &slot;
  }
  const Interval value = noise::fractal_3d_bounds(seed, params, x0, x1, y0, y1, z0, z1);
  *oldest = {key, value, cache->clock};
  return value;
}

/// The box a bound spans along x, y and z.
struct Box {
  Interval x;
  Interval y;
  Interval z;
};

/// Bounds operations `ops` over `box` by interval arithmetic on `stack` (noise bounds
/// looked up in `cache` when given), calling `visit(i, stack)` before operation i takes its
/// operands: the intervals of every operand on the stack. With `anywhere`, a 3D noise takes
/// the bound of its values anywhere, which costs no lattice work. False when an operation
/// finds too few values (never for a compiled program).
template <class Visit>
bool bound_pass(std::span<const Op> ops, std::span<const PlanEntry> plan, std::uint64_t seed,
                const Box& box, BoundsCache* cache, BoundStack& stack, Visit&& visit,
                bool anywhere = false) {
  // A repeated noise has the bound its first occurrence found (the first few memo slots).
  constexpr std::size_t kSlots = 16;
  std::array<Interval, kSlots> kept;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (stack.size() < pops) return false;
    visit(i, stack);
    const PlanEntry& p = plan[i];
    if (p.action == PlanEntry::Action::Reuse && p.slot < kSlots) {
      stack.push_back(kept[p.slot]);
      continue;
    }
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Op::Const>) {
            stack.push_back({k.value, k.value});
          } else if constexpr (std::is_same_v<K, Op::Coord>) {
            stack.push_back(k.axis == 0 ? box.x : (k.axis == 1 ? box.y : box.z));
          } else if constexpr (std::is_same_v<K, Op::Noise>) {
            const auto& s = k.stretch;
            // A NaN box has no lattice cells to bound: each octave takes its whole range. Every
            // chunk asks for that one, so it lives with the bounds the chunks share.
            const Interval v =
                anywhere
                    ? cached_fractal_bounds(cache, true, seed ^ k.stream, k.params, kNaN, kNaN,
                                            kNaN, kNaN, kNaN, kNaN)
                    : cached_fractal_bounds(cache, false, seed ^ k.stream, k.params,
                                            box.x.low / s[0], box.x.high / s[0], box.y.low / s[1],
                                            box.y.high / s[1], box.z.low / s[2], box.z.high / s[2]);
            stack.push_back(scaled(v, k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Noise2>) {
            const Interval v =
                cached_fractal_bounds(cache, true, seed ^ k.stream, k.params, box.x.low, box.x.high,
                                      0.0f, 0.0f, box.z.low, box.z.high);
            stack.push_back(scaled(v, k.amplitude));
          } else if constexpr (std::is_same_v<K, Op::Contour>) {
            stack.push_back({k.is_signed ? -kContourCap : 0.0f, kContourCap});
          } else if constexpr (std::is_same_v<K, Op::Map>) {
            stack.push_back(k.map->range_over(column_of(box.x.low), column_of(box.x.high),
                                              column_of(box.z.low), column_of(box.z.high)));
          } else if constexpr (std::is_same_v<K, Op::Abs>) {
            Interval& v = stack.back();
            const float al = std::fabs(v.low);
            const float ah = std::fabs(v.high);
            const float low = (v.low <= 0.0f && v.high >= 0.0f) ? 0.0f : nan_min(al, ah);
            v = {is_nan(v.low) || is_nan(v.high) ? kNaN : low, nan_max(al, ah)};
          } else if constexpr (std::is_same_v<K, Op::Clamp>) {
            Interval& v = stack.back();
            v = {nan_min(k.high, nan_max(k.low, v.low)), nan_min(k.high, nan_max(k.low, v.high))};
          } else {
            const Interval b = stack.back();
            stack.pop_back();
            Interval& a = stack.back();
            if constexpr (std::is_same_v<K, Op::Add>) {
              a = {a.low + b.low, a.high + b.high};
            } else if constexpr (std::is_same_v<K, Op::Sub>) {
              a = {a.low - b.high, a.high - b.low};
            } else if constexpr (std::is_same_v<K, Op::Mul>) {
              const float p[4] = {a.low * b.low, a.low * b.high, a.high * b.low, a.high * b.high};
              a = {min4(p[0], p[1], p[2], p[3]), max4(p[0], p[1], p[2], p[3])};
            } else if constexpr (std::is_same_v<K, Op::Div>) {
              if (b.low <= 0.0f && b.high >= 0.0f) {
                a = {-kInf, kInf};
              } else {
                const float rl = 1.0f / b.low;
                const float rh = 1.0f / b.high;
                const float p[4] = {a.low * rl, a.low * rh, a.high * rl, a.high * rh};
                a = {min4(p[0], p[1], p[2], p[3]), max4(p[0], p[1], p[2], p[3])};
              }
            } else if constexpr (std::is_same_v<K, Op::Min>) {
              a = {nan_min(a.low, b.low), nan_min(a.high, b.high)};
            } else {
              static_assert(std::is_same_v<K, Op::Max>);
              a = {nan_max(a.low, b.low), nan_max(a.high, b.high)};
            }
          }
        },
        op.kind);
    if (p.action == PlanEntry::Action::Keep && p.slot < kSlots) kept[p.slot] = stack.back();
  }
  return true;
}

/// Evaluates operations over one tile on the scratch's arrays.
///
/// A stack level's value need not lie in the level's own array: a reused memo value, a
/// kept noise result or the kept prefix is read where it lies, and the first operation that
/// changes the level writes its result to the level's own array instead of changing it in
/// place. So no value is copied to be reused, and what is kept is written once, where it
/// is kept.
///
/// A level's value is flat when it does not depend on height: it is then held once per
/// plane sample (a, c) of the tile, plane row by plane row, operated on as a plane, and
/// spread to every height only by the first operation that meets a value that depends on
/// height (or at the end). Where each plane row has one grid row (a grid one sample high, a
/// tile of one row), the two layouts are the same and a level's plane array is its own
/// array.
class Evaluator {
 public:
  Evaluator(const Density& density, std::uint64_t seed, const Grid3& grid, Scratch& scratch,
            std::span<const float> xs)
      : density_(density), seed_(seed), grid_(grid), scratch_(scratch), xs_(xs) {}

  /// Evaluates the tile into `out`; with `keep_prefix`, keeps the value of the program's
  /// whole prefix in the scratch on the way.
  void run(const Tile& tile, std::span<float> out, bool keep_prefix = false) {
    pending_ = Density::kNoPartner;
    pending_partial_ = false;
    masks_ = 0;
    masked_ = false;
    ++scratch_.serial;
    const std::size_t n = tile.size();
    const PruneAct* const acts = plan_prune(tile);
    const auto passes = [](const PruneAct& a) {
      return a.kind == PruneAct::Kind::Skip || a.kind == PruneAct::Kind::Const;
    };
    // An operand passed over from the first operation holds the whole prefix (subtrees nest):
    // its value is not made, so none is kept.
    if (acts != nullptr && passes(acts[0]) && acts[0].to >= density_.whole_prefix()) {
      keep_prefix = false;
    }
    plane_n_ = static_cast<std::size_t>((tile.c1() - tile.c0()) * grid_.nx);
    shared_layout_ = plane_n_ == n;
    // A prefix is kept for one program over this very grid, a plane for every chunk of the
    // column: a flat subtree holding the prefix's end (it starts at 0, as the prefix does) is
    // kept instead of the prefix.
    const bool keep_planes = scratch_.keep_noise && plane_n_ <= Scratch::kKeptPlaneFloats;
    if (const FlatSubtree* first = density_.flat_subtree_at(0);
        keep_planes && first != nullptr && first->last >= density_.whole_prefix()) {
      keep_prefix = false;
    }
    const auto arrays = Scratch::grow(scratch_.stack, density_.max_depth(), n);
    const auto memo = Scratch::grow(scratch_.memo, density_.memo_slots(), n);
    scratch_.memo_at.assign(density_.memo_slots(), nullptr);
    // The bottom of the stack is `out` itself: the program's value ends there, where a
    // scratch array would have to be copied out at the end.
    for (std::size_t l = 0; l < arrays.size(); ++l) own_[l] = arrays[l].data();
    own_[0] = out.data();
    depth_ = arrays.size();
    // The prefix is worked where it is kept; what follows it writes to `out`.
    KeptPrefix* prefix = keep_prefix ? prefix_slot(n) : nullptr;
    if (prefix != nullptr) own_[0] = prefix->values.data();
    if (shared_layout_) {
      flat_own_ = own_;
    } else {
      const auto flats = Scratch::grow(scratch_.flat, density_.max_depth(), plane_n_);
      for (std::size_t l = 0; l < flats.size(); ++l) flat_own_[l] = flats[l].data();
    }
    flat_.fill(false);
    // Flat subtrees are read from and kept in the scratch, except one holding the end of
    // the prefix being kept, which must be passed operation by operation.
    const std::size_t whole_prefix = density_.whole_prefix();
    const FlatSubtree* keeping = nullptr;  // the subtree being evaluated, to keep at its end
    std::size_t d = 0;
    const auto ops = density_.ops();
    const auto plan = density_.plan();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const PlanEntry& p = plan[i];
      const PruneAct act = acts != nullptr ? acts[i] : PruneAct{};
      // A row test holds over its second operand: it closes at its min or max.
      while (masks_ > 0 && i >= mask_end_[masks_ - 1]) --masks_;
      if (row_tests_ != nullptr && row_tests_[i].kind != RowTest::Kind::None && d > 0 &&
          !passes(act)) {
        open_row_test(row_tests_[i], i, tile, d - 1);
      }
      const FlatSubtree* subtree = keep_planes ? density_.flat_subtree_at(i) : nullptr;
      if (subtree != nullptr && prefix != nullptr && subtree->first < whole_prefix &&
          whole_prefix <= subtree->last) {
        subtree = nullptr;
      }
      // A subtree passed over whole is neither read nor kept; one holding what is passed
      // over has the same value.
      if (subtree != nullptr && passes(act) && subtree->last < act.to) subtree = nullptr;
      if (subtree != nullptr && read_plane(*subtree, tile, d)) {
        // Its operations are passed over, kept memo values with them: a later reuse of one
        // computes it (the same values).
        ++d;
        i = subtree->last;
      } else {
        if (subtree != nullptr) keeping = subtree;
        if (passes(act)) {
          // A kept memo value passed over is computed by a later reuse (the same values).
          scratch_.pruned_ops += act.to - i;
          if (act.kind == PruneAct::Kind::Const) {
            const Op value{Op::Const{act.value}};
            d = step(value, tile, d, nullptr);
          }
          i = act.to - 1;
        } else if (act.kind == PruneAct::Kind::Drop) {
          ++scratch_.pruned_ops;  // the operand that is its result is already in place
        } else if (p.action == PlanEntry::Action::Reuse && scratch_.memo_at[p.slot] != nullptr) {
          at_[d] = scratch_.memo_at[p.slot];
          flat_[d] = !std::holds_alternative<Op::Noise>(ops[i].kind);
          ++d;
        } else if (i + 1 < ops.size() && p.action == PlanEntry::Action::Compute &&
                   plan[i + 1].action == PlanEntry::Action::Compute && d > 0 &&
                   (acts == nullptr || acts[i + 1].kind == PruneAct::Kind::Evaluate) &&
                   fused(ops[i], ops[i + 1], tile, d - 1)) {
          // A constant or coordinate that is the second operand of the next operation went
          // straight into it: that operation is done too, at the same depth (with a value
          // under it, this one's push cannot end a whole prefix).
          ++i;
        } else {
          current_ = static_cast<std::uint32_t>(i);
          const bool keep = p.action != PlanEntry::Action::Compute;
          // A kept memo value is read again outside the row test's operand: it is whole.
          masked_ = masks_ > 0 && !keep;
          d = step(ops[i], tile, d, keep ? memo[p.slot].data() : nullptr);
          masked_ = false;
          if (keep) scratch_.memo_at[p.slot] = at_[d - 1];
        }
      }
      if (keeping != nullptr && i == keeping->last) {
        keep_plane(*keeping, tile, at_[d - 1]);
        keeping = nullptr;
      }
      // The prefix leaves one value; every later operation but the last works above it.
      if (prefix != nullptr && i + 1 == whole_prefix) {
        if (flat_[0]) {
          spread(at_[0], tile, prefix->values.data());
          flat_[0] = false;
        } else if (at_[0] != prefix->values.data()) {
          std::copy_n(at_[0], n, prefix->values.data());
        }
        at_[0] = prefix->values.data();
        own_[0] = out.data();
        if (shared_layout_) flat_own_[0] = out.data();
        prefix->ops.assign(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(i + 1));
        prefix->seed = seed_;
        prefix->grid = grid_;
      }
    }
    if (flat_[0]) {
      spread(at_[0], tile, out.data());
    } else if (at_[0] != out.data()) {
      std::copy_n(at_[0], n, out.data());
    }
  }

 private:
  /// Bounds the operands of the program's min, max and clamp operations over the tile and
  /// decides those it can: the act for each operation, or null when the tile is not pruned
  /// or nothing was decided.
  const PruneAct* plan_prune(const Tile& tile) {
    row_tests_ = nullptr;
    const auto choices = density_.choices();
    if (!scratch_.prune || choices.empty() || tile.size() < scratch_.prune_from) return nullptr;
    // Positions that are not finite make samples whose bounds mean nothing.
    if (!std::isfinite(grid_.origin_x) || !std::isfinite(grid_.origin_y) ||
        !std::isfinite(grid_.origin_z) || !std::isfinite(grid_.step)) {
      return nullptr;
    }
    const auto ops = density_.ops();
    auto& acts = scratch_.acts;
    acts.assign(ops.size(), PruneAct{});
    bool any_rows = false;
    // The tile's box, each end the very float the evaluation computes for its samples.
    const std::uint64_t c_lo = tile.c0();
    const std::uint64_t c_hi = tile.c1() - 1;
    std::uint64_t b_lo = 0;
    std::uint64_t b_hi = grid_.ny - 1;
    if (c_lo == c_hi) {
      b_lo = tile.r0 % grid_.ny;
      b_hi = (tile.r1 - 1) % grid_.ny;
    }
    const auto ends = [&](std::uint64_t lo, std::uint64_t hi, float origin) {
      const float a = static_cast<float>(lo) * grid_.step + origin;
      const float b = static_cast<float>(hi) * grid_.step + origin;
      return Interval{std::min(a, b), std::max(a, b)};
    };
    const Box box{ends(0, grid_.nx - 1, grid_.origin_x), ends(b_lo, b_hi, grid_.origin_y),
                  ends(c_lo, c_hi, grid_.origin_z)};
    // Whether every subtree under each level's value has a bound that holds its values
    // (no NaN, no infinity, nothing near overflow): a NaN value can hide under a clamp's
    // finite bound, and min and max treat NaN apart.
    std::array<bool, kMaxDepth + 1> sound{};
    const auto sane = [](const Interval& v) {
      constexpr float kHuge = 0x1p64f;
      return v.low >= -kHuge && v.high <= kHuge && v.low <= v.high;
    };
    // Strictly above with room to spare: the operation's bounds are those of the very float
    // operations evaluated, but a noise's are its own, and the margin covers their rounding.
    const auto margin = [](const Interval& v) {
      return std::max(std::fabs(v.low), std::fabs(v.high)) * kMarginFactor + kMarginFloor;
    };
    const auto above = [&](const Interval& p, const Interval& q) {
      return p.low - margin(p) > q.high + margin(q);
    };
    std::size_t next = 0;
    bool decided = false;
    const auto visit = [&](std::size_t i, const BoundStack& st) {
      const std::size_t pops = ops[i].operands();
      const std::size_t top = st.size();
      bool ok = true;
      for (std::size_t k = top - pops; k < top; ++k) ok = ok && sound[k] && sane(st[k]);
      sound[top - pops] = ok;
      if (next == choices.size() || choices[next].op != i) return;
      const Choice& c = choices[next++];
      if (!ok) return;
      const auto to = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
      if (const auto* k = std::get_if<Op::Clamp>(&ops[i].kind)) {
        const Interval& v = st[top - 1];
        const float m = margin(v);
        if (v.low - m > k->high) {
          acts[c.a_first] = {PruneAct::Kind::Const, to(i + 1), k->high};
        } else if (v.high + m < k->low) {
          acts[c.a_first] = {PruneAct::Kind::Const, to(i + 1), k->high < k->low ? k->high : k->low};
        } else if (v.low - m > k->low && v.high + m < k->high) {
          acts[i] = {PruneAct::Kind::Drop, 0, 0.0f};
        } else {
          return;
        }
        decided = true;
        return;
      }
      const Interval& a = st[top - 2];
      const Interval& b = st[top - 1];
      const bool a_above = above(a, b);
      if (!a_above && !above(b, a)) {
        // Undecided over the tile: row by row, once the first operand's values are known,
        // when the second holds a 3D noise to spare.
        const auto plan = density_.plan();
        bool noise = false;
        for (std::size_t j = c.b_first; j < i && !noise; ++j) {
          noise = std::holds_alternative<Op::Noise>(ops[j].kind) &&
                  plan[j].action == PlanEntry::Action::Compute;
        }
        // A first operand whose bound never passes the threshold decides no row.
        const bool is_min = std::holds_alternative<Op::Min>(ops[i].kind);
        const float threshold = is_min ? b.low - margin(b) : b.high + margin(b);
        if (!noise || (is_min ? !(a.low < threshold) : !(a.high > threshold))) return;
        if (!any_rows) scratch_.row_tests.assign(ops.size(), RowTest{});
        any_rows = true;
        scratch_.row_tests[c.b_first] = {is_min ? RowTest::Kind::Below : RowTest::Kind::Above,
                                         to(i), threshold};
        return;
      }
      // min takes the operand below, max the one above.
      const bool a_wins = std::holds_alternative<Op::Max>(ops[i].kind) == a_above;
      if (a_wins) {
        acts[c.b_first] = {PruneAct::Kind::Skip, to(i + 1), 0.0f};
      } else {
        acts[c.a_first] = {PruneAct::Kind::Skip, c.b_first, 0.0f};
        acts[i] = {PruneAct::Kind::Drop, 0, 0.0f};
      }
      decided = true;
    };
    // The 3D noises take their whole ranges, which cost next to nothing: those decide the
    // tiles far from a surface, and their bounds over the tile (some 14 K instructions for
    // the reference terrain's three) decided next to none of the others. The ground-plane
    // noises take their bounds over the tile, which the chunks of a column share.
    BoundStack stack;
    const bool whole = bound_pass(ops, density_.plan(), seed_, box, &scratch_.bounds, stack, visit,
                                  /*anywhere=*/true);
    row_tests_ = whole && any_rows ? scratch_.row_tests.data() : nullptr;
    return whole && (decided || any_rows) ? acts.data() : nullptr;
  }

  KeptPlane::Key plane_key(const FlatSubtree& subtree, const Tile& tile) const {
    const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    return {subtree.hash,       seed_,        grid_.nx,          grid_.nz,   tile.c0(),
            tile.c1(),          f(grid_.origin_x), f(grid_.origin_z), f(grid_.step)};
  }

  /// Pushes the kept value of `subtree` at depth `d` and answers true, or answers false.
  bool read_plane(const FlatSubtree& subtree, const Tile& tile, std::size_t d) {
    const KeptPlane::Key key = plane_key(subtree, tile);
    const KeptPlane* kept = find_plane(scratch_, key, plane_home(key), subtree.ops);
    if (kept == nullptr || kept->values.size() != plane_n_) return false;
    // Copied, not read where it lies: a value kept later in this evaluation may replace it.
    copy_short(kept->values.data(), plane_n_, flat_own_[d]);
    at_[d] = flat_own_[d];
    flat_[d] = true;
    return true;
  }

  /// Keeps the value of `subtree`, flat at `values`, for later evaluations.
  void keep_plane(const FlatSubtree& subtree, const Tile& tile, const float* values) {
    const KeptPlane::Key key = plane_key(subtree, tile);
    KeptPlane& kept = new_plane(scratch_, key, plane_home(key), subtree.ops);
    kept.values.assign(values, values + plane_n_);
  }

  /// The prefix entry this evaluation keeps its prefix in (the oldest one once all are in
  /// use), emptied of its old program until the prefix is done, with `n` values.
  KeptPrefix* prefix_slot(std::size_t n) {
    auto& list = scratch_.prefixes;
    if (list.size() < Scratch::kKeptPrefixes) {
      list.emplace_back();
      scratch_.prefix_next = list.size() - 1;
    }
    KeptPrefix& slot = list[scratch_.prefix_next];
    scratch_.prefix_next = (scratch_.prefix_next + 1) % Scratch::kKeptPrefixes;
    slot.ops.clear();  // matches no program while its values change
    slot.values.resize(n);
    return &slot;
  }

  /// A kept-noise entry for new values under `key`, or null when every entry holds values
  /// this evaluation reads: the oldest other one is replaced. Marked as read by it.
  KeptNoise* kept_slot(const KeptNoise::Key& key, std::size_t n) {
    auto& list = scratch_.kept;
    // Room for every entry from the first: a new one never moves those an evaluation holds.
    list.reserve(Scratch::kKeptNoise);
    KeptNoise* slot = nullptr;
    if (list.size() < Scratch::kKeptNoise) {
      slot = &list.emplace_back();
      scratch_.kept_next = (list.size()) % Scratch::kKeptNoise;
    } else {
      for (std::size_t tried = 0; tried < list.size() && slot == nullptr; ++tried) {
        KeptNoise& candidate = list[scratch_.kept_next];
        scratch_.kept_next = (scratch_.kept_next + 1) % Scratch::kKeptNoise;
        if (candidate.used != scratch_.serial) slot = &candidate;
      }
      if (slot == nullptr) return nullptr;
    }
    slot->key = key;
    slot->used = scratch_.serial;
    slot->values.resize(n);
    return slot;
  }

  /// The kept values under `key`, marked as read by this evaluation, or null.
  const KeptNoise* kept_values(const KeptNoise::Key& key, std::size_t n) {
    for (KeptNoise& kept : scratch_.kept) {
      if (kept.key == key && kept.values.size() == n) {
        kept.used = scratch_.serial;
        return &kept;
      }
    }
    return nullptr;
  }

  /// A 3D noise's values over the tile: read where the scratch keeps them when an identical
  /// one is there, else computed (into a kept entry when the scratch keeps them, else into
  /// `to`). Returns where they are.
  const float* kept_or_computed(const Op::Noise& k, const Tile& tile, float* to) {
    const std::size_t n = tile.size();
    if (!scratch_.keep_noise || n > Scratch::kKeptFloats) {
      noise3(k, tile, to, false);
      return to;
    }
    const KeptNoise::Key key = kept_key(k, tile);
    if (const KeptNoise* kept = kept_values(key, n)) return kept->values.data();
    // Values computed over some rows only are not kept for evaluations that need them all.
    if (masked_ || (pending_ == current_ && pending_partial_)) {
      noise3(k, tile, to, false);
      return to;
    }
    KeptNoise* slot = kept_slot(key, n);
    if (slot == nullptr) {
      noise3(k, tile, to, false);
      return to;
    }
    // The partner's values go straight to an entry of their own, where its turn finds them.
    float* const values = slot->values.data();
    noise3(k, tile, values, true);
    return values;
  }

  /// The key of a 3D noise over the tile.
  KeptNoise::Key kept_key(const Op::Noise& k, const Tile& tile) const {
    KeptNoise::Key key{};
    std::size_t at = 0;
    const auto put = [&](std::uint32_t v) { key[at++] = v; };
    const auto put_float = [&](float v) { put(std::bit_cast<std::uint32_t>(v)); };
    const auto put_u64 = [&](std::uint64_t v) {
      put(static_cast<std::uint32_t>(v));
      put(static_cast<std::uint32_t>(v >> 32));
    };
    put_float(k.amplitude);
    for (const float v : k.stretch) put_float(v);
    put(k.params.octaves);
    put_float(k.params.frequency);
    put_float(k.params.lacunarity);
    put_float(k.params.gain);
    put_u64(k.stream);
    put_u64(seed_);
    for (const std::uint64_t n : {grid_.nx, grid_.ny, grid_.nz}) put_u64(n);
    for (const float v : {grid_.origin_x, grid_.origin_y, grid_.origin_z, grid_.step}) put_float(v);
    put_u64(tile.r0);
    put_u64(tile.r1);
    return key;
  }

  /// Evaluates one operation with the stack at depth `d`; returns the new depth. A pushed
  /// value goes to `to` when given (a memo array), else to the level's own array.
  std::size_t step(const Op& op, const Tile& tile, std::size_t d, float* to) {
    const std::size_t n = tile.size();
    const std::size_t pn = plane_n_;
    return std::visit(
        [&](const auto& k) -> std::size_t {
          using K = std::decay_t<decltype(k)>;
          // Where a pushed value goes: a full array, or a plane array when it is flat.
          [[maybe_unused]] float* full = d < depth_ ? (to != nullptr ? to : own_[d]) : nullptr;
          [[maybe_unused]] float* flat =
              d < depth_ ? (to != nullptr ? to : flat_own_[d]) : nullptr;
          [[maybe_unused]] const auto push = [&](const float* at, bool is_flat) {
            at_[d] = at;
            flat_[d] = is_flat;
            return d + 1;
          };
          if constexpr (std::is_same_v<K, Op::Const>) {
            std::fill_n(flat, pn, k.value);
            return push(flat, true);
          } else if constexpr (std::is_same_v<K, Op::Coord>) {
            if (k.axis == 1) {
              heights(tile, full);
              return push(full, false);
            }
            plane_coords(k.axis, tile, flat);
            return push(flat, true);
          } else if constexpr (std::is_same_v<K, Op::Noise>) {
            return push(kept_or_computed(k, tile, full), false);
          } else if constexpr (std::is_same_v<K, Op::Noise2>) {
            noise2(k, tile, flat);
            return push(flat, true);
          } else if constexpr (std::is_same_v<K, Op::Contour>) {
            contour(k, tile, flat);
            return push(flat, true);
          } else if constexpr (std::is_same_v<K, Op::Map>) {
            map_field(*k.map, tile, flat);
            return push(flat, true);
          } else if constexpr (std::is_same_v<K, Op::Abs> || std::is_same_v<K, Op::Clamp>) {
            const bool is_flat = flat_[d - 1];
            float* const into = is_flat ? flat_own_[d - 1] : own_[d - 1];
            const std::size_t len = is_flat ? pn : n;
            if constexpr (std::is_same_v<K, Op::Abs>) {
              run_widest<AbsLoop>(into, at_[d - 1], len);
            } else {
              run_widest<ClampLoop>(into, at_[d - 1], k.low, k.high, len);
            }
            at_[d - 1] = into;
            return d;
          } else {
            const bool flat_a = flat_[d - 2];
            const bool flat_b = flat_[d - 1];
            if (flat_a && flat_b) {
              binary<K>(flat_own_[d - 2], at_[d - 2], at_[d - 1], pn);
              at_[d - 2] = flat_own_[d - 2];
            } else if (flat_a) {
              run_widest<MixedLoop<K, true>>(own_[d - 2], at_[d - 2], at_[d - 1], rows(tile));
            } else if (flat_b) {
              run_widest<MixedLoop<K, false>>(own_[d - 2], at_[d - 2], at_[d - 1], rows(tile));
            } else {
              binary<K>(own_[d - 2], at_[d - 2], at_[d - 1], n);
            }
            if (!(flat_a && flat_b)) {
              at_[d - 2] = own_[d - 2];
              flat_[d - 2] = false;
            }
            return d - 1;
          }
        },
        op.kind);
  }

  TileRows rows(const Tile& tile) const {
    return {static_cast<std::size_t>(grid_.nx), grid_.ny, tile.r0, tile.r1};
  }

  /// Calls `row(c, plane_at)` for every plane row of the tile, `plane_at` its offset.
  template <class F>
  void each_plane_row(const Tile& tile, F&& row) const {
    std::size_t at = 0;
    for (std::uint64_t c = tile.c0(); c < tile.c1(); ++c, at += grid_.nx) row(c, at);
  }

  /// Calls `row(b, c, at)` for every row of the tile, `at` its offset in the tile.
  template <class F>
  void each_row(const Tile& tile, F&& row) const {
    std::size_t at = 0;
    for (std::uint64_t r = tile.r0; r < tile.r1; ++r, at += grid_.nx) {
      row(r % grid_.ny, r / grid_.ny, at);
    }
  }

  // Defined after `each_row`: clang refuses its use from the generic lambda below when
  // the member template is defined later in the class.
  /// When `op` pushes a constant or a coordinate and `next` is a two-operand operation,
  /// applies `next` to level `l` with that value as its second operand, sample by sample
  /// the same float operation as pushing it and then applying `next`, and answers true;
  /// else does nothing and answers false.
  bool fused(const Op& op, const Op& next, const Tile& tile, std::size_t l) {
    const std::size_t n = tile.size();
    const std::size_t nx = grid_.nx;
    const bool flat = flat_[l];
    float* to = flat ? flat_own_[l] : own_[l];
    const float* const from = at_[l];
    const bool done = std::visit(
        [&](const auto& k) -> bool {
          using K = std::decay_t<decltype(k)>;
          if constexpr (!kIsBinary<K>) {
            return false;
          } else if (const auto* c = std::get_if<Op::Const>(&op.kind)) {
            binary_with<K>(to, from, c->value, flat ? plane_n_ : n);
            return true;
          } else if (const auto* axis = std::get_if<Op::Coord>(&op.kind)) {
            if (flat && axis->axis == 1) {
              // Where the flat value meets height, it is spread.
              to = own_[l];
              flat_[l] = false;
              run_widest<FlatWithHeightLoop<K>>(to, from, rows(tile), grid_.origin_y, grid_.step);
              return true;
            }
            if (flat) {
              each_plane_row(tile, [&](std::uint64_t c, std::size_t at) {
                if (axis->axis == 0) {
                  BinaryLoop<K>::run(to + at, from + at, xs_.data(), nx);
                  return;
                }
                BinaryWithLoop<K>::run(to + at, from + at, coord_of(axis->axis, 0, c), nx);
              });
              return true;
            }
            // Row by row, inline: a row is a few samples, fewer than a call per row is worth.
            each_row(tile, [&](std::uint64_t b, std::uint64_t c, std::size_t at) {
              if (axis->axis == 0) {
                BinaryLoop<K>::run(to + at, from + at, xs_.data(), nx);
                return;
              }
              BinaryWithLoop<K>::run(to + at, from + at, coord_of(axis->axis, b, c), nx);
            });
            return true;
          } else {
            return false;
          }
        },
        next.kind);
    if (done) at_[l] = to;
    return done;
  }

  /// The y (axis 1) or z (any other axis) of the samples of grid row (b, c).
  float coord_of(std::uint8_t axis, std::uint64_t b, std::uint64_t c) const {
    return axis == 1 ? static_cast<float>(b) * grid_.step + grid_.origin_y
                     : static_cast<float>(c) * grid_.step + grid_.origin_z;
  }

  /// The y of every sample of the tile.
  void heights(const Tile& tile, float* out) const {
    const std::size_t nx = grid_.nx;
    each_row(tile, [&](std::uint64_t b, std::uint64_t c, std::size_t at) {
      std::fill_n(out + at, nx, coord_of(1, b, c));
    });
  }

  /// The x (axis 0) or z (any other axis but 1) of every plane sample of the tile.
  void plane_coords(std::uint8_t axis, const Tile& tile, float* out) const {
    const std::size_t nx = grid_.nx;
    each_plane_row(tile, [&](std::uint64_t c, std::size_t at) {
      if (axis == 0) {
        copy_short(xs_.data(), nx, out + at);
        return;
      }
      std::fill_n(out + at, nx, coord_of(axis, 0, c));
    });
  }

  /// The current 3D noise operation's values into `out`: from the pair buffer when its
  /// partner filled it, together with its partner's when that comes later, else alone.
  /// With `keep`, the partner's values go to a kept entry of their own when one is free.
  void noise3(const Op::Noise& k, const Tile& tile, float* out, bool keep) {
    const std::span<float> values(out, tile.size());
    const std::array<float, 3>* stretch = stretch_is_one(k.stretch) ? nullptr : &k.stretch;
    const std::uint32_t partner = density_.partner(current_);
    if (pending_ == current_) {
      std::copy_n(scratch_.pair.data(), values.size(), values.data());
      pending_ = Density::kNoPartner;
      pending_partial_ = false;
    } else if (masked_ && row_pruned_noise(k, tile, values, partner)) {
      // Computed over the rows that need it.
    } else if (partner != Density::kNoPartner && partner > current_) {
      const auto& other = std::get<Op::Noise>(density_.ops()[partner].kind);
      std::span<float> theirs;
      KeptNoise* kept = nullptr;
      if (keep) {
        const KeptNoise::Key other_key = kept_key(other, tile);
        if (kept_values(other_key, values.size()) == nullptr) {
          kept = kept_slot(other_key, values.size());
        }
      }
      if (kept != nullptr) {
        theirs = kept->values;
      } else {
        scratch_.pair.resize(values.size());
        theirs = scratch_.pair;
        pending_ = partner;
        pending_partial_ = false;
      }
      noise::fill_3d_range_pair(seed_ ^ k.stream, seed_ ^ other.stream, grid_, k.params, stretch,
                                tile.first(), values, theirs);
      if (kept != nullptr) scale(other.amplitude, theirs);
    } else {
      noise::fill_3d_range(seed_ ^ k.stream, grid_, k.params, stretch, tile.first(), values);
    }
    scale(k.amplitude, values);
  }

  /// Opens row test `test` of the operation at `i`, whose first operand is at level `l`: per
  /// row of the tile, whether every value of it lies past the threshold (or a test around it
  /// skips the row already).
  void open_row_test(const RowTest& test, std::size_t i, const Tile& tile, std::size_t l) {
    if (masks_ == mask_end_.size()) return;
    const std::size_t n_rows = static_cast<std::size_t>(tile.r1 - tile.r0);
    if (scratch_.row_skip.size() <= masks_) scratch_.row_skip.resize(masks_ + 1);
    std::vector<std::uint8_t>& skip = scratch_.row_skip[masks_];
    if (skip.size() < n_rows) skip.resize(n_rows);
    const std::uint8_t* around = masks_ > 0 ? scratch_.row_skip[masks_ - 1].data() : nullptr;
    const float* const values = at_[l];
    const bool flat = flat_[l];
    const std::size_t nx = grid_.nx;
    const float t = test.threshold;
    const bool below = test.kind == RowTest::Kind::Below;
    std::size_t skipped = 0;
    std::size_t row = 0;
    walk_rows(rows(tile), [&](std::uint64_t, std::size_t at, std::size_t plane_at) {
      const float* v = flat ? values + plane_at : values + at;
      // Every value past the threshold: a NaN is not, and keeps the row. Most rows that
      // need the operand show it at their first sample.
      bool past = true;
      for (std::size_t s = 0; s < nx && past; ++s) past = below ? v[s] < t : v[s] > t;
      const bool out = past || (around != nullptr && around[row] != 0);
      skip[row++] = out ? 1 : 0;
      skipped += out ? 1 : 0;
    });
    if (skipped == 0 && around == nullptr) return;
    mask_start_[masks_] = static_cast<std::uint32_t>(i);
    mask_end_[masks_] = test.end;
    ++masks_;
  }

  /// The current 3D noise (and its partner, when that lies in the same open row test's
  /// operand and is computed there too) over the rows the innermost open row test keeps,
  /// into `values` (the partner's into the pair buffer); the other rows take a value within
  /// the noise's bound, which the test showed cannot change the result. False, with nothing
  /// written, when that would spare nothing or the grid's positions are not whole numbers
  /// exact in floats (a part of the grid must form the very same positions).
  bool row_pruned_noise(const Op::Noise& k, const Tile& tile, std::span<float> values,
                        std::uint32_t partner) {
    const auto whole = [](float v) { return std::fabs(v) < 0x1p22f && v == std::trunc(v); };
    if (grid_.step != 1.0f || !whole(grid_.origin_x) || !whole(grid_.origin_y) ||
        !whole(grid_.origin_z) || grid_.nx > (1u << 20) || grid_.ny > (1u << 20) ||
        grid_.nz > (1u << 20)) {
      return false;
    }
    const std::uint8_t* skip = scratch_.row_skip[masks_ - 1].data();
    // The box of grid rows (b, c) that need the noise.
    std::uint64_t b_lo = grid_.ny;
    std::uint64_t b_hi = 0;
    std::uint64_t c_lo = grid_.nz;
    std::uint64_t c_hi = 0;
    const std::size_t n_rows = static_cast<std::size_t>(tile.r1 - tile.r0);
    std::uint64_t b = tile.r0 % grid_.ny;
    std::uint64_t c = tile.r0 / grid_.ny;
    for (std::size_t row = 0; row < n_rows; ++row) {
      if (skip[row] == 0) {
        b_lo = std::min(b_lo, b);
        b_hi = std::max(b_hi, b);
        c_lo = std::min(c_lo, c);
        c_hi = std::max(c_hi, c);
      }
      if (++b == grid_.ny) {
        b = 0;
        ++c;
      }
    }
    const std::size_t nx = grid_.nx;
    const bool none = b_lo > b_hi;
    const std::uint64_t nb = none ? 0 : b_hi - b_lo + 1;
    const std::uint64_t nc = none ? 0 : c_hi - c_lo + 1;
    if (nb * nc >= n_rows) return false;
    const auto& ops = density_.ops();
    const bool paired = partner != Density::kNoPartner && partner > current_ &&
                        partner >= mask_start_[masks_ - 1] && partner < mask_end_[masks_ - 1] &&
                        density_.plan()[partner].action == PlanEntry::Action::Compute;
    const Op::Noise* other = paired ? &std::get<Op::Noise>(ops[partner].kind) : nullptr;
    const std::array<float, 3>* stretch = stretch_is_one(k.stretch) ? nullptr : &k.stretch;
    const std::size_t len = static_cast<std::size_t>(nb * nc) * nx;
    auto& mine = scratch_.row_values;
    auto& theirs = scratch_.row_partner;
    if (mine.size() < len) mine.resize(len);
    if (other != nullptr && theirs.size() < len) theirs.resize(len);
    if (!none) {
      const Grid3 part{grid_.nx,
                       nb,
                       nc,
                       grid_.origin_x,
                       grid_.origin_y + static_cast<float>(b_lo),
                       grid_.origin_z + static_cast<float>(c_lo),
                       1.0f};
      if (other != nullptr) {
        noise::fill_3d_range_pair(seed_ ^ k.stream, seed_ ^ other->stream, part, k.params, stretch,
                                  0, std::span(mine.data(), len), std::span(theirs.data(), len));
      } else {
        noise::fill_3d_range(seed_ ^ k.stream, part, k.params, stretch, 0,
                             std::span(mine.data(), len));
      }
    }
    // A value the bound the test used holds (it is about 0): before the amplitude, which
    // the noise's own scaling applies to every row alike.
    const auto rest_value = [&](const Op::Noise& noise) {
      const Interval v = cached_fractal_bounds(&scratch_.bounds, true, seed_ ^ noise.stream,
                                               noise.params, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN);
      return v.low <= 0.0f && 0.0f <= v.high ? 0.0f : v.low;
    };
    const float rest_mine = rest_value(k);
    float* pair = nullptr;
    if (other != nullptr) {
      scratch_.pair.resize(values.size());
      pair = scratch_.pair.data();
    }
    const float rest_theirs = other != nullptr ? rest_value(*other) : 0.0f;
    b = tile.r0 % grid_.ny;
    c = tile.r0 / grid_.ny;
    for (std::size_t row = 0, at = 0; row < n_rows; ++row, at += nx) {
      if (!none && b >= b_lo && b <= b_hi && c >= c_lo && c <= c_hi) {
        const std::size_t from = static_cast<std::size_t>((c - c_lo) * nb + (b - b_lo)) * nx;
        copy_short(mine.data() + from, nx, values.data() + at);
        if (pair != nullptr) copy_short(theirs.data() + from, nx, pair + at);
      } else {
        std::fill_n(values.data() + at, nx, rest_mine);
        if (pair != nullptr) std::fill_n(pair + at, nx, rest_theirs);
      }
      if (++b == grid_.ny) {
        b = 0;
        ++c;
      }
    }
    const std::uint64_t spared = (n_rows - nb * nc) * nx;
    scratch_.row_pruned += other != nullptr ? 2 * spared : spared;
    if (other != nullptr) {
      pending_ = partner;
      pending_partial_ = true;
    }
    return true;
  }

  /// A noise's values times its amplitude, unless that is within 2^-23 of 1.
  static void scale(float amplitude, std::span<float> values) {
    if (std::fabs(amplitude - 1.0f) <= kTolerance) return;
    run_widest<BinaryWithLoop<Op::Mul>>(values.data(), values.data(), amplitude, values.size());
  }

  /// Copies a row of samples: rows are short, and a call to memmove for each costs more
  /// than the copy.
  static void copy_short(const float* from, std::size_t n, float* to) {
    for (std::size_t s = 0; s < n; ++s) to[s] = from[s];
  }

  /// The ground-plane grid under this grid with its x and z origins replaced.
  Grid3 plane(float origin_x, float origin_z) const {
    return {grid_.nx, 1, grid_.nz, origin_x, 0.0f, origin_z, grid_.step};
  }

  /// Fills `out` with the plane rows [c0, c1) of the fractal noise over `plane`.
  std::span<float> plane_rows(std::size_t slot, std::uint64_t seed, const Grid3& plane,
                              const NoiseParams& params, const Tile& tile) const {
    const std::size_t len = static_cast<std::size_t>((tile.c1() - tile.c0()) * grid_.nx);
    std::vector<float>& work = scratch_.work[slot];
    noise::fill_3d_range(seed, plane, params, nullptr, tile.c0() * grid_.nx,
                         std::span(work.data(), len));
    return {work.data(), len};
  }

  /// Writes each plane value of the tile to every sample of the tile in its column.
  void spread(const float* flat, const Tile& tile, float* out) const {
    if (flat == out) return;  // the layouts are the same
    const std::size_t nx = grid_.nx;
    walk_rows(rows(tile), [&](std::uint64_t, std::size_t at, std::size_t plane_at) {
      copy_short(flat + plane_at, nx, out + at);
    });
  }

  void grow_work(std::size_t count, const Tile& tile) const {
    Scratch::grow(scratch_.work, count,
                  static_cast<std::size_t>((tile.c1() - tile.c0()) * grid_.nx));
  }

  void noise2(const Op::Noise2& k, const Tile& tile, float* out) const {
    noise::fill_3d_range(seed_ ^ k.stream, plane(grid_.origin_x, grid_.origin_z), k.params,
                         nullptr, tile.c0() * grid_.nx, std::span(out, plane_n_));
    run_widest<BinaryWithLoop<Op::Mul>>(out, out, k.amplitude, plane_n_);
  }

  void contour(const Op::Contour& k, const Tile& tile, float* out) const {
    grow_work(5, tile);
    const std::uint64_t seed = seed_ ^ k.stream;
    const float x0 = grid_.origin_x;
    const float z0 = grid_.origin_z;
    const auto n = plane_rows(0, seed, plane(x0, z0), k.params, tile);
    const auto xp = plane_rows(1, seed, plane(x0 + 0.5f, z0), k.params, tile);
    const auto xm = plane_rows(2, seed, plane(x0 - 0.5f, z0), k.params, tile);
    const auto zp = plane_rows(3, seed, plane(x0, z0 + 0.5f), k.params, tile);
    const auto zm = plane_rows(4, seed, plane(x0, z0 - 0.5f), k.params, tile);
    for (std::size_t s = 0; s < n.size(); ++s) {
      const float gx = xp[s] - xm[s];
      const float gz = zp[s] - zm[s];
      const float g = std::sqrt(gx * gx + gz * gz);
      float dist = kContourCap;
      if (g > kTolerance) {
        const float q = std::fabs(n[s]) / g;
        dist = q < kContourCap ? q : kContourCap;  // a NaN quotient gives the cap
      }
      if (k.is_signed && n[s] < 0.0f) dist = -dist;
      out[s] = dist;
    }
  }

  void map_field(const map::Map& m, const Tile& tile, float* out) const {
    const std::size_t nx = grid_.nx;
    each_plane_row(tile, [&](std::uint64_t c, std::size_t at) {
      const std::int32_t z = column_of(static_cast<float>(c) * grid_.step + grid_.origin_z);
      for (std::size_t a = 0; a < nx; ++a) out[at + a] = m.sample(column_of(xs_[a]), z);
    });
  }

  const Density& density_;
  std::uint64_t seed_;
  const Grid3& grid_;
  Scratch& scratch_;
  std::span<const float> xs_;  // the x of each sample column a
  std::uint32_t current_ = 0;  // the operation being evaluated
  // The operation whose values the scratch's pair buffer holds for this tile, or none, and
  // whether they were computed over some rows only.
  std::uint32_t pending_ = Density::kNoPartner;
  bool pending_partial_ = false;
  // The tile's row tests (per operation), or null; the open ones, innermost last: where
  // each one's second operand begins and ends. Row skip list k (in the scratch) is that of
  // open test k, holding those of the tests around it.
  const RowTest* row_tests_ = nullptr;
  std::size_t masks_ = 0;
  std::array<std::uint32_t, kMaxDepth + 1> mask_start_{};
  std::array<std::uint32_t, kMaxDepth + 1> mask_end_{};
  bool masked_ = false;  // the 3D noise being computed is in the innermost open test's operand
  std::array<float*, kMaxDepth> own_{};       // each level's own array
  std::array<float*, kMaxDepth> flat_own_{};  // each level's own plane array
  std::array<const float*, kMaxDepth> at_{};  // where each level's value lies
  std::array<bool, kMaxDepth> flat_{};        // whether each level's value is flat
  std::size_t depth_ = 0;                     // the levels in use
  std::size_t plane_n_ = 0;                   // the plane samples of the tile
  bool shared_layout_ = false;                // a plane row per grid row: the same layout
};

}  // namespace

namespace {

/// Pairs each computed 3D noise with the first later one of the same parameters and stretch
/// and another stream that is not paired yet.
std::vector<std::uint32_t> noise_partners(std::span<const Op> ops, std::span<const PlanEntry> plan) {
  std::vector<std::uint32_t> partners(ops.size(), Density::kNoPartner);
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const auto computed_noise = [&](std::size_t i) -> const Op::Noise* {
    if (plan[i].action == PlanEntry::Action::Reuse) return nullptr;
    return std::get_if<Op::Noise>(&ops[i].kind);
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op::Noise* a = computed_noise(i);
    if (a == nullptr || partners[i] != Density::kNoPartner) continue;
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      const Op::Noise* b = computed_noise(j);
      if (b == nullptr || partners[j] != Density::kNoPartner || b->stream == a->stream) continue;
      const bool same = a->params.octaves == b->params.octaves &&
                        f(a->params.frequency) == f(b->params.frequency) &&
                        f(a->params.lacunarity) == f(b->params.lacunarity) &&
                        f(a->params.gain) == f(b->params.gain) &&
                        f(a->stretch[0]) == f(b->stretch[0]) &&
                        f(a->stretch[1]) == f(b->stretch[1]) && f(a->stretch[2]) == f(b->stretch[2]);
      if (!same) continue;
      partners[i] = static_cast<std::uint32_t>(j);
      partners[j] = static_cast<std::uint32_t>(i);
      break;
    }
  }
  return partners;
}

/// The min, max and clamp operations of a program and where their operands begin.
std::vector<Choice> find_choices(std::span<const Op> ops) {
  std::vector<std::uint32_t> firsts;  // per stack level, the first operation of its subtree
  std::vector<Choice> found;
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (pops == 0) {
      firsts.push_back(i);
      continue;
    }
    const std::uint32_t a_first = firsts[firsts.size() - pops];
    const bool choice = std::holds_alternative<Op::Min>(op.kind) ||
                        std::holds_alternative<Op::Max>(op.kind) ||
                        std::holds_alternative<Op::Clamp>(op.kind);
    if (choice) found.push_back({i, a_first, pops == 2 ? firsts.back() : i});
    firsts.resize(firsts.size() - pops);
    firsts.push_back(a_first);
  }
  return found;
}

/// Folds one operation, its case and every field bit for bit (a map by identity), into an
/// FNV-1a hash.
std::uint64_t hash_op(std::uint64_t h, const Op& op) {
  const auto word = [&](std::uint64_t w) { h = fnv_mix(h, w); };
  const auto f = [](float v) { return std::uint64_t{std::bit_cast<std::uint32_t>(v)}; };
  const auto params = [&](const NoiseParams& p, std::uint64_t stream) {
    word(p.octaves);
    word(f(p.frequency));
    word(f(p.lacunarity));
    word(f(p.gain));
    word(stream);
  };
  word(op.kind.index());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Op::Const>) {
          word(f(k.value));
        } else if constexpr (std::is_same_v<K, Op::Coord>) {
          word(k.axis);
        } else if constexpr (std::is_same_v<K, Op::Noise>) {
          word(f(k.amplitude));
          for (const float v : k.stretch) word(f(v));
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Contour>) {
          word(k.is_signed ? 1 : 0);
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Noise2>) {
          word(f(k.amplitude));
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Map>) {
          word(reinterpret_cast<std::uintptr_t>(k.map.get()));
        } else if constexpr (std::is_same_v<K, Op::Clamp>) {
          word(f(k.low));
          word(f(k.high));
        }
      },
      op.kind);
  return h;
}

/// The largest subtrees of a program whose values do not depend on height and that hold a
/// ground-plane noise, contour or map, in the order they end.
std::vector<FlatSubtree> find_flat_subtrees(std::span<const Op> ops) {
  struct Value {
    std::uint32_t first;  // the first operation of the subtree that leaves it
    std::uint32_t last;
    bool flat;
    bool costly;  // holds a ground-plane noise, contour or map
  };
  std::vector<Value> stack;
  std::vector<FlatSubtree> found;
  const auto close = [&](const Value& v) {
    if (!v.flat || !v.costly) return;
    std::uint64_t h = kFnvBasis;
    for (std::uint32_t i = v.first; i <= v.last; ++i) h = hash_op(h, ops[i]);
    found.push_back({v.first, v.last, h,
                     std::make_shared<const std::vector<Op>>(ops.begin() + v.first,
                                                             ops.begin() + v.last + 1)});
  };
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (pops == 0) {
      const auto* coord = std::get_if<Op::Coord>(&op.kind);
      const bool flat = !std::holds_alternative<Op::Noise>(op.kind) &&
                        (coord == nullptr || coord->axis != 1);
      const bool costly = std::holds_alternative<Op::Noise2>(op.kind) ||
                          std::holds_alternative<Op::Contour>(op.kind) ||
                          std::holds_alternative<Op::Map>(op.kind);
      stack.push_back({i, i, flat, costly});
      continue;
    }
    const auto operands = std::span(stack).last(pops);
    Value v{operands[0].first, i, true, false};
    for (const Value& o : operands) {
      v.flat = v.flat && o.flat;
      v.costly = v.costly || o.costly;
    }
    if (!v.flat) {
      for (const Value& o : operands) close(o);
    }
    stack.resize(stack.size() - pops);
    stack.push_back(v);
  }
  close(stack.back());
  return found;
}

}  // namespace

Density::Density(std::vector<Op> ops, MemoPlan memo, std::uint32_t max_depth,
                 std::size_t whole_prefix)
    : ops_(std::move(ops)),
      plan_(std::move(memo.plan)),
      partners_(noise_partners(ops_, plan_)),
      flat_subtrees_(find_flat_subtrees(ops_)),
      subtree_at_(ops_.size(), kNoPartner),
      choices_(find_choices(ops_)),
      max_depth_(max_depth),
      memo_slots_(memo.memo_slots),
      whole_prefix_(whole_prefix) {
  for (std::size_t k = 0; k < flat_subtrees_.size(); ++k) {
    subtree_at_[flat_subtrees_[k].first] = static_cast<std::uint32_t>(k);
  }
  static std::atomic<std::uint64_t> compiled{0};
  identity_ = compiled.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t Op::operands() const {
  return std::visit(
      [](const auto& k) -> std::size_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Abs> || std::is_same_v<K, Clamp>) return 1;
        if constexpr (std::is_same_v<K, Add> || std::is_same_v<K, Sub> || std::is_same_v<K, Mul> ||
                      std::is_same_v<K, Div> || std::is_same_v<K, Min> || std::is_same_v<K, Max>) {
          return 2;
        }
        return 0;
      },
      kind);
}

std::span<std::vector<float>> Scratch::grow(std::vector<std::vector<float>>& list,
                                            std::size_t count, std::size_t len) {
  if (list.size() < count) list.resize(count);
  // Never shrunk: a scratch that goes back and forth between grid sizes would zero its
  // arrays again each time it grew, and every value is written before it is read.
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i].size() < len) list[i].resize(len);
  }
  return {list.data(), count};
}

MemoPlan plan_memo(std::span<const Op> ops) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(ops.size());
  // How many operations at or after the current one still carry each key.
  std::map<std::string, std::size_t> remaining;
  for (const Op& op : ops) {
    keys.push_back(memo_key(op));
    if (keys.back()) ++remaining[*keys.back()];
  }
  MemoPlan memo;
  memo.plan.resize(ops.size());
  std::map<std::string, std::uint32_t> kept;  // key → memo slot
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!keys[i]) continue;
    const std::string& key = *keys[i];
    --remaining[key];
    if (const auto it = kept.find(key); it != kept.end()) {
      memo.plan[i] = {PlanEntry::Action::Reuse, it->second};
    } else if (remaining[key] > 0) {
      memo.plan[i] = {PlanEntry::Action::Keep, memo.memo_slots};
      kept.emplace(key, memo.memo_slots++);
    }
  }
  return memo;
}

std::expected<Density, DensityError> Density::compile(std::vector<Op> ops) {
  if (ops.empty()) return std::unexpected(DensityError(density_error::Empty{}));
  if (ops.size() > kMaxOps)
    return std::unexpected(DensityError(density_error::TooLong{ops.size()}));
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t whole_prefix = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (auto what = first_not_finite(op)) {
      return std::unexpected(DensityError(density_error::NotFinite{std::move(*what)}));
    }
    if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
      for (const float s : n->stretch) {
        if (s <= 0.0f) return std::unexpected(DensityError(density_error::StretchNotPositive{s}));
      }
    }
    if (const auto* m = std::get_if<Op::Map>(&op.kind); m != nullptr && m->map == nullptr) {
      throw std::logic_error("internal error: a density map operation without a map");
    }
    const std::size_t pops = op.operands();
    if (depth < pops) {
      return std::unexpected(DensityError(density_error::StackUnderflow{i, pops, depth}));
    }
    depth = depth - pops + 1;
    deepest = std::max(deepest, depth);
    // A lone constant or coordinate costs nothing to push again, and keeping it as the
    // prefix would stop a flat program (a constant minus a plane's height) keeping its plane.
    const bool lone_leaf = i == 0 && (std::holds_alternative<Op::Const>(op.kind) ||
                                      std::holds_alternative<Op::Coord>(op.kind));
    if (depth == 1 && i + 1 < ops.size() && !lone_leaf) whole_prefix = i + 1;
  }
  if (depth != 1) return std::unexpected(DensityError(density_error::NotOneValue{depth}));
  if (deepest > kMaxDepth) {
    return std::unexpected(DensityError(density_error::TooManyBuffers{deepest}));
  }
  MemoPlan memo = plan_memo(ops);
  return Density(std::move(ops), std::move(memo), static_cast<std::uint32_t>(deepest),
                 whole_prefix);
}

std::expected<void, DensityError> Density::evaluate_with(std::uint64_t seed, const Grid3& grid,
                                                         std::span<float> out,
                                                         Scratch& scratch) const {
  const std::uint64_t needed = grid.count();
  if (out.size() != needed) {
    return std::unexpected(DensityError(density_error::SizeMismatch{out.size(), needed}));
  }
  if (needed == 0) return {};
  // The x of every sample column, shared by the coordinate and map operations of each tile.
  std::vector<float>& columns = scratch.columns;
  columns.resize(static_cast<std::size_t>(grid.nx));
  for (std::uint64_t a = 0; a < grid.nx; ++a) {
    columns[a] = static_cast<float>(a) * grid.step + grid.origin_x;
  }
  const std::size_t arrays = std::max<std::size_t>(1, max_depth_ + memo_slots_);
  const std::uint64_t rows = grid.ny * grid.nz;
  std::uint64_t tile_rows = std::max<std::uint64_t>(1, scratch.tile_floats / arrays / grid.nx);
  // Where a plane row has several grid rows, a level's flat values have plane arrays of
  // their own: tiles are made smaller until those fit in the budget too.
  const auto held = [&](std::uint64_t r) {
    const std::uint64_t plane_rows = r == 1 ? 0 : (r - 2) / grid.ny + 2;
    return (arrays * r + max_depth_ * plane_rows) * grid.nx;
  };
  if (grid.ny > 1 && tile_rows > 1 && held(tile_rows) > scratch.tile_floats) {
    tile_rows = std::max<std::uint64_t>(
        1, scratch.tile_floats / grid.nx / (arrays + (max_depth_ + grid.ny - 1) / grid.ny + 1));
    while (tile_rows > 1 && held(tile_rows) > scratch.tile_floats) --tile_rows;
  }
  // In one tile, a program kept as another's prefix over this grid is copied, and this one's
  // prefix is kept for a later program.
  if (rows <= tile_rows && scratch.keep_noise && needed <= Scratch::kKeptFloats) {
    for (const KeptPrefix& k : scratch.prefixes) {
      if (k.seed == seed && same_grid(k.grid, grid) && k.values.size() == needed &&
          same_ops(k.ops, ops_)) {
        std::copy(k.values.begin(), k.values.end(), out.begin());
        return {};
      }
    }
    Evaluator(*this, seed, grid, scratch, columns).run({grid, 0, rows}, out, whole_prefix_ > 0);
    return {};
  }
  Evaluator evaluator(*this, seed, grid, scratch, columns);
  for (std::uint64_t r = 0; r < rows; r += tile_rows) {
    const Tile tile{grid, r, std::min(rows, r + tile_rows)};
    evaluator.run(tile, out.subspan(static_cast<std::size_t>(tile.first()), tile.size()));
  }
  return {};
}

Interval Density::bounds(std::uint64_t seed, const Grid3& grid, BoundsCache* cache) const {
  const Interval bx = axis_box(grid.nx, grid.origin_x, grid.step);
  const Interval by = axis_box(grid.ny, grid.origin_y, grid.step);
  const Interval bz = axis_box(grid.nz, grid.origin_z, grid.step);
  // At most `kMaxDepth` levels (compile checked it): a fixed array, not an allocation per
  // bound.
  BoundStack stack;
  if (!bound_pass(ops_, plan_, seed, {bx, by, bz}, cache, stack,
                  [](std::size_t, const BoundStack&) {})) {
    return {-kInf, kInf};
  }
  if (stack.empty()) return {-kInf, kInf};
  const Interval top = stack.back();
  float largest = nan_max(std::fabs(top.low), std::fabs(top.high));
  if (is_nan(largest)) largest = std::fabs(top.low);
  const float margin = largest * kMarginFactor + kMarginFloor;
  return {top.low - margin, top.high + margin};
}

bool Density::reads_height() const {
  return std::any_of(ops_.begin(), ops_.end(), [](const Op& op) {
    if (const auto* c = std::get_if<Op::Coord>(&op.kind)) return c->axis == 1;
    return std::holds_alternative<Op::Noise>(op.kind);
  });
}

}  // namespace orrvik_core::detgen::density
