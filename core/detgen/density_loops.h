// The sample-by-sample loops of density evaluation (density_eval.cpp, density_prune.cpp):
// one operation over whole arrays, with a constant, or over a tile where one operand is flat.
// Internal to the density files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/detgen/density.h"

namespace orrvik_core::detgen::density::detail {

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
inline bool has_v4() {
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

}  // namespace orrvik_core::detgen::density::detail
