// The engine's lock order, written once. A thread that holds one of these locks takes only
// locks further down this table: the simulation thread, the serve tasks, the generation
// workers and the scripts' service calls all follow it, so none waits on another in a
// circle. Debug builds check every acquisition (core/base/lock_rank.h) and abort with both
// locks' names on one taken out of order. Locks outside the table are never held while
// another lock is taken.
#pragma once

#include <optional>

#include "core/base/lock_rank.h"

namespace orrvik_server {
namespace world {
class World;
}
namespace containers {
class Containers;
}
namespace storage {
class ModStorage;
}
namespace ent {
class Population;
}
namespace fluid {
class Ponds;
}
namespace light {
class Lights;
}
}  // namespace orrvik_server

namespace orrvik_server::lock_order {

using orrvik_core::LockRank;

// ---- the world services and the bodies they move, outermost first
inline constexpr LockRank kLentWorld{10, "lent world"};          // lease::WorldSlot
inline constexpr LockRank kContainers{20, "containers"};         // containers::SharedContainers
inline constexpr LockRank kModStorage{30, "mod storage"};        // storage::SharedStorage
inline constexpr LockRank kPopulation{40, "entity population"};  // ent::SharedPopulation
inline constexpr LockRank kBodies{50, "player bodies"};          // Bodies::mutex
inline constexpr LockRank kLights{60, "lighting"};               // light::SharedLights
inline constexpr LockRank kPonds{70, "fluid"};                   // fluid::SharedPonds

// ---- the endpoint's shared state
inline constexpr LockRank kDomains{80, "domain registry"};       // SharedDomains::lock
inline constexpr LockRank kInventories{90, "inventories"};       // Shared's inventory table
inline constexpr LockRank kInventoryDirty{100, "changed inventories"};
inline constexpr LockRank kNames{110, "player names"};           // Shared's names and claims

// ---- the entity service's queues, taken last
inline constexpr LockRank kEntityQueues{120, "entity queue"};  // transfers, selections, dismounts

}  // namespace orrvik_server::lock_order

// The world services' shared values take their rank wherever they are made.
template <>
struct orrvik_core::RankOf<std::optional<orrvik_server::world::World>> {
  static constexpr LockRank rank = orrvik_server::lock_order::kLentWorld;
};
template <>
struct orrvik_core::RankOf<orrvik_server::containers::Containers> {
  static constexpr LockRank rank = orrvik_server::lock_order::kContainers;
};
template <>
struct orrvik_core::RankOf<orrvik_server::storage::ModStorage> {
  static constexpr LockRank rank = orrvik_server::lock_order::kModStorage;
};
template <>
struct orrvik_core::RankOf<orrvik_server::ent::Population> {
  static constexpr LockRank rank = orrvik_server::lock_order::kPopulation;
};
template <>
struct orrvik_core::RankOf<orrvik_server::fluid::Ponds> {
  static constexpr LockRank rank = orrvik_server::lock_order::kPonds;
};
template <>
struct orrvik_core::RankOf<orrvik_server::light::Lights> {
  static constexpr LockRank rank = orrvik_server::lock_order::kLights;
};
