// Route finding and steering over the lent World: a bounded A* search over standable
// blocks, its work charged to the tick's shared allowance, and the next step toward a
// point with a jump over an obstacle in the way.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <queue>
#include <tuple>
#include <variant>

#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/rules/path.h"
#include "server/lease/lease.h"
#include "server/lease/view.h"

namespace orrvik_server::lease {
namespace {

using orrvik_core::path::PathRefusal;
using orrvik_core::path::Terrain;

using orrvik_core::path::kDefaultBudget;
using orrvik_core::path::kMostBudget;
constexpr std::int64_t kMostSpan = 192;
// A rise above one cell (and the f32 rounding of one) needs a jump.
constexpr double kStepRise = 1.0000000596046448;

bool path_in_limits(std::int64_t v) {
  return v >= -orrvik_core::path::kSearchLimit && v < orrvik_core::path::kSearchLimit;
}

bool path_in_limits(const BlockPos& p) {
  return path_in_limits(p.x) && path_in_limits(p.y) && path_in_limits(p.z);
}

std::int64_t path_estimate(const BlockPos& a, const BlockPos& goal) {
  return std::abs(std::int64_t{goal.x} - a.x) + std::abs(std::int64_t{goal.z} - a.z);
}

// Vertical offsets a step tries: 0, +1, -1, +2, -2, ... within the climb and the drop.
// Offsets beyond twice the search limit can never reach a standable block, so the list
// stops there: a mod's huge climb or drop cannot make it billions long. Built directly in
// the order of |dy|, the climb first on a tie.
std::vector<std::int32_t> step_offsets(std::int32_t step_up, std::int32_t max_drop) {
  constexpr std::int32_t kReach = 2 * orrvik_core::path::kSearchLimit;
  const std::int32_t up = std::clamp(step_up, 0, kReach);
  const std::int32_t down = std::clamp(max_drop, 0, kReach);
  std::vector<std::int32_t> offsets{0};
  for (std::int32_t k = 1; k <= std::max(up, down); ++k) {
    if (k <= up) offsets.push_back(k);
    if (k <= down) offsets.push_back(-k);
  }
  return offsets;
}

struct Found {
  std::expected<std::vector<BlockPos>, PathRefusal> route;
  std::uint64_t expansions = 0;
};

// The A* search proper, at most `budget` expansions.
Found search_counted(const Terrain& terrain, const BlockPos& start, const BlockPos& goal,
                     std::uint32_t budget, std::int32_t height, std::int32_t step_up,
                     std::int32_t max_drop) {
  using Entry = std::tuple<std::int64_t, std::int64_t, BlockPos>;  // f, g, position
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
  std::map<BlockPos, std::int64_t> best{{start, 0}};
  std::map<BlockPos, BlockPos> parents;
  open.emplace(path_estimate(start, goal), 0, start);
  const std::vector<std::int32_t> offsets = step_offsets(step_up, max_drop);
  constexpr std::array<std::array<std::int32_t, 2>, 4> kDirections{
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  std::uint64_t expansions = 0;

  while (!open.empty()) {
    const auto [f, g, at] = open.top();
    open.pop();
    if (at == goal) return {orrvik_core::path::retrace(parents, start, goal), expansions};
    if (best.at(at) < g) continue;
    if (expansions >= budget) return {std::unexpected(PathRefusal::Budget), expansions};

    // The head room above the body, needed for any climb; asked only when a climb is tried.
    const auto head_clear = [&] {
      const std::int64_t above = std::int64_t{at.y} + height;
      return above <= std::numeric_limits<std::int32_t>::max() &&
             terrain.passable({at.x, static_cast<std::int32_t>(above), at.z});
    };
    std::array<std::optional<std::pair<BlockPos, std::int64_t>>, 4> next;
    for (std::size_t d = 0; d < kDirections.size(); ++d) {
      for (const std::int32_t dy : offsets) {
        const std::int64_t nx = std::int64_t{at.x} + kDirections[d][0];
        const std::int64_t ny = std::int64_t{at.y} + dy;
        const std::int64_t nz = std::int64_t{at.z} + kDirections[d][1];
        // Beyond the limits nothing is standable; skipping keeps the sums in the i32 range.
        if (!path_in_limits(nx) || !path_in_limits(ny) || !path_in_limits(nz)) continue;
        const BlockPos n{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny),
                         static_cast<std::int32_t>(nz)};
        // A block of a chunk that is not resident is never standable; asking the chunk map
        // first keeps a huge climb or drop from filling the caches with such blocks.
        if (terrain.world->chunk(n.chunk()) == nullptr || !terrain.standable(n)) continue;
        if (dy >= 1 && !head_clear()) continue;
        next[d] = std::pair(n, 1 + std::abs(std::int64_t{dy}));
        break;
      }
    }
    ++expansions;
    for (const auto& neighbour : next) {
      if (!neighbour) continue;
      const auto& [n, cost] = *neighbour;
      const std::int64_t g2 = g + cost;
      const auto it = best.find(n);
      if (it != best.end() && g2 >= it->second) continue;
      best[n] = g2;
      parents[n] = at;
      open.emplace(g2 + path_estimate(n, goal), g2, n);
    }
  }
  return {std::unexpected(PathRefusal::Unreachable), expansions};
}

// The cell fraction of v in [0, 1).
double fraction(double v) {
  const double f = v - std::trunc(v);
  return f < 0 ? f + 1.0 : f;
}

}  // namespace

std::expected<std::vector<BlockPos>, PathRefusal> Shared::find_path(
    std::string_view domain, std::array<double, 3> from, std::array<double, 3> to,
    orrvik_core::path::PathOptions options) {
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return std::unexpected(PathRefusal::NoWorld);
  const std::optional<BlockPos> start = block_of(from[0], from[1], from[2]);
  const std::optional<BlockPos> goal = block_of(to[0], to[1], to[2]);
  if (!start || !goal) return std::unexpected(PathRefusal::Unreachable);

  const std::uint32_t allowance = path_allowance->load();
  if (allowance == 0) return std::unexpected(PathRefusal::Budget);
  const std::uint32_t requested =
      options.budget == 0 ? kDefaultBudget : std::min(options.budget, kMostBudget);
  const std::uint32_t budget = std::min(allowance, requested);

  const SpaceChunks chunks(lent.world->find_space(domain));
  if (!path_in_limits(*start) || !path_in_limits(*goal)) {
    return std::unexpected(PathRefusal::Unreachable);
  }
  if (std::abs(std::int64_t{goal->x} - start->x) > kMostSpan ||
      std::abs(std::int64_t{goal->y} - start->y) > kMostSpan ||
      std::abs(std::int64_t{goal->z} - start->z) > kMostSpan) {
    return std::unexpected(PathRefusal::Unreachable);
  }
  if (*start == *goal) return std::vector<BlockPos>{*start};

  const std::int32_t height = std::max(options.height, 1);
  const Terrain terrain(&chunks, *passable_ids, height);
  if (!terrain.standable(*goal)) return std::unexpected(PathRefusal::Unreachable);

  Found found =
      search_counted(terrain, *start, *goal, budget, height, options.step_up, options.max_drop);
  const bool spent = !found.route && found.route.error() == PathRefusal::Budget;
  charge_allowance(*path_allowance, spent ? std::uint64_t{budget} + 1 : found.expansions);
  return std::move(found.route);
}

std::optional<orrvik_core::path::Steering> Shared::steer(std::string_view domain,
                                                         std::array<double, 3> position,
                                                         std::array<double, 3> target,
                                                         std::uint32_t height) {
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return std::nullopt;
  const world::Space* space = lent.world->find_space(domain);

  orrvik_core::path::Steering out;
  const double dx = target[0] - position[0];
  const double dz = target[2] - position[2];
  if (dx * dx + dz * dz <= 0.36) {
    out.arrived = true;
    return out;
  }
  const double length = std::sqrt(dx * dx + dz * dz);
  out.walk = {static_cast<float>(dx / length), static_cast<float>(dz / length)};
  const double px = position[0] + 0.5 * dx / length;
  const double pz = position[2] + 0.5 * dz / length;
  const std::int32_t bx = floor_saturating(static_cast<float>(px));
  const std::int32_t bz = floor_saturating(static_cast<float>(pz));
  const std::int32_t j = floor_saturating(static_cast<float>(position[1]));
  if (!path_in_limits(bx) || !path_in_limits(bz) || !path_in_limits(j)) return out;
  if (space == nullptr) return out;

  const auto cell_of = [](double v) {
    return std::min(static_cast<std::uint32_t>(fraction(v) * 3.0), std::uint32_t{2});
  };
  const std::uint32_t cx = cell_of(px);
  const std::uint32_t cz = cell_of(pz);
  const SpaceChunks chunks(space);
  const std::span<const MaterialId> passable = *passable_ids;
  const auto passes = [&](MaterialId m) {
    return m == orrvik_core::material::kAir ||
           std::binary_search(passable.begin(), passable.end(), m);
  };

  // The top of whatever stands in the probe column at the feet and the block above.
  std::optional<std::int64_t> top;
  for (const std::int32_t y : {j, j + 1}) {
    const BlockPos block{bx, y, bz};
    const orrvik_core::Chunk* chunk = chunks.chunk(block.chunk());
    if (chunk == nullptr) continue;
    const orrvik_core::BlockView view = *chunk->get_block(block);
    for (std::int32_t layer = 2; layer >= 0; --layer) {
      if (passes(view.cell(cx + 3 * static_cast<std::uint32_t>(layer) + 9 * cz))) continue;
      const std::int64_t cells = 3 * std::int64_t{y} + layer + 1;
      top = top ? std::max(*top, cells) : cells;
      break;
    }
  }
  if (top && std::max(static_cast<double>(*top) - 3.0 * position[1], 0.0) > kStepRise &&
      path_in_limits(std::int64_t{j} + 1)) {
    bool room = true;
    for (std::int64_t i = 1; i <= std::max<std::int64_t>(height, 1); ++i) {
      const std::int64_t y = std::int64_t{j} + i;
      if (y > std::numeric_limits<std::int32_t>::max() ||
          !orrvik_core::path::floor_is_clear(&chunks, passable,
                                             {bx, static_cast<std::int32_t>(y), bz})) {
        room = false;
        break;
      }
    }
    out.jump = room && !orrvik_core::path::floor_is_clear(&chunks, passable, {bx, j, bz});
  }
  return out;
}

}  // namespace orrvik_server::lease
