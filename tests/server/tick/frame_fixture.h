// A tick context over a resident world in a fresh directory, held the way the simulation
// thread holds it: an empty endpoint, no mods (a test may put a VM into the generator),
// empty fluid and light state, no generation pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "server/tick/context.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/tick/services_fixture.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::tick::testing {

namespace ep = transport::endpoint;

class FrameFixture : public world::testing::WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    held_.shared = orrvik_server::testing::make_shared_state();
    held_.services = orrvik_server::testing::tick_services(held_.shared);
    held_.domains = std::make_shared<ep::SharedDomains>();
    held_.world_slot.emplace(open_resident());
    held_.lease = lease::Lease{}.with_terrain({}, held_.ponds).with_players(held_.shared->bodies());
  }
  void TearDown() override {
    held_.world_slot.reset();
    WorldTest::TearDown();
  }

  Context context() { return held_.context(); }

  Holdings held_;
  // The parts tests reach most.
  std::shared_ptr<ep::Shared>& shared_ = held_.shared;
  std::optional<world::World>& slot_ = held_.world_slot;
  fluid::SharedPonds& ponds_ = held_.ponds;
  light::SharedLights& lights_ = held_.lights;
  lease::Lease& lease_ = held_.lease;
  sim::Phases& phases_ = held_.phases;
  world::Generator& generator_ = held_.generator;
  sim::Control& control_ = held_.control;
  CarryOver& carry_ = held_.carry;
};

}  // namespace orrvik_server::tick::testing
