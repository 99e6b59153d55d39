// A tick context over a resident world in a fresh directory, built the way the simulation
// thread builds it: an empty endpoint, no mods (a test may put a VM into the generator),
// empty fluid and light state, no generation pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "server/tick/context.h"
#include "server/transport/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::tick::testing {

namespace ep = transport::endpoint;

class FrameFixture : public world::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    slot_.emplace(open_resident());
    lease_ = lease::Lease{}.with_terrain({}, ponds_).with_players(shared_->bodies());
  }
  void TearDown() override {
    slot_.reset();
    WorldTest::TearDown();
  }

  Context context() {
    return Context{.world_slot = slot_,
                   .lease = lease_,
                   .phases = phases_,
                   .endpoint = *shared_,
                   .generator = generator_,
                   .ponds = ponds_,
                   .lights = lights_,
                   .passable = passable_,
                   .second_physics = second_physics_,
                   .trace = trace_,
                   .domains = domains_,
                   .control = control_,
                   .pool = nullptr,
                   .random_tick_materials = random_tick_materials_,
                   .light_fluids = light_fluids_,
                   .carry = carry_};
  }

  std::shared_ptr<ep::Shared> shared_ = orrvik_server::testing::make_shared_state();
  std::optional<world::World> slot_;
  fluid::SharedPonds ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
  light::SharedLights lights_ = std::make_shared<orrvik_core::PoisonableRw<light::Lights>>();
  lease::Lease lease_;
  sim::Phases phases_ = sim::Phases::start();
  world::Generator generator_;
  std::vector<MaterialId> passable_;
  std::vector<MaterialId> second_physics_;
  std::optional<trace::Trace> trace_;
  std::shared_ptr<ep::SharedDomains> domains_ = std::make_shared<ep::SharedDomains>();
  sim::Control control_;
  std::set<MaterialId> random_tick_materials_;
  std::set<orrvik_core::fluid::FluidId> light_fluids_;
  CarryOver carry_;
};

}  // namespace orrvik_server::tick::testing
