/*
 * Drives a domain Registry through registering, creating, destroying, restoring and setting skies,
 * and pins both the results and the exact refusal texts. A registered id is either a plain domain,
 * live at once, or a template, which is live only through instances named `template/key`. A
 * restored id without a usable template becomes an orphan: still listed as live, but with no spec.
 * The sky revision is the shared counter to watch, since it must move when a sky changes and stay
 * put otherwise. The fixture cases start from one template and one plain domain, and order matters
 * within a case because later checks build on earlier calls.
 */
#include "core/world/domain.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orrvik_core::domain {
namespace {

using sky::UniversalPos;

// The two specs differ in every field, so an answer taken from the wrong domain fails the
// comparison.
const Spec kTemplate{
    .position = UniversalPos{1, 2, 3}, .scale = 2.0, .sparse = false, .instanced = true};
const Spec kPlain{
    .position = UniversalPos{7, 8, 9}, .scale = 0.5, .sparse = true, .instanced = false};
// Differs from the positions of both specs, so a placement given at creation can be told from the
// template's fallback.
constexpr UniversalPos kP{100, -200, 300};

// Two calls with different times give unequal skies, and equal times give equal ones unless the
// time is NaN. The time sits on the second keyframe, so a comparison that stopped at the first
// would miss it.
DomainSky sky_of(float time) {
  DomainSky s;
  s.keyframes.resize(2);
  s.keyframes[1].time = time;
  s.cave_fog = {0.1f, 0.2f, 0.3f};
  return s;
}

// Copies the views into owned strings so they can be compared with a plain list of expected names.
std::vector<std::string> ids(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// A registry with the template "dungeon" and the plain domain "nether".
class DomainTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the cases may rely on both domains
  // being registered.
  void SetUp() override {
    ASSERT_TRUE(reg.register_domain("dungeon", kTemplate).has_value());
    ASSERT_TRUE(reg.register_domain("nether", kPlain).has_value());
  }
  // GoogleTest builds a new fixture for each test, so the sky revision starts at 0 in each one.
  Registry reg;
};

TEST(DomainRegistry, FreshHoldsOnlyTheOverworld) {
  Registry reg;
  EXPECT_EQ(ids(reg.live()), std::vector<std::string>{"overworld"});
  // The overworld has a spec without a position, which is why position_of gives nullopt although
  // the domain exists.
  EXPECT_EQ(reg.spec("overworld"), (Spec{std::nullopt, 1.0, false, false}));
  EXPECT_EQ(reg.position_of("overworld"), std::nullopt);
  EXPECT_TRUE(reg.instances().empty());
  EXPECT_EQ(reg.sky_revision(), 0u);
  EXPECT_FALSE(reg.frozen());
}

TEST(DomainRegistry, RegisterChecksIdsInOrder) {
  Registry reg;
  struct Case {
    std::string id;
    std::string text;
  };
  // Where an id breaks several rules, the first one checked names the reason: `a/b c` has both a
  // slash and a space, and the slash is reported. The 65-letter id has legal characters
  // throughout, so only its length can refuse it.
  const Case cases[] = {
      {"overworld",
       "domain `overworld` is already registered; a second registration would silently replace "
       "the first"},
      {std::string(65, 'a'),
       "`" + std::string(65, 'a') + "` is not a usable domain id: longer than a domain id may be"},
      {"a/b c",
       "`a/b c` is not a usable domain id: a registered id may not contain `/`, which marks an "
       "instance"},
      {"a b", "`a b` is not a usable domain id: a domain id is ASCII letters, digits, `_` and `:`"},
      {"caf\xC3\xA9",
       "`caf\xC3\xA9` is not a usable domain id: a domain id is ASCII letters, digits, `_` and "
       "`:`"},
      {"", "`` is not a usable domain id: a domain needs a name"},
  };
  for (const Case& c : cases) {
    const auto r = reg.register_domain(c.id, kPlain);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // 64 bytes is the longest id accepted; the 65-byte one above was refused.
  EXPECT_TRUE(reg.register_domain(std::string(64, 'z'), kPlain).has_value());
  EXPECT_TRUE(reg.register_domain("mod:Sky_2", kPlain).has_value());

  reg.freeze();
  // The id is valid and unused, so the freeze alone explains the refusal.
  const auto late = reg.register_domain("fine", kPlain);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is<domain_error::AfterFreeze>());
  EXPECT_EQ(late.error().message(),
            "domain `fine` was registered after the registries froze (charter rule 9)");
  // Frozen refuses before anything else is looked at.
  EXPECT_TRUE(reg.register_domain("", kPlain).error().is<domain_error::AfterFreeze>());
}

TEST_F(DomainTest, CreateFindsAnExistingInstance) {
  const auto first = reg.create_at("dungeon", "seven", kP);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "dungeon/seven");
  // Creating the same key again acts as a lookup: it succeeds with the same id, but the new
  // position is dropped and the first placement stays.
  const auto again = reg.create_at("dungeon", "seven", UniversalPos{5, 5, 5});
  EXPECT_EQ(again.value(), "dungeon/seven");
  EXPECT_EQ(reg.position_of("dungeon/seven"), kP);
  EXPECT_EQ(reg.spec("dungeon/seven"), kTemplate);
  ASSERT_EQ(reg.instances().size(), 1u);
  EXPECT_EQ(reg.instances()[0].id, "dungeon/seven");
  EXPECT_EQ(reg.instances()[0].template_id, "dungeon");
  // Creating an instance gives it no sky of its own, so the revision does not move.
  EXPECT_EQ(reg.sky_revision(), 0u);

  // Without a placement the template's position stands in; the template gives its own.
  ASSERT_TRUE(reg.create_at("dungeon", "eight", std::nullopt).has_value());
  EXPECT_EQ(reg.position_of("dungeon/eight"), kTemplate.position);
  EXPECT_EQ(reg.position_of("dungeon"), kTemplate.position);
  EXPECT_EQ(reg.position_of("nether"), kPlain.position);
  EXPECT_EQ(reg.position_of("nowhere"), std::nullopt);
  // A template is not a domain one can be in, so it has no spec here, even though position_of
  // answers for it.
  EXPECT_EQ(reg.spec("dungeon"), std::nullopt);
  // Only placements given explicitly are listed. `dungeon/eight` borrows its position from the
  // template and so is left out.
  ASSERT_EQ(reg.instance_positions().size(), 1u);
  EXPECT_EQ(reg.instance_positions()[0].id, "dungeon/seven");
  EXPECT_EQ(reg.instance_positions()[0].position, kP);

  // The longest key makes a 66-byte id here; 129 bytes is the longest possible.
  const std::string key(64, 'k');
  // 7 bytes of `dungeon`, the slash and 64 bytes of key make 72.
  EXPECT_EQ(reg.create_at("dungeon", key, std::nullopt).value().size(), 72u);
  Registry wide;
  ASSERT_TRUE(wide.register_domain(std::string(64, 't'), kTemplate).has_value());
  EXPECT_EQ(wide.create_at(std::string(64, 't'), key, std::nullopt).value().size(), 129u);
  Registry narrow;
  ASSERT_TRUE(narrow.register_domain("t", kTemplate).has_value());
  EXPECT_EQ(narrow.create_at("t", key, std::nullopt).value().size(), 66u);
}

TEST_F(DomainTest, CreateRefusals) {
  struct Case {
    std::string template_id;
    std::string key;
    std::string text;
  };
  // The template is checked before the key: `nowhere` with the bad key `bad key!` reports the
  // missing domain. Keys are stricter than domain ids, since `:` is allowed in an id but not in a
  // key.
  const Case cases[] = {
      {"nether", "a", "`nether` is not an instanced template, so it has no instances to create"},
      {"nowhere", "bad key!", "there is no domain `nowhere`"},
      {"dungeon", "", "`` is not a usable domain id: an instance needs a key"},
      {"dungeon", std::string(65, 'k'),
       "`" + std::string(65, 'k') +
           "` is not a usable domain id: longer than an instance key may be"},
      {"dungeon", "a:b",
       "`a:b` is not a usable domain id: an instance key is ASCII letters, digits and `_`"},
      {"dungeon", "a/b",
       "`a/b` is not a usable domain id: an instance key is ASCII letters, digits and `_`"},
  };
  for (const Case& c : cases) {
    const auto r = reg.create_at(c.template_id, c.key, kP);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A refused creation must leave neither an instance nor a placement behind, although each call
  // passed a position.
  EXPECT_TRUE(reg.instances().empty());
  EXPECT_TRUE(reg.instance_positions().empty());
}

TEST_F(DomainTest, DestroyRules) {
  ASSERT_TRUE(reg.create_at("dungeon", "seven", kP).has_value());
  ASSERT_TRUE(reg.set_sky("dungeon/seven", sky_of(1)));
  // Saved so the checks below measure only what destroy adds.
  const std::uint64_t revision = reg.sky_revision();

  // The caller passes in how many things the domain still holds, and any count other than the 0
  // used below has to be settled first. Here 1 is refused and the instance survives.
  const auto held = reg.destroy("dungeon/seven", 1);
  ASSERT_FALSE(held.has_value());
  ASSERT_TRUE(held.error().is<domain_error::StillHolds>());
  EXPECT_EQ(held.error().get<domain_error::StillHolds>()->count, 1u);
  EXPECT_EQ(held.error().message(),
            "domain `dungeon/seven` still holds 1 thing(s); taking a room out from under "
            "somebody is the same defect as breaking a container they have open");
  EXPECT_EQ(reg.instances().size(), 1u);

  // Destroying takes the placement and the sky along with the instance. The revision rises by one
  // because a sky was dropped.
  ASSERT_TRUE(reg.destroy("dungeon/seven", 0).has_value());
  EXPECT_TRUE(reg.instances().empty());
  EXPECT_TRUE(reg.instance_positions().empty());
  EXPECT_TRUE(reg.sky_overrides().empty());
  EXPECT_EQ(reg.sky_revision(), revision + 1);
  EXPECT_EQ(reg.spec("dungeon/seven"), std::nullopt);

  // An instance without a sky leaves the revision alone.
  ASSERT_TRUE(reg.create_at("dungeon", "eight", std::nullopt).has_value());
  ASSERT_TRUE(reg.destroy("dungeon/eight", 0).has_value());
  EXPECT_EQ(reg.sky_revision(), revision + 1);

  reg.restore(std::vector<std::pair<std::string, std::string>>{{"old/x", "old"}});
  struct Case {
    std::string id;
    std::string text;
  };
  // Two kinds of refusal: ids that were registered say so, while an instance already destroyed and
  // an orphan both count as no domain at all.
  const Case cases[] = {
      {"overworld", "`overworld` was registered rather than created, so it cannot be destroyed"},
      {"dungeon", "`dungeon` was registered rather than created, so it cannot be destroyed"},
      {"dungeon/seven", "there is no domain `dungeon/seven`"},
      {"old/x", "there is no domain `old/x`"},
  };
  for (const Case& c : cases) {
    const auto r = reg.destroy(c.id, 0);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(DomainTest, RestoreMakesOrphansOfUnknownTemplates) {
  // Each pair is an id and its template id. The second field decides, not the prefix of the id:
  // `a/x` belongs to `b`. `nether/y` becomes an orphan too, because `nether` is registered but not
  // instanced.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"old/x", "old"}, {"a/x", "b"}, {"dungeon/one", "dungeon"}, {"nether/y", "nether"}};
  reg.restore(stored);
  // Orphans are listed as live beside real domains, while the template `dungeon` is absent.
  EXPECT_EQ(ids(reg.live()), (std::vector<std::string>{"a/x", "dungeon/one", "nether", "nether/y",
                                                       "old/x", "overworld"}));
  ASSERT_EQ(reg.instances().size(), 1u);
  EXPECT_EQ(reg.instances()[0].id, "dungeon/one");
  EXPECT_EQ(reg.spec("old/x"), std::nullopt);
  // An orphan has no spec but can still be given a sky, and that counts as a change.
  EXPECT_TRUE(reg.set_sky("old/x", sky_of(1)));
  EXPECT_EQ(reg.sky_revision(), 1u);

  // Registering a template does not adopt orphans; creating the instance does.
  ASSERT_TRUE(reg.register_domain("a", kTemplate).has_value());
  EXPECT_TRUE(reg.orphans().contains("a/x"));
  EXPECT_EQ(reg.create_at("a", "x", std::nullopt).value(), "a/x");
  EXPECT_FALSE(reg.orphans().contains("a/x"));
  // `a/x` sorts before `dungeon/one`, so it is at index 0. Its template is now `a`, not the stored
  // `b`.
  EXPECT_EQ(reg.instances().size(), 2u);
  EXPECT_EQ(reg.instances()[0].template_id, "a");

  // The later entry for an id decides whether it is an instance or an orphan.
  reg.restore(std::vector<std::pair<std::string, std::string>>{{"dungeon/one", "gone"},
                                                               {"old/x", "dungeon"}});
  EXPECT_TRUE(reg.orphans().contains("dungeon/one"));
  EXPECT_FALSE(reg.orphans().contains("old/x"));
  EXPECT_EQ(reg.spec("old/x"), kTemplate);
  EXPECT_EQ(reg.spec("dungeon/one"), std::nullopt);

  // Placements only for instances.
  reg.restore_positions(std::vector<std::pair<std::string, UniversalPos>>{
      {"old/x", kP}, {"dungeon/one", kP}, {"nether", kP}});
  ASSERT_EQ(reg.instance_positions().size(), 1u);
  EXPECT_EQ(reg.instance_positions()[0].id, "old/x");
}

TEST_F(DomainTest, RestoreSkiesKeepsOnlyLiveNonTemplates) {
  reg.restore(std::vector<std::pair<std::string, std::string>>{{"dungeon/one", "dungeon"},
                                                               {"old/x", "old"}});
  // Restoring skies bumps the revision once per call, even for an empty list, and the five entries
  // of the next call also add just one.
  reg.restore_skies({});
  EXPECT_EQ(reg.sky_revision(), 1u);
  reg.restore_skies({{"dungeon/one", sky_of(1)},
                     {"old/x", sky_of(2)},
                     {"dungeon", sky_of(3)},
                     {"nether", sky_of(4)},
                     {"nowhere", sky_of(5)}});
  EXPECT_EQ(reg.sky_revision(), 2u);
  const auto overrides = reg.sky_overrides();
  // The instance and the plain domain keep their skies. The orphan, the template and the unknown
  // id lose theirs, so restoring is stricter here than set_sky, which accepts an orphan.
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0].id, "dungeon/one");
  EXPECT_EQ(overrides[0].sky.get(), sky_of(1));
  // The override refers to the stored sky rather than to a copy, so it must not be used once that
  // entry is gone.
  EXPECT_EQ(&overrides[0].sky.get(), &reg.skies().at("dungeon/one"));
  EXPECT_EQ(overrides[1].id, "nether");
}

TEST_F(DomainTest, SkyRevisionCountsRealChanges) {
  EXPECT_FALSE(reg.set_sky("dungeon", sky_of(1)));  // a template is not live
  EXPECT_FALSE(reg.set_sky("nowhere", sky_of(1)));
  EXPECT_EQ(reg.sky_revision(), 0u);

  // The result says whether the domain can have a sky, not whether anything changed; only the
  // revision shows a change.
  EXPECT_TRUE(reg.set_sky("nether", std::nullopt));  // nothing to clear
  EXPECT_EQ(reg.sky_revision(), 0u);
  EXPECT_TRUE(reg.set_sky("nether", sky_of(1)));
  EXPECT_TRUE(reg.set_sky("nether", sky_of(1)));  // equal: unchanged
  EXPECT_EQ(reg.sky_revision(), 1u);
  EXPECT_TRUE(reg.set_sky("nether", sky_of(2)));
  EXPECT_EQ(reg.sky_revision(), 2u);

  // NaN never compares equal, so setting the same NaN sky counts every time.
  DomainSky odd = sky_of(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(reg.set_sky("overworld", odd));
  EXPECT_TRUE(reg.set_sky("overworld", odd));
  EXPECT_EQ(reg.sky_revision(), 4u);
  // A shorter keyframe list differs.
  DomainSky shorter = sky_of(2);
  shorter.keyframes.pop_back();
  EXPECT_TRUE(reg.set_sky("nether", shorter));
  EXPECT_EQ(reg.sky_revision(), 5u);

  EXPECT_TRUE(reg.set_sky("nether", std::nullopt));
  EXPECT_EQ(reg.sky_revision(), 6u);
  // The override left is the NaN sky of `overworld`.
  EXPECT_EQ(reg.sky_overrides().size(), 1u);
}

TEST(DomainError, TemplateNotDomainText) {
  // The error is built by hand, as only its text is under test.
  const DomainError e = domain_error::TemplateNotDomain{"dungeon"};
  EXPECT_EQ(e.message(),
            "`dungeon` is a template rather than a domain; create an instance of it instead");
}

TEST(DomainRegistry, OrderIsByteWise) {
  Registry reg;
  // Bytes order these as `B` (0x42), `_` (0x5F), `a` (0x61), and `a:` comes before `ab` because
  // `:` is 0x3A. An order that ignored case or followed a locale would fail.
  for (const char* id : {"b", "a", "ab", "B", "a:", "_"}) {
    ASSERT_TRUE(reg.register_domain(id, kPlain).has_value());
  }
  EXPECT_EQ(ids(reg.live()),
            (std::vector<std::string>{"B", "_", "a", "a:", "ab", "b", "overworld"}));
}

}  // namespace
}  // namespace orrvik_core::domain
