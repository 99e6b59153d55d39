// The evaluator of a density program over one tile of a grid: the tile, and the evaluator's
// state and steps, defined in density_eval.cpp and, for the pruning of a tile, in
// density_prune.cpp. Internal to the density files.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/detgen/density.h"
#include "core/detgen/density_loops.h"

namespace orrvik_core::detgen::density::detail {

inline bool stretch_is_one(const std::array<float, 3>& s) {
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
  void run(const Tile& tile, std::span<float> out, bool keep_prefix = false);

 private:
  /// Bounds the operands of the program's min, max and clamp operations over the tile and
  /// decides those it can: the act for each operation, or null when the tile is not pruned
  /// or nothing was decided.
  const PruneAct* plan_prune(const Tile& tile);

  KeptPlane::Key plane_key(const FlatSubtree& subtree, const Tile& tile) const;

  /// Pushes the kept value of `subtree` at depth `d` and answers true, or answers false.
  bool read_plane(const FlatSubtree& subtree, const Tile& tile, std::size_t d);

  /// Keeps the value of `subtree`, flat at `values`, for later evaluations.
  void keep_plane(const FlatSubtree& subtree, const Tile& tile, const float* values);

  /// The prefix entry this evaluation keeps its prefix in (the oldest one once all are in
  /// use), emptied of its old program until the prefix is done, with `n` values.
  KeptPrefix* prefix_slot(std::size_t n);

  /// A kept-noise entry for new values under `key`, or null when every entry holds values
  /// this evaluation reads: the oldest other one is replaced. Marked as read by it.
  KeptNoise* kept_slot(const KeptNoise::Key& key, std::size_t n);

  /// The kept values under `key`, marked as read by this evaluation, or null.
  const KeptNoise* kept_values(const KeptNoise::Key& key, std::size_t n);

  /// A 3D noise's values over the tile: read where the scratch keeps them when an identical
  /// one is there, else computed (into a kept entry when the scratch keeps them, else into
  /// `to`). Returns where they are.
  const float* kept_or_computed(const Op::Noise& k, const Tile& tile, float* to);

  /// The key of a 3D noise over the tile.
  KeptNoise::Key kept_key(const Op::Noise& k, const Tile& tile) const;

  /// Evaluates one operation with the stack at depth `d`; returns the new depth. A pushed
  /// value goes to `to` when given (a memo array), else to the level's own array.
  std::size_t step(const Op& op, const Tile& tile, std::size_t d, float* to);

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

  /// When `op` pushes a constant or a coordinate and `next` is a two-operand operation,
  /// applies `next` to level `l` with that value as its second operand, sample by sample
  /// the same float operation as pushing it and then applying `next`, and answers true;
  /// else does nothing and answers false.
  bool fused(const Op& op, const Op& next, const Tile& tile, std::size_t l);

  /// The y (axis 1) or z (any other axis) of the samples of grid row (b, c).
  float coord_of(std::uint8_t axis, std::uint64_t b, std::uint64_t c) const {
    return axis == 1 ? static_cast<float>(b) * grid_.step + grid_.origin_y
                     : static_cast<float>(c) * grid_.step + grid_.origin_z;
  }

  /// The y of every sample of the tile.
  void heights(const Tile& tile, float* out) const;

  /// The x (axis 0) or z (any other axis but 1) of every plane sample of the tile.
  void plane_coords(std::uint8_t axis, const Tile& tile, float* out) const;

  /// The current 3D noise operation's values into `out`: from the pair buffer when its
  /// partner filled it, together with its partner's when that comes later, else alone.
  /// With `keep`, the partner's values go to a kept entry of their own when one is free.
  void noise3(const Op::Noise& k, const Tile& tile, float* out, bool keep);

  /// Opens row test `test` of the operation at `i`, whose first operand is at level `l`: per
  /// row of the tile, whether every value of it lies past the threshold (or a test around it
  /// skips the row already).
  void open_row_test(const RowTest& test, std::size_t i, const Tile& tile, std::size_t l);

  /// The current 3D noise (and its partner, when that lies in the same open row test's
  /// operand and is computed there too) over the rows the innermost open row test keeps,
  /// into `values` (the partner's into the pair buffer); the other rows take a value within
  /// the noise's bound, which the test showed cannot change the result. False, with nothing
  /// written, when that would spare nothing or the grid's positions are not whole numbers
  /// exact in floats (a part of the grid must form the very same positions).
  bool row_pruned_noise(const Op::Noise& k, const Tile& tile, std::span<float> values,
                        std::uint32_t partner);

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
                              const NoiseParams& params, const Tile& tile) const;

  /// Writes each plane value of the tile to every sample of the tile in its column.
  void spread(const float* flat, const Tile& tile, float* out) const;

  void grow_work(std::size_t count, const Tile& tile) const;

  void noise2(const Op::Noise2& k, const Tile& tile, float* out) const;

  void contour(const Op::Contour& k, const Tile& tile, float* out) const;

  void map_field(const map::Map& m, const Tile& tile, float* out) const;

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

}  // namespace orrvik_core::detgen::density::detail
