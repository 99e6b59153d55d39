// Whole-array evaluation of density programs: the operations run as a stack machine of
// arrays over a grid, in tiles of whole rows, a value that does not depend on height worked
// once per column; 3D noise results, whole prefixes and the planes of flat subtrees are kept
// in the scratch for the evaluations after.
#include "core/detgen/density_eval.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "core/base/fnv.h"
#include "core/detgen/density_bound.h"
#include "core/detgen/map.h"

namespace orrvik_core::detgen::density {

namespace {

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

}  // namespace

namespace detail {

// The evaluator's steps are defined `inline`, as members written in the class are: only this
// file calls them, and the compiler inlines them into `run` and `step` as it did when they
// were, rather than keeping each as a function of its own.
inline void Evaluator::run(const Tile& tile, std::span<float> out, bool keep_prefix) {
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

inline KeptPlane::Key Evaluator::plane_key(const FlatSubtree& subtree, const Tile& tile) const {
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  return {subtree.hash,       seed_,        grid_.nx,          grid_.nz,   tile.c0(),
          tile.c1(),          f(grid_.origin_x), f(grid_.origin_z), f(grid_.step)};
}

inline bool Evaluator::read_plane(const FlatSubtree& subtree, const Tile& tile, std::size_t d) {
  const KeptPlane::Key key = plane_key(subtree, tile);
  const KeptPlane* kept = find_plane(scratch_, key, plane_home(key), subtree.ops);
  if (kept == nullptr || kept->values.size() != plane_n_) return false;
  // Copied, not read where it lies: a value kept later in this evaluation may replace it.
  copy_short(kept->values.data(), plane_n_, flat_own_[d]);
  at_[d] = flat_own_[d];
  flat_[d] = true;
  return true;
}

inline void Evaluator::keep_plane(const FlatSubtree& subtree, const Tile& tile,
                                  const float* values) {
  const KeptPlane::Key key = plane_key(subtree, tile);
  KeptPlane& kept = new_plane(scratch_, key, plane_home(key), subtree.ops);
  kept.values.assign(values, values + plane_n_);
}

inline KeptPrefix* Evaluator::prefix_slot(std::size_t n) {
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

inline KeptNoise* Evaluator::kept_slot(const KeptNoise::Key& key, std::size_t n) {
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

inline const KeptNoise* Evaluator::kept_values(const KeptNoise::Key& key, std::size_t n) {
  for (KeptNoise& kept : scratch_.kept) {
    if (kept.key == key && kept.values.size() == n) {
      kept.used = scratch_.serial;
      return &kept;
    }
  }
  return nullptr;
}

inline const float* Evaluator::kept_or_computed(const Op::Noise& k, const Tile& tile, float* to) {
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

inline KeptNoise::Key Evaluator::kept_key(const Op::Noise& k, const Tile& tile) const {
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

inline std::size_t Evaluator::step(const Op& op, const Tile& tile, std::size_t d, float* to) {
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

inline bool Evaluator::fused(const Op& op, const Op& next, const Tile& tile, std::size_t l) {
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

inline void Evaluator::heights(const Tile& tile, float* out) const {
  const std::size_t nx = grid_.nx;
  each_row(tile, [&](std::uint64_t b, std::uint64_t c, std::size_t at) {
    std::fill_n(out + at, nx, coord_of(1, b, c));
  });
}

inline void Evaluator::plane_coords(std::uint8_t axis, const Tile& tile, float* out) const {
  const std::size_t nx = grid_.nx;
  each_plane_row(tile, [&](std::uint64_t c, std::size_t at) {
    if (axis == 0) {
      copy_short(xs_.data(), nx, out + at);
      return;
    }
    std::fill_n(out + at, nx, coord_of(axis, 0, c));
  });
}

inline void Evaluator::noise3(const Op::Noise& k, const Tile& tile, float* out, bool keep) {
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

inline std::span<float> Evaluator::plane_rows(std::size_t slot, std::uint64_t seed,
                                              const Grid3& plane, const NoiseParams& params,
                                              const Tile& tile) const {
  const std::size_t len = static_cast<std::size_t>((tile.c1() - tile.c0()) * grid_.nx);
  std::vector<float>& work = scratch_.work[slot];
  noise::fill_3d_range(seed, plane, params, nullptr, tile.c0() * grid_.nx,
                       std::span(work.data(), len));
  return {work.data(), len};
}

inline void Evaluator::spread(const float* flat, const Tile& tile, float* out) const {
  if (flat == out) return;  // the layouts are the same
  const std::size_t nx = grid_.nx;
  walk_rows(rows(tile), [&](std::uint64_t, std::size_t at, std::size_t plane_at) {
    copy_short(flat + plane_at, nx, out + at);
  });
}

inline void Evaluator::grow_work(std::size_t count, const Tile& tile) const {
  Scratch::grow(scratch_.work, count,
                static_cast<std::size_t>((tile.c1() - tile.c0()) * grid_.nx));
}

inline void Evaluator::noise2(const Op::Noise2& k, const Tile& tile, float* out) const {
  noise::fill_3d_range(seed_ ^ k.stream, plane(grid_.origin_x, grid_.origin_z), k.params,
                       nullptr, tile.c0() * grid_.nx, std::span(out, plane_n_));
  run_widest<BinaryWithLoop<Op::Mul>>(out, out, k.amplitude, plane_n_);
}

inline void Evaluator::contour(const Op::Contour& k, const Tile& tile, float* out) const {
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

inline void Evaluator::map_field(const map::Map& m, const Tile& tile, float* out) const {
  const std::size_t nx = grid_.nx;
  each_plane_row(tile, [&](std::uint64_t c, std::size_t at) {
    const std::int32_t z = column_of(static_cast<float>(c) * grid_.step + grid_.origin_z);
    for (std::size_t a = 0; a < nx; ++a) out[at + a] = m.sample(column_of(xs_[a]), z);
  });
}

}  // namespace detail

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

using detail::Evaluator;
using detail::Tile;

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

}  // namespace orrvik_core::detgen::density
