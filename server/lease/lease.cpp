// Lending and reclaiming the World, the lease's builder steps, and the conversions the
// queries share.
#include "server/lease/lease.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/fluid/ponds.h"
#include "server/lease/view.h"
#include "server/endpoint/fatal.h"
#include "server/endpoint/shared.h"
#include "core/base/saturating.h"

namespace orrvik_server::lease {
namespace {

constexpr const char* kPoisoned = "the world lease is poisoned";

// 16 × chunk + local, saturating at the i32 limits rather than wrapping into range.
std::int32_t block_sum(std::int32_t chunk, std::int32_t local) {
  // Widened to 64 bits before multiplying, so the product cannot overflow before the clamp.
  const std::int64_t sum = std::int64_t{orrvik_core::kChunkSize} * chunk + local;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Splits off the chunk first, so the float step works on a small offset. For v = -0.5 the chunk is
// -1, the offset 15.5 blocks or 46.5 cells, the local block 15, and the result -16 + 15 = -1.
std::int32_t block_axis(double v) {
  const std::int32_t chunk = floor_saturating(static_cast<float>(v * (1.0 / orrvik_core::kChunkSize)));
  const auto cells = static_cast<float>((v - double{orrvik_core::kChunkSize} * chunk) * 3.0);
  return block_sum(chunk, floor_saturating(cells / 3.0f));
}

}  // namespace

const orrvik_core::Chunk* SpaceChunks::chunk(const ChunkPos& pos) const {
  if (space_ == nullptr) return nullptr;
  const auto it = space_->chunks.find(pos);
  return it == space_->chunks.end() ? nullptr : &it->second;
}

std::int32_t floor_saturating(float v) {
  return orrvik_core::saturating_floor(v);
}

LentView::LentView(WorldSlot& slot) {
  auto held = slot.lock();
  if (!held) return;
  // The view keeps the lock for its whole life, so `world` stays valid that long. A poisoned lock
  // or an empty slot leaves `world` unset.
  held_.emplace(std::move(*held));
  if (**held_) world = &***held_;
}

Lease Lease::with_terrain(std::vector<MaterialId> passable, PondsHandle ponds_handle) && {
  std::sort(passable.begin(), passable.end());
  // Replaces the list instead of editing it, so handles cloned earlier keep the old one.
  passable_ids = std::make_shared<const std::vector<MaterialId>>(std::move(passable));
  ponds = std::move(ponds_handle);
  return std::move(*this);
}

Lease Lease::with_players(std::shared_ptr<transport::endpoint::Bodies> bodies) && {
  players = std::move(bodies);
  return std::move(*this);
}

Lease Lease::with_population(ent::SharedPopulation entities) && {
  population = std::move(entities);
  return std::move(*this);
}

void Lease::lend(world::World world) {
  auto held = lent_world->lock();
  if (!held) sim::fatal(kPoisoned);
  **held = std::move(world);
}

world::World Lease::reclaim() {
  auto held = lent_world->lock();
  if (!held) sim::fatal(kPoisoned);
  if (!**held) sim::fatal("the world was lent and did not come back");
  world::World world = std::move(***held);
  // Moving out of an optional leaves it engaged, so the reset is what empties the slot for later
  // queries.
  held->operator*().reset();
  return world;
}

std::optional<BlockPos> block_of(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
  return BlockPos{block_axis(x), block_axis(y), block_axis(z)};
}

void charge_allowance(std::atomic<std::uint32_t>& allowance, std::uint64_t charge) {
  if (charge == 0) return;
  std::uint32_t left = allowance.load();
  std::uint32_t after = 0;
  do {
    // A failed exchange reloads `left` and the loop recomputes, so concurrent charges are not
    // lost. With 300 left, a charge of 500 gives 0 rather than wrapping.
    after = charge >= left ? 0 : static_cast<std::uint32_t>(left - charge);
  } while (!allowance.compare_exchange_weak(left, after));
}

}  // namespace orrvik_server::lease
