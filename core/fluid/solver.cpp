#include "core/fluid/solver.h"

#include <algorithm>

namespace orrvik_core::fluid::solver {

Tunings Tunings::uniform(const Tuning& tuning) {
  Tunings t;
  t.tunings.fill(tuning);
  t.configured.fill(1);
  return t;
}

namespace {

// The id field as `transfer` keeps it: bits 5–12.
constexpr Fluid kIdFieldMask = 0x1FE0;

// Wrapping steps, so that a block at the edge of the coordinate range has neighbours too.
BlockPos offset(const BlockPos& p, std::int32_t dx, std::int32_t dy, std::int32_t dz) {
  return {wrapping_add(p.x, dx), wrapping_add(p.y, dy), wrapping_add(p.z, dz)};
}

}  // namespace

void Solver::touch(const BlockPos& pos) {
  dirty.insert(pos);
  dirty.insert(offset(pos, 0, -1, 0));
  dirty.insert(offset(pos, 0, 1, 0));
  dirty.insert(offset(pos, -1, 0, 0));
  dirty.insert(offset(pos, 1, 0, 0));
  dirty.insert(offset(pos, 0, 0, -1));
  dirty.insert(offset(pos, 0, 0, 1));
}

void Solver::defer(std::uint64_t tick, const BlockPos& pos) {
  if (deferred[tick].insert(pos).second) ++deferred_count;
}

std::vector<std::set<BlockPos>> Solver::take_due(std::uint64_t now) {
  std::vector<std::set<BlockPos>> due;
  const auto end = deferred.upper_bound(now);
  for (auto it = deferred.begin(); it != end; ++it) {
    deferred_count -= it->second.size();
    due.push_back(std::move(it->second));
  }
  deferred.erase(deferred.begin(), end);
  return due;
}

void transfer(Neighbourhood& world, const BlockPos& from, const BlockPos& into, FluidId fluid,
              std::uint32_t amount, bool wash, std::vector<Flow>& flows,
              std::vector<BlockPos>& washed) {
  if (wash && world.washes_away(into) &&
      std::find(washed.begin(), washed.end(), into) == washed.end()) {
    washed.push_back(into);
  }
  const Fluid c = world.fluid(from);
  const Fluid e = world.fluid(into);

  // Only what `from` holds can move; a dry source or a block moving into itself moves
  // nothing, and then neither block is written.
  const std::uint32_t held = id_bits(c) == 0 ? 0 : amount_of(c);
  const std::uint32_t moved = from == into ? 0 : std::min(amount, held);
  Fluid from_after = c;
  Fluid into_after = e;
  if (moved != 0) {
    from_after = held == moved
                     ? 0
                     : static_cast<Fluid>((c & kIdFieldMask) | std::min(held - moved, kMaxAmount));
    world.set_fluid(from, from_after);
    into_after = make_word(fluid, std::min(amount_of(e) + moved, kMaxAmount));
    world.set_fluid(into, into_after);
  }
  flows.push_back({from, c, from_after});
  flows.push_back({into, e, into_after});
}

}  // namespace orrvik_core::fluid::solver
