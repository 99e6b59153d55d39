// The domain service: making, placing, dressing and dooming domains through the registry
// the serve tasks share.
#include "server/domains/shared.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::domains {
namespace {

namespace domain = orrvik_core::domain;
using orrvik_core::sky::UniversalPos;

// Reported by every "ship" instance created without a placement of its own. It differs from the
// {1, 2, 3} and {4, 5, 6} passed to `create_at`, so a test can tell an inherited position from a
// given one.
constexpr UniversalPos kShipYard{100, 200, 300};
constexpr UniversalPos kMoon{7, 8, 9};

/// The spec of a domain at `at`, a template when `instanced`.
domain::Spec spec_at(std::optional<UniversalPos> at, bool instanced) {
  domain::Spec spec;
  spec.position = at;
  spec.instanced = instanced;
  return spec;
}

/// A registry with "ship" (an instanced template placed at `kShipYard`), "cellar" (an
/// instanced template without a position), "moon" (a domain at `kMoon`), and the restored
/// instances "ship/old" and "wreck/1" (an orphan: "wreck" is not registered).
std::shared_ptr<transport::endpoint::SharedDomains> registry_for_test() {
  auto shared = std::make_shared<transport::endpoint::SharedDomains>();
  auto& registry = shared->registry;
  // EXPECT rather than ASSERT: the fatal macros return without a value, so they do not compile in
  // a function that returns one.
  EXPECT_TRUE(registry.register_domain("ship", spec_at(kShipYard, true)));
  EXPECT_TRUE(registry.register_domain("cellar", spec_at(std::nullopt, true)));
  EXPECT_TRUE(registry.register_domain("moon", spec_at(kMoon, false)));
  registry.freeze();
  // Each pair is an instance id and the id of its template. "ship/old" finds its template among
  // those registered above, while "wreck/1" finds none; both are live, but only the first can be
  // destroyed.
  const std::vector<std::pair<std::string, std::string>> stored{{"ship/old", "ship"},
                                                                {"wreck/1", "wreck"}};
  registry.restore(stored);
  return shared;
}

// The marker becomes the time of the single keyframe, so a stored sky can be compared with a
// second one built from the same marker.
domain::DomainSky sky_of(float marker) {
  domain::DomainSky sky;
  sky.keyframes.push_back({.time = marker});
  sky.cave_fog = {0.1f, 0.2f, 0.3f};
  return sky;
}

class DomainServiceTest : public ::testing::Test {
 protected:
  // Must stay above `service_`: members are initialised in the order they are declared, and
  // `service_` is built from this pointer.
  std::shared_ptr<transport::endpoint::SharedDomains> registry_ = registry_for_test();
  Shared service_{registry_};
};

TEST_F(DomainServiceTest, CreatingAnInstanceTwiceAnswersItsIdAndKeepsItsFirstPlacement) {
  EXPECT_EQ(service_.create_at("ship", "alpha", UniversalPos{1, 2, 3}), "ship/alpha");
  // `exchange` reads the change mark and clears it in one step.
  EXPECT_TRUE(service_.changed().exchange(false));
  EXPECT_EQ(service_.create_at("ship", "alpha", UniversalPos{4, 5, 6}), "ship/alpha");
  EXPECT_EQ(service_.create("ship", "alpha"), "ship/alpha");
  // The first placement stands: neither the second `create_at` with {4, 5, 6} nor the plain
  // `create` moved the instance.
  EXPECT_EQ(service_.position_of("ship/alpha"), (UniversalPos{1, 2, 3}));
  EXPECT_EQ(registry_->registry.instances().size(), 2u);  // "ship/old" and "ship/alpha"

  // Without a placement an instance sits where its template does.
  EXPECT_EQ(service_.create("ship", "beta"), "ship/beta");
  EXPECT_EQ(service_.position_of("ship/beta"), kShipYard);
  EXPECT_EQ(service_.create("cellar", "c"), "cellar/c");
  EXPECT_EQ(service_.position_of("cellar/c"), std::nullopt);
  EXPECT_EQ(service_.position_of("moon"), kMoon);
  // An unknown domain gets the same answer as a live one without a position, so `position_of`
  // cannot stand in for `exists`.
  EXPECT_EQ(service_.position_of("nowhere"), std::nullopt);
}

TEST_F(DomainServiceTest, RefusedInstancesAnswerTheRegistrysRefusal) {
  struct Case {
    std::string_view template_id;
    std::string key;
    std::string_view err;
  };
  const Case cases[] = {
      {"ship", "a/b",
       "`a/b` is not a usable domain id: an instance key is ASCII letters, digits "
       "and `_`"},
      {"ship", "", "`` is not a usable domain id: an instance needs a key"},
      {"ship", std::string(65, 'k'), "longer than an instance key may be"},
      {"ship", "dash-key", "an instance key is ASCII letters, digits and `_`"},
      {"moon", "x", "`moon` is not an instanced template, so it has no instances to create"},
      {"nowhere", "x", "there is no domain `nowhere`"},
  };
  for (const Case& c : cases) {
    const auto made = service_.create(c.template_id, c.key);
    ASSERT_FALSE(made) << c.key;
    // Matched as a part of the message, so the words around it may change without breaking the
    // case.
    EXPECT_NE(made.error().message().find(c.err), std::string::npos) << made.error().message();
  }
  // No refusal set the mark, so refused requests do not ask for a save of the domain state.
  EXPECT_FALSE(service_.changed().load());

  // 62 + 2 = 64 characters, the longest key accepted; the 65 in the table above is the first
  // length refused. It also shows that digits and `_` pass.
  const std::string longest = std::string(62, 'k') + "_9";
  EXPECT_EQ(service_.create("ship", longest), "ship/" + longest);
}

TEST_F(DomainServiceTest, ExistsForLiveDomainsOnly) {
  ASSERT_TRUE(service_.create("ship", "a"));
  struct Case {
    std::string_view id;
    bool live;
  };
  // "overworld" is live without being registered here, and "wreck/1" without its template. The
  // templates "ship" and "cellar" are not live themselves, only their instances are.
  for (const Case c : {Case{"overworld", true}, Case{"moon", true}, Case{"ship/a", true},
                       Case{"ship/old", true}, Case{"wreck/1", true}, Case{"ship", false},
                       Case{"cellar", false}, Case{"ship/b", false}, Case{"nowhere", false}}) {
    EXPECT_EQ(service_.exists(c.id), c.live) << c.id;
  }
}

TEST_F(DomainServiceTest, SkiesAreSetOnLiveDomainsOnly) {
  ASSERT_TRUE(service_.create("ship", "a"));
  // Creating the instance set the mark; it is cleared so that the check after the loop sees only
  // what `set_sky` did.
  service_.changed().store(false);
  for (std::string_view refused : {"nowhere", "ship", "cellar", "ship/b"}) {
    EXPECT_FALSE(service_.set_sky(refused, sky_of(0.5f))) << refused;
  }
  EXPECT_FALSE(service_.changed().load());
  EXPECT_TRUE(registry_->registry.skies().empty());

  for (std::string_view live : {"overworld", "ship/a", "wreck/1"}) {
    EXPECT_TRUE(service_.set_sky(live, sky_of(0.5f))) << live;
    // Cleared on each round, so every accepted sky has to set the mark by itself.
    EXPECT_TRUE(service_.changed().exchange(false)) << live;
  }
  EXPECT_EQ(registry_->registry.skies().at("overworld"), sky_of(0.5f));

  EXPECT_TRUE(service_.set_sky("overworld", std::nullopt));  // cleared
  // Clearing removes the entry instead of leaving an empty sky under the id.
  EXPECT_FALSE(registry_->registry.skies().contains("overworld"));
}

TEST_F(DomainServiceTest, OnlyCreatedInstancesAreDoomedAndNothingGoesYet) {
  ASSERT_TRUE(service_.create("ship", "a"));
  ASSERT_TRUE(service_.create("cellar", "b"));
  service_.changed().store(false);
  // In turn: two domains that are no instances, a template, an orphan without a registered
  // template, an instance never created, and an empty id.
  for (std::string_view refused : {"overworld", "moon", "ship", "wreck/1", "ship/zz", ""}) {
    EXPECT_FALSE(service_.destroy(refused)) << refused;
  }
  EXPECT_FALSE(service_.changed().load());

  EXPECT_TRUE(service_.destroy("cellar/b"));
  EXPECT_TRUE(service_.changed().load());
  EXPECT_TRUE(service_.destroy("ship/old"));  // restored with its template: an instance
  EXPECT_TRUE(service_.destroy("ship/a"));
  EXPECT_TRUE(service_.exists("ship/a"));  // only queued
  // The queue keeps the order of the requests: "ship/old" comes before "ship/a", which sorting
  // would reverse. Taking it also empties it.
  EXPECT_EQ(service_.take_doomed(), (std::vector<std::string>{"cellar/b", "ship/old", "ship/a"}));
  EXPECT_TRUE(service_.take_doomed().empty());
}

}  // namespace
}  // namespace orrvik_server::domains
