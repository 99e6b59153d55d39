// Shared set-up of the player phase tests: a resident world whose materials match the
// endpoint's test content, the endpoint with a listener on its broadcast channel, and a
// tick context over both (no generation pool, no trace, no mods unless a test loads some).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/inventory/slots.h"
#include "net/runtime/broadcast.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/support/worker_setup.h"
#include "tests/server/tick/services_fixture.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::tick::testing {

namespace ep = transport::endpoint;
using orrvik_core::SubNodePos;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::Edit;
using orrvik_core::proto::ServerMessage;
using orrvik_server::testing::kDirt;
using orrvik_server::testing::kSlab;
using orrvik_server::testing::kStatue;
using orrvik_server::testing::kStone;
using orrvik_server::testing::kTorch;
using orrvik_server::testing::player;

/// A card material (drawn as a sprite): neither ground nor an obstacle.
inline constexpr MaterialId kFlower = 7;

class PlayerTickTest : public world::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();  // t:stone is 2, t:dirt 3, as the endpoint's content has them
    for (const char* name : {"t:slab", "t:statue", "t:torch", "t:flower"}) {
      ASSERT_TRUE(registry_.register_name(name).has_value());
    }
    world_.emplace(open_resident());
    auto setup = orrvik_server::testing::basic_setup(ticks_);
    setup.card_materials = {kFlower};
    setup.spawn = {0, 0, 0};
    setup.operators = {player(9)};
    customise(setup);
    shared_ = orrvik_server::testing::make_shared_state(std::move(setup));
    services_ = orrvik_server::testing::tick_services(shared_);
    broadcasts_.emplace(shared_->subscribe_broadcast());
    ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
    lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
    context_ = std::unique_ptr<Context>(
        new Context{world_slot_, lease_, phases_, *shared_, generator_, ponds_, lights_, passable_,
                    second_physics_, trace_, nullptr, control_, nullptr, random_tick_materials_,
                    light_fluids_, carry_, services_});
  }
  void TearDown() override {
    context_.reset();
    slots_.clear();
    world_.reset();
    WorldTest::TearDown();
  }

  /// Loads one mod "hooks" whose init.lua is `init` as the tick's script VM.
  void with_mod(std::string_view init) {
    const auto dir = dir_ / "mods" / "hooks";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "mod.toml") << "id = \"hooks\"\nname = \"Hooks\"\nversion = \"1.0.0\"\n";
    std::ofstream(dir / "init.lua") << init;
    generator_ = world::Generator(orrvik_server::testing::tick_vm(dir_ / "mods"));
  }

  /// Changes the endpoint's tables before it is made.
  virtual void customise(ep::SharedSetup& /*setup*/) {}

  world::World& world() { return *world_; }

  /// Claims a slot for the player (its body appears at the spawn block, bottom centre).
  void join(const PlayerUuid& who, std::string name = "someone") {
    auto slot = orrvik_server::testing::claimed(shared_, who, std::move(name));
    ASSERT_TRUE(slot.has_value());
    slots_.insert_or_assign(who, std::move(*slot));
  }
  /// Gives the player's slot back: its body goes.
  void leave(const PlayerUuid& who) { slots_.erase(who); }

  /// Edits the player's body under the bodies lock.
  template <class Change>
  void with_body(const PlayerUuid& who, Change change) {
    auto& bodies = *shared_->bodies();
    std::lock_guard lock(bodies.mutex);
    change(bodies.map.at(who));
  }
  ep::PlayerSim body(const PlayerUuid& who) {
    auto& bodies = *shared_->bodies();
    std::lock_guard lock(bodies.mutex);
    return bodies.map.at(who);
  }
  /// Puts the player's feet at `cell` (world cells), standing still.
  void stand_at(const PlayerUuid& who, std::array<float, 3> cell) {
    with_body(who, [&](ep::PlayerSim& b) {
      b.chunk = {0, 0, 0};
      b.position = cell;
      b.velocity = {};
      b.on_ground = true;
    });
  }

  void give(const PlayerUuid& who, Stack stack) {
    ASSERT_EQ(shared_->give(who, orrvik_core::inventory::kMainView, std::nullopt, std::move(stack)),
              0u);
  }
  std::uint32_t units_of(const PlayerUuid& who, MaterialId material) {
    std::uint32_t units = 0;
    for (const Stack& s : shared_->inventory_of(who)) {
      if (s.material == material && s.shape.is_whole() && !s.cells) units += s.units;
    }
    return units;
  }

  /// The stored inventory's main view, consolidated; empty when none could be read.
  std::vector<Stack> stored_main(const PlayerUuid& who) {
    const auto back = world().load_player_slots(who, shared_->fresh_slots());
    EXPECT_TRUE(back.has_value() && back->has_value());
    if (!back || !*back) return {};
    return (*back)->consolidated(orrvik_core::inventory::kMainView);
  }

  /// Every item broadcast since the last call.
  std::vector<ep::Broadcast> broadcasts() {
    std::vector<ep::Broadcast> out;
    while (auto item = broadcasts_->try_recv()) {
      if (auto* b = std::get_if<ep::Broadcast>(&*item)) out.push_back(*b);
    }
    return out;
  }
  /// The block edits broadcast since the last call, each with its domain and author.
  std::vector<ServerMessage::BlockEdit> block_edits(std::string_view domain = "overworld") {
    std::vector<ServerMessage::BlockEdit> out;
    for (const auto& b : broadcasts()) {
      const auto* edit = std::get_if<ServerMessage::BlockEdit>(&b.message.value);
      if (edit == nullptr) continue;
      EXPECT_EQ(b.domain, std::optional<std::string>(std::string(domain)));
      out.push_back(*edit);
    }
    return out;
  }

  /// Air in chunk (0, 0, 0) over a stone chunk (0, -1, 0): the floor's top is at y = 0.
  void flat_floor() {
    chunk({0, 0, 0}, 0);
    chunk({0, -1, 0}, kStone);
  }
  /// The flat floor, with player 1 standing still on it at cell (10, 0, 10), in block
  /// (3, 0, 3).
  void player_on_the_floor() {
    flat_floor();
    join(player(1));
    stand_at(player(1), {10.0f, 0.0f, 10.0f});
  }
  void chunk(const ChunkPos& pos, MaterialId fill, std::string_view domain = "overworld") {
    ASSERT_TRUE(world().adopt_generated(domain, pos, orrvik_core::Chunk::filled(pos, fill),
                                        world::FluidLayer{}));
  }
  void put(const BlockPos& pos, const orrvik_core::BlockValue& value,
           std::string_view domain = "overworld") {
    orrvik_core::Chunk* c = world().resident(domain, pos.chunk());
    ASSERT_NE(c, nullptr);
    c->set_block_local(pos.local(), value);
  }
  orrvik_core::CellMaterials cells_at(const BlockPos& pos) {
    auto cells = world().block_cells("overworld", pos, generator_);
    EXPECT_TRUE(cells.has_value());
    return cells ? *cells : orrvik_core::CellMaterials{};
  }

  std::shared_ptr<orrvik_server::testing::FakeTicks> ticks_ =
      std::make_shared<orrvik_server::testing::FakeTicks>();
  std::shared_ptr<ep::Shared> shared_;
  std::map<PlayerUuid, ep::PlayerSlot> slots_;
  std::optional<runtime::BroadcastReceiver<ep::Broadcast>> broadcasts_;

  std::optional<world::World> world_;
  std::optional<world::World> world_slot_;  // the phases are handed the world directly
  lease::Lease lease_;
  sim::Phases phases_ = sim::Phases::start();
  world::Generator generator_;  // no mods: missing chunks generate as air
  fluid::SharedPonds ponds_;
  light::SharedLights lights_;
  std::vector<MaterialId> passable_;
  std::vector<orrvik_core::phys::Friction> second_physics_;
  std::optional<trace::Trace> trace_;
  sim::Control control_;
  std::set<MaterialId> random_tick_materials_;
  std::set<orrvik_core::fluid::FluidId> light_fluids_;
  CarryOver carry_;
  Services services_;
  std::unique_ptr<Context> context_;
  Working working_;
};

}  // namespace orrvik_server::tick::testing
