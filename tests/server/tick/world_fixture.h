// Shared set-up of the world-side tick phase tests: the resident world of the world tests
// with a few more materials (three whole ones, a sponge that soaks, a lamp), the endpoint,
// the fluid and light state, and a tick context over all of it that calls the phases
// directly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fluid/fluid.h"
#include "server/fluid/ponds.h"
#include "server/lease/lease.h"
#include "server/light/lights.h"
#include "net/runtime/broadcast.h"
#include "server/tick/control.h"
#include "server/tick/phases.h"
#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/tick/services_fixture.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::tick::testing {

namespace ep = transport::endpoint;
using orrvik_core::BlockValue;
using orrvik_core::CellMaterials;
using orrvik_core::Chunk;
using orrvik_core::fluid::Fluid;
using orrvik_core::fluid::FluidId;
using orrvik_core::fluid::make_word;
using orrvik_core::proto::Edit;
using orrvik_core::proto::ServerMessage;

// Materials by runtime id; stone is 2 and dirt 3 (the world tests').
inline constexpr MaterialId kStoneId = 2;
inline constexpr MaterialId kDirtId = 3;
inline constexpr MaterialId kStatueId = 4;  // whole, the full block
inline constexpr MaterialId kRow = 5;     // whole, cells 0..2
inline constexpr MaterialId kPlinth = 6;  // whole, cells 0..8
inline constexpr MaterialId kSponge = 7;  // drinks water and turns into mud
inline constexpr MaterialId kMud = 8;
inline constexpr MaterialId kLamp = 9;  // emits red; lava is drawn as it
inline constexpr FluidId kWater = 1;
inline constexpr FluidId kLava = 2;  // its material emits light

inline Fluid water(std::uint32_t cells) {
  return make_word(kWater, cells);
}
inline Fluid lava(std::uint32_t cells) {
  return make_word(kLava, cells);
}

/// Water (no light) and lava (drawn as the lamp).
inline orrvik_core::fluid::Fluids tick_fluids() {
  orrvik_core::fluid::Fluids fluids;
  orrvik_core::fluid::Registered water;
  water.name = "t:water";
  water.waterlogs_at = 14;
  (void)fluids.register_fluid(water);
  orrvik_core::fluid::Registered hot;
  hot.name = "t:lava";
  hot.waterlogs_at = 14;
  hot.material = kLamp;
  (void)fluids.register_fluid(hot);
  return fluids;
}

/// The lamp emits red 15; nothing is see-through but air.
inline light::LightTables tick_light_tables() {
  light::LightTables t;
  t.emission.assign(10, 0);
  t.emission[kLamp] = 0x0F00;
  t.see_through.assign(10, 0);
  t.falloff.assign(10, 0);
  return t;
}

class TickWorldTest : public world::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    for (const char* name : {"t:statue", "t:row", "t:plinth", "t:sponge", "t:mud", "t:lamp"}) {
      ASSERT_TRUE(registry_.register_name(name).has_value());
    }
    world_.emplace(open_resident());
    ep::SharedSetup setup = orrvik_server::testing::basic_setup();
    setup.whole_materials = {{kStatueId, ep::kFullShape}, {kRow, 0b111}, {kPlinth, 0x1FF}};
    setup.view_distance = 8;
    setup.vertical_view_distance = 12;
    shared_ = orrvik_server::testing::make_shared_state(std::move(setup));
    services_ = orrvik_server::testing::tick_services(shared_);
    fluid::Absorbers absorbers(kMud + 1);
    absorbers[kSponge] = fluid::Absorber{.rate = 3, .becomes = kMud, .only_fluid = kWater};
    ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>(
        fluid::Ponds(tick_fluids(), std::move(absorbers)));
    lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>(
        light::Lights(tick_light_tables()));
    broadcasts_.emplace(shared_->subscribe_broadcast());
  }
  void TearDown() override {
    broadcasts_.reset();
    world_.reset();
    WorldTest::TearDown();
  }

  world::World& world() { return *world_; }

  Context context() {
    return Context{world_,   lease_, phases_, *shared_, generator_, ponds_,   lights_,       {},
                   {},       trace_, nullptr, control_, nullptr,    randoms_, light_fluids_, carry_,
                   services_};
  }

  /// Makes the chunk resident (and dirty), every block `fill`.
  void chunk(const ChunkPos& pos, MaterialId fill, std::string_view domain = "overworld") {
    ASSERT_TRUE(world().adopt_generated(domain, pos, Chunk::filled(pos, fill), {}).has_value());
  }
  /// Writes one block of a resident chunk.
  void put(const BlockPos& pos, const BlockValue& value, std::string_view domain = "overworld") {
    Chunk* chunk = world().resident(domain, pos.chunk());
    ASSERT_NE(chunk, nullptr);
    chunk->set_block_local(pos.local(), value);
  }
  /// The 27 cell materials of a resident block.
  CellMaterials cells(const BlockPos& pos, std::string_view domain = "overworld") {
    const Chunk* chunk = world().resident(domain, pos.chunk());
    EXPECT_NE(chunk, nullptr);
    return chunk == nullptr ? CellMaterials{} : chunk->block_cells(pos.local());
  }
  /// Everything broadcast since the last call, in order.
  std::vector<ep::Broadcast> sent() {
    std::vector<ep::Broadcast> out;
    while (auto item = broadcasts_->try_recv()) {
      if (auto* message = std::get_if<ep::Broadcast>(&*item)) out.push_back(std::move(*message));
    }
    return out;
  }
  /// The broadcasts of one message kind, in order.
  template <class M>
  std::vector<std::pair<std::optional<std::string>, M>> sent_of(
      const std::vector<ep::Broadcast>& items) {
    std::vector<std::pair<std::optional<std::string>, M>> out;
    for (const ep::Broadcast& item : items) {
      if (const auto* m = std::get_if<M>(&item.message.value)) out.emplace_back(item.domain, *m);
    }
    return out;
  }
  /// The count (phase, name), or none.
  std::optional<std::uint64_t> count(std::string_view phase, std::string_view name) const {
    for (const sim::Count& c : phases_.counts) {
      if (c.phase == phase && c.name == name) return c.value;
    }
    return std::nullopt;
  }
  /// Whether the part (phase, part) was recorded.
  bool has_part(std::string_view phase, std::string_view part) const {
    for (const sim::PartRecord& p : phases_.parts) {
      if (p.phase == phase && p.part == part) return true;
    }
    return false;
  }
  /// Puts a player's body in `domain`, in chunk `at`.
  void place_player(std::uint8_t n, std::string_view domain, const ChunkPos& at) {
    shared_->add_player(orrvik_server::testing::player(n), {0, 0, 0});
    std::lock_guard lock(shared_->bodies()->mutex);
    ep::PlayerSim& body = shared_->bodies()->map.at(orrvik_server::testing::player(n));
    body.domain = std::string(domain);
    body.chunk = at;
  }

  std::optional<world::World> world_;
  lease::Lease lease_;
  sim::Phases phases_ = sim::Phases::start();
  std::shared_ptr<ep::Shared> shared_;
  world::Generator generator_;  // no VM: generation gives air
  fluid::SharedPonds ponds_;
  light::SharedLights lights_;
  std::optional<trace::Trace> trace_;
  sim::Control control_;
  std::set<MaterialId> randoms_;
  std::set<FluidId> light_fluids_{kLava};
  CarryOver carry_;
  Services services_;
  std::optional<runtime::BroadcastReceiver<ep::Broadcast>> broadcasts_;
};

}  // namespace orrvik_server::tick::testing
