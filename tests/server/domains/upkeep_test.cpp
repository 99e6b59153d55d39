// The tick's domain steps: doomed domains destroyed between ticks only when empty, and
// the domain state saved once it changed.
#include "server/domains/upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/base/log.h"
#include "server/domains/shared.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::domains {
namespace {

namespace ep = transport::endpoint;
using orrvik_core::sky::UniversalPos;

class DomainUpkeepTest : public world::testing::ResidentTest {
 protected:
  void SetUp() override {
    ResidentTest::SetUp();
    ASSERT_TRUE(
        registry_->registry.register_domain("ship", {.position = std::nullopt, .instanced = true}));
    registry_->registry.freeze();
  }

  /// Runs the destruction step with `bodies_` as the population's counts.
  void destroy() {
    destroy_doomed(service_, world(), *endpoint_,
                   [&](std::string_view domain) { return bodies_[std::string(domain)]; });
  }

  std::shared_ptr<ep::SharedDomains> registry_ = std::make_shared<ep::SharedDomains>();
  Shared service_{registry_};
  std::shared_ptr<ep::Shared> endpoint_ = testing::make_shared_state();
  std::map<std::string, std::uint64_t> bodies_;  // entities per domain
};

TEST_F(DomainUpkeepTest, AnEmptyDoomedInstanceIsDestroyedWithItsChunks) {
  ASSERT_TRUE(service_.create_at("ship", "a", UniversalPos{1, 2, 3}));
  chunk({0, 0, 0}, stone_, "ship/a");
  world().save_dirty_within(std::chrono::seconds(10));
  ASSERT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'ship/a'"), 1);
  ASSERT_TRUE(service_.destroy("ship/a"));
  ASSERT_TRUE(service_.destroy("ship/a"));  // asked twice: destroyed once, quietly

  orrvik_core::log::Capture capture;
  destroy();
  EXPECT_FALSE(service_.exists("ship/a"));
  EXPECT_EQ(world().find_space("ship/a"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'ship/a'"), 0);
  EXPECT_EQ(capture.count("a domain was not destroyed"), 0u);
  EXPECT_TRUE(service_.take_doomed().empty());
}

TEST_F(DomainUpkeepTest, AnOccupiedInstanceSurvivesWithAWarningAndIsNotRetried) {
  ASSERT_TRUE(service_.create("ship", "crewed"));
  ASSERT_TRUE(service_.create("ship", "cargo"));
  endpoint_->add_player(testing::player(1), {0, 1, 0});
  endpoint_->bodies()->map.at(testing::player(1)).domain = "ship/crewed";
  bodies_["ship/cargo"] = 3;
  ASSERT_TRUE(service_.destroy("ship/crewed"));
  ASSERT_TRUE(service_.destroy("ship/cargo"));

  orrvik_core::log::Capture capture;
  destroy();
  EXPECT_TRUE(capture.contains(
      "a domain was not destroyed; something is still in it domain=ship/crewed bodies=0 "
      "players=1"));
  EXPECT_TRUE(capture.contains(
      "a domain was not destroyed; something is still in it domain=ship/cargo bodies=3 "
      "players=0"));
  EXPECT_TRUE(service_.exists("ship/crewed"));
  EXPECT_TRUE(service_.exists("ship/cargo"));

  // Emptied, it still stays until a mod asks again.
  bodies_.clear();
  endpoint_->remove_player(testing::player(1));
  destroy();
  EXPECT_TRUE(service_.exists("ship/crewed"));
  ASSERT_TRUE(service_.destroy("ship/crewed"));
  destroy();
  EXPECT_FALSE(service_.exists("ship/crewed"));
}

TEST_F(DomainUpkeepTest, TheStateIsSavedOnceItChangedAndAgainAfterADestruction) {
  auto& db = world().db();
  EXPECT_EQ(save_domain_state(service_, db), false);  // nothing changed yet

  ASSERT_TRUE(service_.create_at("ship", "a", UniversalPos{1, 2, 3}));
  ASSERT_TRUE(service_.set_sky("ship/a", orrvik_core::domain::DomainSky{{}, {1, 1, 1}}));
  EXPECT_EQ(save_domain_state(service_, db), true);
  EXPECT_EQ(save_domain_state(service_, db), false);
  EXPECT_EQ(db.domain_instances(), (orrvik_core::persist::TextPairs{{"ship/a", "ship"}}));
  EXPECT_EQ(db.domain_positions()->size(), 1u);
  EXPECT_EQ(db.domain_skies()->size(), 1u);

  // A save that ran between the request and the destruction still lists the instance;
  // the destruction marks the state again, so the next save drops it.
  ASSERT_TRUE(service_.destroy("ship/a"));
  EXPECT_EQ(save_domain_state(service_, db), true);
  EXPECT_EQ(db.domain_instances()->size(), 1u);
  destroy();
  EXPECT_EQ(save_domain_state(service_, db), true);
  EXPECT_TRUE(db.domain_instances()->empty());
  EXPECT_TRUE(db.domain_positions()->empty());
  EXPECT_TRUE(db.domain_skies()->empty());
}

}  // namespace
}  // namespace orrvik_server::domains
