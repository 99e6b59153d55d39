// The pruning of a tile: before a tile is evaluated, the bounds of its operands decide the
// min, max and clamp operations they can, and an operand that cannot be the result is not
// evaluated; a min or max they leave undecided is decided row by row from its first
// operand's values, and its second operand's 3D noise computed only over the rows that need
// it. The values written are the same, bit for bit.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/detgen/density_bound.h"
#include "core/detgen/density_eval.h"

namespace orrvik_core::detgen::density {
namespace detail {

const PruneAct* Evaluator::plan_prune(const Tile& tile) {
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

void Evaluator::open_row_test(const RowTest& test, std::size_t i, const Tile& tile, std::size_t l) {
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

bool Evaluator::row_pruned_noise(const Op::Noise& k, const Tile& tile, std::span<float> values,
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

}  // namespace detail
}  // namespace orrvik_core::detgen::density
