// The endpoint's shared state for tests and benchmarks: fakes of the sky book and the
// tick counter, a small content setup, player ids and a material map that renumbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/persist/idmap.h"
#include "core/persist/schema.h"
#include "core/session/registry.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::testing {

namespace ep = transport::endpoint;

/// A sky book whose tables echo what they were asked for: the override's frames, or one
/// frame whose time is the domain name's length, and the position given; a day of `day` ticks.
class FakeSkyBook final : public ep::SkyBook {
 public:
  orrvik_core::proto::ServerMessage::SkyTable table_for_with(
      std::string_view domain, const orrvik_core::sky::UniversalPos& position,
      const std::optional<orrvik_core::domain::DomainSky>& override_sky) const override {
    orrvik_core::proto::ServerMessage::SkyTable table;
    table.day_length_ticks = day_length_ticks();
    table.world_position = position;
    if (override_sky) {
      table.frames = orrvik_core::proto::sky_frames(override_sky->keyframes);
      table.cave_fog = override_sky->cave_fog;
    } else {
      table.frames.push_back({.time = static_cast<float>(domain.size())});
    }
    return table;
  }
  std::uint32_t day_length_ticks() const override { return day; }

  std::uint32_t day = 24000;  // the day's length in ticks
};

/// A tick counter the test sets.
class FakeTicks final : public ep::TickCounter {
 public:
  std::uint64_t ticks() const override { return now.load(); }
  std::atomic<std::uint64_t> now{0};
};

/// Player `n`: every byte `n`.
inline ep::PlayerUuid player(std::uint8_t n) {
  ep::PlayerUuid uuid;
  uuid.bytes.fill(n);
  return uuid;
}

/// Materials of the test content, by runtime id.
inline constexpr orrvik_core::MaterialId kStone = 2;
inline constexpr orrvik_core::MaterialId kDirt = 3;
inline constexpr orrvik_core::MaterialId kSlab = 4;    // whole, the lower third of a block
inline constexpr orrvik_core::MaterialId kStatue = 5;  // whole, the full block
inline constexpr orrvik_core::MaterialId kTorch = 6;   // an item

/// The lower third of a block: cells with y = 0.
inline constexpr std::uint32_t kLowerThird = 0b000000111'000000111'000000111;

/// A setup with a few tables filled: one action, two tools (the default digs by block),
/// the two whole materials, drop rules for dirt and up to 8 players.
inline ep::SharedSetup basic_setup(
    std::shared_ptr<FakeTicks> ticks = std::make_shared<FakeTicks>()) {
  ep::SharedSetup setup;
  setup.skies = std::make_shared<FakeSkyBook>();
  setup.control = std::move(ticks);
  setup.max_players = 8;
  setup.action_defs.push_back({.action_id = "demo:jump",
                               .action_description = "Jump",
                               .action_mod_id = "demo",
                               .action_default_key = "space"});
  setup.tools.emplace("demo:hand", orrvik_core::script::vm::Tool{"demo:hand", orrvik_core::script::vm::Brush::Block, 1.0f, {}, true, std::nullopt});
  setup.tools.emplace("demo:chisel", orrvik_core::script::vm::Tool{"demo:chisel", orrvik_core::script::vm::Brush::Subnode, 2.0f, {}, false, std::nullopt});
  setup.default_tool = "demo:hand";
  setup.whole_materials = {{kSlab, kLowerThird}, {kStatue, ep::kFullShape}};
  setup.drop_rules[kDirt] = {{kDirt, 9}};
  setup.drop_names = {{"demo:stone", kStone}, {"demo:dirt", kDirt}};
  setup.hardness[kStone] = {1.5f, 2.0f};
  setup.hardness[kDirt] = {0.5f, 1.0f};
  setup.inventory_items = {kTorch};
  setup.item_materials = {kTorch};
  return setup;
}

inline std::shared_ptr<ep::Shared> make_shared_state(ep::SharedSetup setup = basic_setup()) {
  return std::make_shared<ep::Shared>(std::move(setup),
                                      orrvik_core::session::registry::IdentityRegistry{});
}

/// A claimed slot, or none when the claim was refused; `reset` drops it.
inline std::optional<ep::PlayerSlot> claimed(const std::shared_ptr<ep::Shared>& shared,
                                             const ep::PlayerUuid& uuid, std::string name) {
  auto slot = ep::PlayerSlot::claim(shared, uuid, std::move(name));
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

/// A map in which runtime ids 2 to `last` are stored as 102 to 100 + `last` (ids past
/// `last` have none).
inline orrvik_core::persist::MaterialMap renumbering_map(int last = 6) {
  namespace persist = orrvik_core::persist;
  auto conn = orrvik_core::sqlite::Connection::open_in_memory();
  if (!conn || !persist::schema::create_tables(*conn)) throw std::runtime_error("no database");
  auto table = persist::IdTable::load(*conn);
  if (!table) throw std::runtime_error("no id table");
  orrvik_core::material::Registry registry;
  for (int id = 2; id <= last; ++id) {
    const std::string name = "demo:m" + std::to_string(id);
    if (!registry.register_name(name) || !table->insert(*conn, name, 100 + id)) {
      throw std::runtime_error("no material");
    }
  }
  auto map = table->reconcile(*conn, registry);
  if (!map) throw std::runtime_error("no map");
  return std::move(*map);
}

}  // namespace orrvik_server::testing
