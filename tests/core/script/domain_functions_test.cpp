// Domains from Lua: moving entities between domains, creating, destroying and dressing
// instances, and the run-time sky tables they take, over a domain service backed by a real
// domain registry. Every text a mod can be told is compared exactly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/domain_access.h"
#include "registration_fixture.h"
#include "tests/core/support/refusing_entities.h"

namespace orrvik_core::script::domain_functions_test {
namespace {

using testing::RegistrationFixture;

// The registry holds the instanced template "m:cave" (placed at 7, 8, 9) and the plain
// domain "m:moon"; `destroy` only records, since the tick removes instances.
struct RegistryDomains : domain::Access {
  // The registry is the real one, so the rules on keys, repeated creation and skies that the tests
  // observe are its own and not imitated here.
  domain::Registry registry;
  std::vector<std::string> destroyed;

  RegistryDomains() {
    // The expectation runs inside the constructor, so a registration that fails is reported in the
    // test that built the service.
    EXPECT_TRUE(registry.register_domain(
        "m:cave", domain::Spec{sky::UniversalPos{7, 8, 9}, 1.0, false, true}));
    EXPECT_TRUE(registry.register_domain("m:moon", domain::Spec{}));
  }
  std::expected<std::string, domain::DomainError> create(std::string_view t,
                                                         std::string_view key) override {
    // Passing no position leaves the choice to the registry, which then puts the instance where
    // its template is.
    return create_at(t, key, std::nullopt);
  }
  std::expected<std::string, domain::DomainError> create_at(
      std::string_view t, std::string_view key, std::optional<sky::UniversalPos> at) override {
    return registry.create_at(t, key, at);
  }
  std::optional<sky::UniversalPos> position_of(std::string_view id) override {
    return registry.position_of(id);
  }
  bool set_sky(std::string_view id, std::optional<domain::DomainSky> sky) override {
    return registry.set_sky(id, std::move(sky));
  }
  // Only created instances match, so a template, a plain domain and the overworld answer false.
  // The instance stays in the registry, so asking again would answer true and record it a second
  // time.
  bool destroy(std::string_view id) override {
    for (const auto& entry : registry.instances())
      if (entry.id == id) {
        // The id is copied into a string, because the view is only borrowed from the caller.
        destroyed.emplace_back(id);
        return true;
      }
    return false;
  }
  bool exists(std::string_view id) override {
    for (auto live : registry.live())
      if (live == id) return true;
    return false;
  }
  // The result is null when the domain has no sky. Otherwise it points into the registry's own
  // map, so a test that wants to compare across a later change must copy the value first.
  const domain::DomainSky* sky_of(std::string_view id) const {
    auto found = registry.skies().find(id);
    return found == registry.skies().end() ? nullptr : &found->second;
  }
};

// Entity 5 is alive; every transfer asked for is recorded.
struct TransferEntities : orrvik_core::testing::RefusingEntities {
  std::vector<std::string> asked;
  bool transfer(ent::EntityId id, std::string_view domain, std::array<double, 3> pos) override {
    // The request is recorded before it is judged, so refused transfers appear in the list too. An
    // empty list therefore means that the service was not reached at all.
    asked.push_back(fmt::format("{} {} {} {} {}", id.value, domain, pos[0], pos[1], pos[2]));
    return id.value == 5 && (domain == "overworld" || domain == "m:moon");
  }
};

// A keyframe in Lua, with its time.
std::string frame(const std::string& time) {
  // The time is pasted in as Lua source, so the caller chooses how the number is written. All the
  // other fields are valid, and a case that uses this frame can fail only for what it adds.
  return "{time = " + time + ", intensity = 1, sky = {0.1, 0.2, 0.3}, sun = {1, 1, 1}}";
}

class DomainFunctionsTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    // FRAME and MORNING become globals of mod m, and calls run in m can name them. They carry the
    // times 0.5 and 0.25, which lets a test list them out of order.
    ASSERT_TRUE(load("m", "FRAME = " + frame("0.5") + "\nMORNING = " + frame("0.25")));
  }
  // This is not part of SetUp because some tests first make their calls with no world attached.
  void attach() {
    vm_->set_domain_access(domains);
    vm_->set_entity_access(entities);
  }
  // An exception that leaves the callback poisons the slot, and later calls through it are
  // answered as if there were no world. The exception also comes back out of with, so it is
  // swallowed here.
  template <class Service>
  static void poison(const ServiceSlot<Service>& slot) {
    try {
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }
  // The answer is "ok: " and the returned value when the call succeeds, or the bare error text
  // when it raises, so one string comparison covers both outcomes.
  std::string raised(const std::string& call) { return run("m", call); }
  // The test keeps its own share of each service, so it can inspect what arrived after handing
  // them to the VM.
  std::shared_ptr<RegistryDomains> domains = std::make_shared<RegistryDomains>();
  std::shared_ptr<TransferEntities> entities = std::make_shared<TransferEntities>();
};

// Every refusal a call can raise, with and without a world: the arguments are read
// before the slot is looked at.
TEST_F(DomainFunctionsTest, RefusalTextsAreExactWithAndWithoutAWorld) {
  // Several cases are wrong in two ways at once, and the expected text fixes which check comes
  // first. A bad position is told before an empty domain, a forbidden `domain` field before empty
  // keyframes, and a keyframe's intensity before its missing colours. Reordering the checks would
  // change what a mod is told.
  const std::pair<std::string, std::string> cases[] = {
      // transfer_entity: the position before the domain.
      {"game.transfer_entity(5, '', {x = 0/0, y = 0, z = 0})",
       "game.transfer_entity was given a position that is not a number"},
      {"game.transfer_entity(5, 'm:moon', {x = 1, y = math.huge, z = 0})",
       "game.transfer_entity was given a position that is not a number"},
      {"game.transfer_entity(5, '', {x = 1, y = 2, z = 3})",
       "game.transfer_entity was given no domain to move into"},
      {"game.transfer_entity(1.5, 'm:moon', {x = 1, y = 2, z = 3})",
       "an entity id must be a whole number, not 1.5"},
      {"game.transfer_entity(5, 'm:moon', {x = 1, y = 2})",
       "bad argument #3 to 'transfer_entity' (`z`: expected a number, got nil)"},
      {"game.transfer_entity(5, 'm:moon', 7)",
       "bad argument #3 to 'transfer_entity' (expected a table, got integer)"},
      {"game.transfer_entity(5, {}, {x = 1, y = 2, z = 3})",
       "bad argument #2 to 'transfer_entity' (expected a string, got table)"},
      // create_domain's options.
      {"game.create_domain('m:cave', 'a', {sky = 5})", "create_domain: `sky` must be a sky table"},
      {"game.create_domain('m:cave', 'a', {sky = {}})",
       "create_domain: missing required field `keyframes`"},
      {"game.create_domain('m:cave', 'a', {position = {x = 1, y = 2}})",
       "create_domain: `position` needs `z`, a number of blocks in the universe"},
      {"game.create_domain('m:cave', 'a', {position = {x = 1, y = 5e18, z = 0}})",
       "create_domain: `position.y` must be a finite number within 4e18 blocks, got "
       "5000000000000000000"},
      {"game.create_domain('m:cave', 'a', 5)",
       "bad argument #3 to 'create_domain' (expected a table, got integer)"},
      {"game.create_domain('m:cave', nil)",
       "bad argument #2 to 'create_domain' (expected a string, got nil)"},
      // The six texts of a run-time sky table, and the key walk before `keyframes`.
      {"game.set_domain_sky('m:moon', {domain = 'x', keyframes = {}})",
       "set_domain_sky: a sky table here has no `domain`; the domain is the call's own argument"},
      {"game.set_domain_sky('m:moon', {keyframes = {FRAME}, colour = 1})",
       "set_domain_sky: unknown field `colour`"},
      {"game.set_domain_sky('m:moon', {keyframes = 3})",
       "set_domain_sky: missing required field `keyframes`"},
      {"game.set_domain_sky('m:moon', {keyframes = {FRAME, 'dawn'}})",
       "set_domain_sky: `keyframes` is a list of keyframe tables"},
      {"game.set_domain_sky('m:moon', {keyframes = {}})",
       "set_domain_sky: `keyframes` is empty; a sky with no colours has nothing to draw"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0.5, intensity = 1, "
       "sky = {0, {}, 0}, sun = {1, 1, 1}}}})",
       "set_domain_sky: the sky could not be read"},
      {"game.create_domain('m:cave', 'a', {sky = {keyframes = {{time = 0.5, intensity = 1, "
       "sky = {1, 1, 1}, sun = {'x', 1, 1}}}}})",
       "create_domain: the sky could not be read"},
      // The registration's keyframe and fog checks, naming the caller.
      {"game.set_domain_sky('m:moon', {keyframes = {{intensity = 1}}})",
       "set_domain_sky: every keyframe needs a `time`"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 2, intensity = 1}}})",
       "set_domain_sky: keyframe time must be 0..=1, got 2"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0}}})",
       "set_domain_sky: every keyframe needs an `intensity`"},
      {"game.create_domain('m:cave', 'a', {sky = {keyframes = {{time = 0, intensity = -1}}}})",
       "create_domain: keyframe intensity must be 0..=1, got -1"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sun = {}}}})",
       "set_domain_sky: every keyframe needs a `sky` colour"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}}}})",
       "set_domain_sky: every keyframe needs a `sun` colour"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1}, "
       "sun = {1, 1, 1}}}})",
       "set_domain_sky: `sky` must be three numbers, {r, g, b}"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}, "
       "sun = {1, 1, 1, 1}}}})",
       "set_domain_sky: `sun` must be three numbers, {r, g, b}"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}, "
       "sun = {1, 1, 1}, grade = {gamma = 0}}}})",
       "set_domain_sky: `grade.gamma` must be 0.1..=4, got 0"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}, "
       "sun = {1, 1, 1}, grade = {hue = 1}}}})",
       "set_domain_sky: unknown `grade` field `hue`"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}, "
       "sun = {1, 1, 1}, stars = 3}}})",
       "set_domain_sky: keyframe stars must be 0..=1, got 3"},
      {"game.set_domain_sky('m:moon', {keyframes = {{time = 0, intensity = 1, sky = {1, 1, 1}, "
       "sun = {1, 1, 1}, grade = 4}}})",
       "set_domain_sky: `grade`: expected a table, got integer"},
      {"game.set_domain_sky('m:moon', {keyframes = {FRAME}, cave_fog = 4})",
       "set_domain_sky: `cave_fog` must be three numbers, {r, g, b}"},
      {"game.create_domain('m:cave', 'a', {sky = {keyframes = {FRAME}, cave_fog = {0.1, 0.2}}})",
       "create_domain: `cave_fog` must be three numbers, {r, g, b}; `b` is missing or not a "
       "number"},
      {"game.set_domain_sky('m:moon', {keyframes = {FRAME}, cave_fog = {r = 1, g = 0/0, b = 0}})",
       "set_domain_sky: `cave_fog` must be three numbers, {r, g, b}; `g` is missing or not a "
       "number"},
      {"game.set_domain_sky('m:moon', 4)",
       "bad argument #2 to 'set_domain_sky' (expected a table, got integer)"},
  };
  // In this first pass no service is attached, so a text can only come from reading the arguments.
  // Were the slot looked at first, these calls would answer false or nil instead of raising.
  for (const auto& [call, text] : cases) EXPECT_EQ(raised(call), text) << call;
  attach();
  for (const auto& [call, text] : cases) EXPECT_EQ(raised(call), text) << "world: " << call;
  // A raised call left nothing behind.
  EXPECT_TRUE(domains->registry.instances().empty());
  // Some cases name a valid template and key but a bad sky or position. Creating the instance
  // before reading the options would leave it behind after the error.
  EXPECT_TRUE(domains->registry.skies().empty());
  EXPECT_TRUE(entities->asked.empty());
}

TEST_F(DomainFunctionsTest, WithoutAWorldOrWithAPoisonedSlotEachAnswersItsNothing) {
  // The arguments are all valid here, so nothing raises. The answer is false for the calls that
  // report success and nil for the one that returns an id.
  const std::pair<std::string, std::string> cases[] = {
      {"game.transfer_entity(5, 'm:moon', {x = 1, y = 2, z = 3})", "ok: false"},
      {"game.create_domain('m:cave', 'a')", "ok: nil"},
      {"game.create_domain('m:cave', 'a', {sky = {keyframes = {FRAME}}})", "ok: nil"},
      {"game.destroy_domain('m:cave/a')", "ok: false"},
      {"game.set_domain_sky('m:moon', {keyframes = {FRAME}})", "ok: false"},
      {"game.set_domain_sky('overworld')", "ok: false"},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << call;
  attach();
  // The services are attached before their slots are poisoned, so the same answers now come from a
  // slot that has a holder but may no longer be used.
  poison(vm_->slots().domain);
  poison(vm_->slots().entity);
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << "poisoned: " << call;
  EXPECT_TRUE(domains->registry.instances().empty());
  // The recorder notes even refused requests, so the empty list shows that the poisoned slot kept
  // the call from reaching its holder.
  EXPECT_TRUE(entities->asked.empty());
}

// The function adds no judgement of its own: an unknown entity and an unknown domain are both
// passed on, and the mod gets the service's answer.
TEST_F(DomainFunctionsTest, TransferPassesTheRequestAndAnswersTheService) {
  attach();
  EXPECT_EQ(raised("game.transfer_entity(5, 'm:moon', {x = 1.5, y = -2, z = 3})"), "ok: true");
  EXPECT_EQ(raised("game.transfer_entity(6, 'm:moon', {x = 1, y = 2, z = 3})"), "ok: false");
  EXPECT_EQ(raised("game.transfer_entity(5, 'm:nowhere', {x = 1, y = 2, z = 3})"), "ok: false");
  EXPECT_EQ(raised("game.transfer_entity(-1, 'overworld', {x = 0, y = 0, z = 0})"), "ok: false");
  // The id -1 is not rejected as out of range. Read as an unsigned 64-bit number it is 2^64 - 1 =
  // 18446744073709551615, and it is the service that declines it.
  EXPECT_EQ(entities->asked,
            (std::vector<std::string>{"5 m:moon 1.5 -2 3", "6 m:moon 1 2 3", "5 m:nowhere 1 2 3",
                                      "18446744073709551615 overworld 0 0 0"}));
}

// The first call makes the instance with its place and sky; a second one answers the same
// id and changes neither.
TEST_F(DomainFunctionsTest, CreatingTwiceKeepsTheFirstPositionAndSky) {
  attach();
  // The frames are given latest first and the fog leaves its range on both sides, to be sorted and
  // clamped below. The last two fields have the wrong type on purpose: they are accepted as names
  // and their values are not read.
  EXPECT_EQ(raised("game.create_domain('m:cave', 'a', {position = {x = -1.9, y = 2, z = 3e12}, "
                   "sky = {keyframes = {FRAME, MORNING}, cave_fog = {r = 2, g = 0.5, b = -1}, "
                   "day_length_ticks = 'never read', start_time = {}}})"),
            "ok: m:cave/a");
  // The fraction is cut off towards zero, so -1.9 becomes -1, where rounding down would give -2.
  // The large z arrives as an exact integer.
  EXPECT_EQ(domains->registry.position_of("m:cave/a"),
            (sky::UniversalPos{-1, 2, 3'000'000'000'000}));
  const domain::DomainSky* first = domains->sky_of("m:cave/a");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->keyframes.size(), 2u);
  // Sorted by time; the fog clamped.
  EXPECT_EQ(first->keyframes[0].time, 0.25f);
  // FRAME was listed first but has the later time, so it now stands second, with its own sky
  // colour still attached to it.
  EXPECT_EQ(first->keyframes[1].time, 0.5f);
  EXPECT_EQ(first->keyframes[1].sky, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  // Each channel is clamped on its own: 2 becomes 1, 0.5 stays and -1 becomes 0.
  EXPECT_EQ(first->cave_fog, (std::array<float, 3>{1.0f, 0.5f, 0.0f}));
  // A copy is needed because first points into the registry, where a second creation that wrongly
  // replaced the sky would change both sides of the comparison.
  const domain::DomainSky kept = *first;

  // The second call brings a valid position and sky that both differ from the first, so an
  // overwrite of either would show. It still answers the id, which lets a mod create without first
  // asking whether the instance exists.
  EXPECT_EQ(raised("game.create_domain('m:cave', 'a', {position = {x = 5, y = 5, z = 5}, "
                   "sky = {keyframes = {MORNING}}})"),
            "ok: m:cave/a");
  EXPECT_EQ(domains->registry.position_of("m:cave/a"),
            (sky::UniversalPos{-1, 2, 3'000'000'000'000}));
  ASSERT_NE(domains->sky_of("m:cave/a"), nullptr);
  EXPECT_EQ(*domains->sky_of("m:cave/a"), kept);

  // Without a position an instance sits where its template does; without a sky it has none.
  EXPECT_EQ(raised("game.create_domain('m:cave', 'b')"), "ok: m:cave/b");
  EXPECT_EQ(domains->registry.position_of("m:cave/b"), (sky::UniversalPos{7, 8, 9}));
  EXPECT_EQ(domains->sky_of("m:cave/b"), nullptr);
  // The registry's refusals answer nil, and their sky goes nowhere.
  const std::pair<const char*, const char*> refused[] = {
      {"game.create_domain('m:moon', 'a', {sky = {keyframes = {FRAME}}})", "ok: nil"},
      {"game.create_domain('m:cave', 'a-b')", "ok: nil"},
      {"game.create_domain('m:cave', '')", "ok: nil"},
      {"game.create_domain('m:nothing', 'a')", "ok: nil"},
  };
  // In turn, m:moon is not an instanced template, a-b and the empty string are not accepted as
  // keys, and m:nothing is not registered. These are answered with nil, not raised, because the
  // arguments themselves can be read.
  for (const auto& [call, answer] : refused) EXPECT_EQ(raised(call), answer) << call;
  // Only the instances a and b are there, so none of the refused calls added one.
  EXPECT_EQ(domains->registry.instances().size(), 2u);
  // The first refused call carried a readable sky for m:moon, an existing domain. Setting it
  // before the creation had succeeded would have dressed the wrong domain.
  EXPECT_EQ(domains->sky_of("m:moon"), nullptr);
}

TEST_F(DomainFunctionsTest, SkiesAreSetAndClearedOnLiveDomainsOnly) {
  attach();
  // An unreadable keyframe beside a readable one is dropped; entries after a hole are not
  // read.
  EXPECT_EQ(raised("game.set_domain_sky('m:moon', {keyframes = {FRAME, {time = 0.1, "
                   "intensity = 1, sky = {1, 1, {}}, sun = {1, 1, 1}}, nil, "
                   "{time = 0.9, intensity = 2}}})"),
            "ok: true");
  const domain::DomainSky* moon = domains->sky_of("m:moon");
  ASSERT_NE(moon, nullptr);
  // Of the four entries only FRAME is left. The one after the nil has an intensity of 2 and would
  // have raised if it had been read. An unreadable keyframe is dropped only beside a readable one;
  // when it is the only one, the whole call raises.
  ASSERT_EQ(moon->keyframes.size(), 1u);
  EXPECT_EQ(moon->keyframes[0].time, 0.5f);
  // This is the fog a sky gets when its table names none.
  EXPECT_EQ(moon->cave_fog, (std::array<float, 3>{0.05f, 0.05f, 0.06f}));
  EXPECT_EQ(moon->keyframes[0].exposure, 1.0f);  // the neutral grade

  // Leaving out the sky table clears the sky, and the answer tells whether the domain is live, not
  // whether there was anything to clear. The overworld below has no sky of its own and still
  // answers true.
  EXPECT_EQ(raised("game.set_domain_sky('m:moon')"), "ok: true");
  EXPECT_EQ(domains->sky_of("m:moon"), nullptr);
  EXPECT_EQ(raised("game.set_domain_sky('overworld')"), "ok: true");
  // A template is not itself a live domain, and no instance with the key zz was made. The sky
  // table is valid in both calls, so false is the registry's answer and not a fault in the
  // arguments.
  EXPECT_EQ(raised("game.set_domain_sky('m:cave', {keyframes = {FRAME}})"), "ok: false");
  EXPECT_EQ(raised("game.set_domain_sky('m:cave/zz', {keyframes = {FRAME}})"), "ok: false");
  EXPECT_TRUE(domains->registry.skies().empty());
}

TEST_F(DomainFunctionsTest, OnlyCreatedInstancesAreDestroyed) {
  attach();
  ASSERT_EQ(raised("game.create_domain('m:cave', 'a')"), "ok: m:cave/a");
  // The overworld, a plain domain and a template all exist in some form, yet only the instance
  // made above may be destroyed. A missing id is an argument error and raises.
  const std::pair<const char*, const char*> cases[] = {
      {"game.destroy_domain('overworld')", "ok: false"},
      {"game.destroy_domain('m:moon')", "ok: false"},
      {"game.destroy_domain('m:cave')", "ok: false"},
      {"game.destroy_domain('m:cave/a')", "ok: true"},
      {"game.destroy_domain()", "bad argument #1 to 'destroy_domain' (expected a string, got nil)"},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << call;
  // The service records an id only when it accepts it, so the three calls that answered false left
  // no trace.
  EXPECT_EQ(domains->destroyed, (std::vector<std::string>{"m:cave/a"}));
}

// A refusal is told naming the asking mod, with the mod's text quoted short and the line
// held back while the mod asks again: 200 refused names of 16 KiB write one short line.
TEST_F(DomainFunctionsTest, ARefusedCreationIsToldShortlyOnceInAWhileNamingTheMod) {
  attach();
  // A second mod is needed to show that holding back one mod's line does not silence another mod.
  ASSERT_TRUE(load("n", ""));
  log::Capture capture;
  // The repeated piece is 16 bytes long, so the name has 16 * 1024 = 16384. It contains text
  // shaped like a log field, which must not be readable as a second mod_id in the line.
  EXPECT_EQ(eval("m",
                 "(function() local name = string.rep('x mod_id=terrain', 1024) "
                 "for i = 1, 200 do pcall(game.create_domain, name, 'x') end "
                 "return #name end)()"),
            "16384");
  EXPECT_EQ(eval("n", "tostring(game.create_domain('m:nowhere', 'x'))"), "nil");
  const auto lines = capture.lines();
  // The 200 refusals of m make one line and the single refusal of n the other, so n is told at
  // once although m has just asked many times.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // 200 bytes at most: ten escaped units (19 bytes each), seven bytes of the next and the
  // three of the mark; "=" is escaped so that no field can be read out of the name.
  std::string quoted;
  for (int i = 0; i < 10; ++i) quoted += "x mod_id\\x3dterrain";
  quoted += "x mod_i\xe2\x80\xa6";
  // The count in brackets is the size of the whole name, not of the part quoted. The short name of
  // the second line is quoted in full and carries no count.
  EXPECT_EQ(lines[0], "warning a mod could not make a domain: there is no domain `" + quoted +
                          "` (16384 bytes) mod_id=m");
  EXPECT_EQ(lines[1],
            "warning a mod could not make a domain: there is no domain `m:nowhere` mod_id=n");
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  // The two lines come to 283 + 78 = 361 bytes. Quoting the long name in full even once would add
  // more than 16000.
  EXPECT_LT(bytes, 600u);
  EXPECT_TRUE(domains->registry.instances().empty());
}

}  // namespace
}  // namespace orrvik_core::script::domain_functions_test
