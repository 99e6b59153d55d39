// One fluid tick of one domain: the woken, due and evaporating blocks are stepped in
// ascending order, each overfilled block shedding its excess, then falling, spreading,
// trickling over an edge, being drunk and evaporating. Fluid moves in whole cells and is
// never created.
#include <algorithm>
#include <array>

#include "server/fluid/ponds.h"
#include "server/fluid/wet.h"

namespace orrvik_server::fluid {

using orrvik_core::wrapping_add;
using orrvik_core::fluid::amount_of;
using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;
using orrvik_core::fluid::kMaxAmount;
using orrvik_core::fluid::solver::Absorption;
using orrvik_core::fluid::solver::Blocked;
using orrvik_core::fluid::solver::kTuningSlots;
using orrvik_core::fluid::solver::transfer;

namespace {

/// Positions stepped per call at most.
constexpr std::uint32_t kMaxStepped = 512;
/// Positions taken from the batches per call at most.
constexpr std::uint32_t kMaxTaken = 4096;
/// Blocked records gathered at most (a scan under way may add up to five more).
constexpr std::size_t kMaxBlocked = 64;
/// How far ahead a dry position looks for a tick on which every fluid is due.
constexpr std::uint64_t kCommonDueLookahead = 4096;
/// The id field of a word (bits 5–12), kept when a block loses cells.
constexpr Fluid kTickIdField = 0x1FE0;

/// −x, +x, −z, +z.
constexpr std::array<std::array<std::int32_t, 2>, 4> kHorizontal{
    {{-1, 0}, {1, 0}, {0, -1}, {0, 1}}};

BlockPos step(const BlockPos& p, std::int32_t dx, std::int32_t dy, std::int32_t dz) {
  return {wrapping_add(p.x, dx), wrapping_add(p.y, dy), wrapping_add(p.z, dz)};
}

/// The horizontal neighbours of `p` in its rotation order.
std::array<BlockPos, 4> rotated(const BlockPos& p) {
  const std::uint32_t s = (static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(p.y) +
                           static_cast<std::uint32_t>(p.z)) &
                          3u;
  std::array<BlockPos, 4> out;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto& d = kHorizontal[(s + i) & 3u];
    out[i] = step(p, d[0], 0, d[1]);
  }
  return out;
}

std::uint32_t rate_of(const Tuning& t) {
  return t.tick_rate == 0 ? 1u : t.tick_rate;
}

std::uint32_t held(Fluid word) {
  return is_wet(word) ? amount_of(word) : 0;
}

/// `word` less `cells` cells, dry at 0, same id field.
Fluid less_cells(Fluid word, std::uint32_t cells) {
  const std::uint32_t a = amount_of(word);
  if (a <= cells) return 0;
  return static_cast<Fluid>((word & kTickIdField) | std::min(a - cells, kMaxAmount));
}

/// One call's stepping state.
class Stepper {
 public:
  Stepper(Fluidics& state, Wet& wet, std::uint64_t tick, std::uint64_t seed,
          std::vector<Flow>& flows)
      : s_(state), wet_(wet), t_(tick), seed_(seed), flows_(flows) {}

  bool rolls(const BlockPos& p, std::uint32_t n) const {
    return n != 0 && evaporation_roll(p.x, p.y, p.z, t_, seed_) % n == 0;
  }

  /// Whether the block above `p` is open air for evaporation.
  bool open_above(const BlockPos& p) {
    const BlockPos above = step(p, 0, 1, 0);
    return !is_wet(wet_.fluid(above)) && wet_.occupancy(above) == 0u;
  }

  /// The evaporation setting of `f`, 0 beyond the slots.
  std::uint32_t evaporates(std::uint32_t f) const {
    return f < kTuningSlots ? s_.tunings.tunings[f].evaporates : 0;
  }

  void move(const BlockPos& from, const BlockPos& into, FluidId f, std::uint32_t cells,
            bool washes) {
    transfer(wet_, from, into, f, cells, washes, flows_, s_.solver.washed);
  }

  /// Rewrites `p`'s word and records the change.
  void rewrite(const BlockPos& p, Fluid before, Fluid after) {
    wet_.set_fluid(p, after);
    flows_.push_back({p, before, after});
  }

  void scan_blocked(const BlockPos& p, FluidId f, std::uint32_t volume, std::uint32_t L) {
    const std::array<BlockPos, 5> order{step(p, -1, 0, 0), step(p, 1, 0, 0), step(p, 0, 0, -1),
                                        step(p, 0, 0, 1), step(p, 0, -1, 0)};
    for (std::size_t i = 0; i < order.size(); ++i) {
      const BlockPos& n = order[i];
      if (!wet_.occupancy(n)) continue;
      const Fluid nw = wet_.fluid(n);
      if (is_wet(nw) && id_bits(nw) != f) {
        s_.solver.blocked.push_back(
            Blocked{p, n, volume, f, true, static_cast<std::uint8_t>(id_bits(nw))});
        continue;
      }
      if (i == 4 || is_wet(nw)) continue;
      if (wet_.enterable(n, f, L) && wet_.room(n, f, L) > 0) continue;
      s_.solver.blocked.push_back(
          Blocked{p, n, volume, f, false, static_cast<std::uint8_t>(id_bits(nw))});
    }
  }

  /// Steps one wet or dry position (steps 7.4 to 7.11); answers nothing.
  void step_block(const BlockPos& p, std::set<BlockPos>& wake) {
    const std::size_t mark = flows_.size();
    Fluid word = wet_.fluid(p);
    if (is_wet(word)) {
      const auto f = static_cast<FluidId>(id_bits(word));
      const Tuning& T = tuning_of(s_.tunings, f);
      const std::uint32_t L = T.waterlogs_at;
      if (s_.solver.blocked.size() < kMaxBlocked && amount_of(word) >= 2) {
        scan_blocked(p, f, amount_of(word), L);
      }
      move_block(p, f, T, L);
    }
    // Surface bookkeeping.
    word = wet_.fluid(p);
    if (is_wet(word) && evaporates(id_bits(word)) != 0 && open_above(p)) {
      s_.solver.surface.insert(p);
    } else {
      s_.solver.surface.erase(p);
    }
    for (std::size_t i = mark; i < flows_.size(); ++i) {
      wake.insert(flows_[i].at);
      wake.insert(step(flows_[i].at, 0, 1, 0));
    }
  }

 private:
  void move_block(const BlockPos& p, FluidId f, const Tuning& T, std::uint32_t L) {
    const BlockPos below = step(p, 0, -1, 0);
    const auto beside = rotated(p);

    // Overfill: what the block has no room for goes below and beside, or is cleared.
    std::uint32_t a = held(wet_.fluid(p));
    const std::uint32_t c = wet_.capacity(p, L);
    if (a > c) {
      std::uint32_t e = a - c;
      const std::array<BlockPos, 5> targets{below, beside[0], beside[1], beside[2], beside[3]};
      for (const BlockPos& n : targets) {
        if (e == 0) break;
        const std::uint32_t r = wet_.room(n, f, L);
        if (r == 0) continue;
        const std::uint32_t m = std::min(e, r);
        move(p, n, f, m, T.washes);
        e -= m;
      }
      if (e > 0) {
        const Fluid now = wet_.fluid(p);
        rewrite(p, now, less_cells(now, e));
        s_.solver.cleared += e;
      }
      if (!is_wet(wet_.fluid(p))) return;
    }

    // Fall.
    a = held(wet_.fluid(p));
    if (wet_.enterable(below, f, L)) {
      const std::uint32_t m = std::min(a, wet_.room(below, f, L));
      if (m > 0) move(p, below, f, m, T.washes);
      if (!is_wet(wet_.fluid(p))) return;
    }

    // Spread: the emptiest neighbours first, ties in rotation order.
    std::array<std::pair<std::uint32_t, std::uint32_t>, 4> order;
    for (std::uint32_t i = 0; i < 4; ++i) order[i] = {held(wet_.fluid(beside[i])), i};
    std::sort(order.begin(), order.end());
    for (const auto& [amount, i] : order) {
      const std::uint32_t mine = held(wet_.fluid(p));
      const std::uint32_t theirs = held(wet_.fluid(beside[i]));
      if (mine <= theirs) continue;
      const std::uint32_t m = std::min(wet_.room(beside[i], f, L), (mine - theirs) / 2);
      if (m > 0) move(p, beside[i], f, m, T.washes);
    }

    // Trickle: a thin film runs whole over an edge.
    a = held(wet_.fluid(p));
    if (a == 1 || a == 2) {
      for (const BlockPos& n : beside) {
        if (is_wet(wet_.fluid(n)) || wet_.room(n, f, L) < a) continue;
        const BlockPos under = step(n, 0, -1, 0);
        if (!wet_.enterable(under, f, L) || wet_.room(under, f, L) == 0) continue;
        move(p, n, f, a, T.washes);
        return;
      }
    }

    // Drink.
    const std::array<BlockPos, 5> drinkers{below, beside[0], beside[1], beside[2], beside[3]};
    for (const BlockPos& n : drinkers) {
      const Fluid now = wet_.fluid(p);
      if (!is_wet(now)) break;
      if (!wet_.occupancy(n)) continue;
      const std::uint32_t r = wet_.absorbency(n, f);
      if (r == 0) continue;
      const std::uint32_t have = amount_of(now);
      rewrite(p, now, less_cells(now, r));
      s_.solver.absorbed.push_back(Absorption{n, std::min(have, r), f});
    }

    // Evaporate.
    const Fluid now = wet_.fluid(p);
    if (is_wet(now) && f < kTuningSlots && open_above(p) && rolls(p, evaporates(f))) {
      rewrite(p, now, less_cells(now, 1));
      s_.solver.evaporated += 1;
    }
  }

  Fluidics& s_;
  Wet& wet_;
  std::uint64_t t_;
  std::uint64_t seed_;
  std::vector<Flow>& flows_;
};

}  // namespace

std::vector<Flow> Fluidics::tick(std::string_view domain, const world::World& world,
                                 std::uint64_t t, std::uint64_t seed) {
  std::vector<Flow> result = std::move(pending);
  pending.clear();
  if (solver.dirty.empty() && solver.queued == 0 && solver.deferred_count == 0 &&
      solver.surface.empty()) {
    return result;
  }

  // Rate gate: nothing moves on a tick on which no configured fluid is due.
  bool any_configured = false;
  bool any_due = false;
  bool all_due = true;
  const std::size_t slots = std::min(tunings.tunings.size(), tunings.configured.size());
  for (std::size_t id = 0; id < slots; ++id) {
    if (tunings.configured[id] == 0) continue;
    any_configured = true;
    const bool due = t % rate_of(tunings.tunings[id]) == 0;
    any_due = any_due || due;
    all_due = all_due && due;
  }
  if (any_configured && !any_due) return result;

  Wet wet(layers, absorbers, *passable, *washes_away, world.find_space(domain));
  std::vector<Flow> flows;
  Stepper stepper(*this, wet, t, seed, flows);

  // Evaporation sampling over the open surface.
  std::set<BlockPos> candidates;
  for (auto it = solver.surface.begin(); it != solver.surface.end();) {
    const Fluid word = wet.fluid(*it);
    if (!is_wet(word)) {
      it = solver.surface.erase(it);
      continue;
    }
    if (stepper.rolls(*it, stepper.evaporates(id_bits(word)))) candidates.insert(*it);
    ++it;
  }

  // The queue: due deferred sets, then the woken positions, then the candidates.
  const auto append = [&](std::set<BlockPos> batch) {
    if (batch.empty()) return;
    solver.queued += batch.size();
    solver.batches.push_back(std::move(batch));
  };
  for (auto& due : solver.take_due(t)) append(std::move(due));
  append(std::exchange(solver.dirty, {}));
  append(std::move(candidates));

  // The next tick on which every configured fluid is due, found once when needed.
  std::optional<std::uint64_t> common_due;
  const auto next_common_due = [&] {
    if (common_due) return *common_due;
    common_due = t + 1;
    for (std::uint64_t u = t + 1; u <= t + kCommonDueLookahead; ++u) {
      bool all = true;
      for (std::size_t id = 0; id < slots && all; ++id) {
        if (tunings.configured[id] != 0 && u % rate_of(tunings.tunings[id]) != 0) all = false;
      }
      if (all) {
        common_due = u;
        break;
      }
    }
    return *common_due;
  };

  std::set<BlockPos> wake;
  std::uint32_t stepped = 0;
  std::uint32_t taken = 0;
  while (!solver.batches.empty()) {
    auto& front = solver.batches.front();
    if (front.empty()) {
      solver.batches.pop_front();
    } else {
      const BlockPos p = *front.begin();
      front.erase(front.begin());
      --solver.queued;
      ++taken;
      const Fluid word = wet.fluid(p);
      if (is_wet(word)) {
        const std::uint64_t r = rate_of(tuning_of(tunings, id_bits(word)));
        if (t % r != 0) {
          solver.defer(t + r - t % r, p);
          if (taken >= kMaxTaken) break;
          continue;
        }
      } else if (!all_due) {
        solver.defer(next_common_due(), p);
        if (taken >= kMaxTaken) break;
        continue;
      }
      stepper.step_block(p, wake);
      ++stepped;
    }
    if (stepped >= kMaxStepped || taken >= kMaxTaken) break;
  }
  while (!solver.batches.empty() && solver.batches.front().empty()) solver.batches.pop_front();
  for (const BlockPos& p : wake) solver.touch(p);

  // Moved fluid is saved like poured fluid.
  for (const Flow& flow : flows) {
    if (flow.before != flow.after) dirty_chunks.insert(flow.at.chunk());
  }
  result.insert(result.end(), flows.begin(), flows.end());
  return result;
}

}  // namespace orrvik_server::fluid
