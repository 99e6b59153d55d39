// Stars and headings from Lua: the catalogue of the world's seed, where the world sits
// among the stars, the star a player looks at, and the table heading.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/trig.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/domain_access.h"
#include "core/world/sight_access.h"
#include "core/world/sky.h"
#include "core/world/sound_access.h"
#include "registration_fixture.h"
#include "tests/core/support/refusing_domains.h"

namespace orrvik_core::script::star_functions_test {
namespace {

using testing::RegistrationFixture;

// Evaluates Lua calls in the mod `m` and compares their text with what the sky and trig code gives
// when called directly from C++. The seed enters through set_world_seed, and attach() supplies the
// gaze, the domain placements and the time, which tests then change in place because the VM shares
// those objects. The held catalogue is read through the VM's star slot, by address to see whether
// it was rebuilt and by value to see whether it is right. poison() makes a slot's holder throw,
// and nothing here undoes that, so it comes late in the tests that use it.
const std::string kAdaHex = std::string(63, 'a') + "1";
constexpr std::uint64_t kSeed = 0x5eed'0000'1234'abcdULL;

// Ada looks along `direction` from inside `domain`; nobody else is connected.
struct Gazes : sight::Access {
  // The dereference relies on kAdaHex being valid: 63 letters and a final digit make 64 hex
  // digits.
  identity::PlayerUuid ada = *identity::PlayerUuid::from_hex(kAdaHex);
  sight::Gaze looks{"overworld", {0.0f, 0.0f, 1.0f}};

  sight::LineOfSight line_of_sight(std::string_view, std::array<double, 3>,
                                   std::array<double, 3>) override {
    return sight::LineOfSight::NoWorld;
  }
  sight::Reading block_at(std::string_view, BlockPos) override { return sight::reading::NoWorld{}; }
  std::optional<sight::Surface> surface_at(std::string_view, std::int32_t, std::int32_t,
                                           std::int32_t, std::uint32_t, bool, bool) override {
    return {};
  }
  std::optional<sight::Looked> looking_at(const identity::PlayerUuid&) override { return {}; }
  std::optional<sight::Gaze> gaze(const identity::PlayerUuid& who) override {
    // A well-formed UUID other than Ada's gets no gaze, which is how a test reaches the nil answer
    // without a refusal.
    return who == ada ? std::optional(looks) : std::nullopt;
  }
};

// Domains with the placements in `placed`; nothing else is asked of them here.
struct PlacedDomains : orrvik_core::testing::RefusingDomains {
  // The transparent comparator lets position_of search with its string_view without building a
  // string first.
  std::map<std::string, sky::UniversalPos, std::less<>> placed;
  std::optional<sky::UniversalPos> position_of(std::string_view id) override {
    auto found = placed.find(id);
    // An id that was never placed gives no value, and the sighting is then expected from the
    // world's own position.
    return found == placed.end() ? std::nullopt : std::optional(found->second);
  }
};

struct Clock : sound::Access {
  float time = 0.0f;
  std::uint32_t play(const sound::Sound&) override { return 0; }
  std::uint32_t start_loop(const sound::LoopRequest&) override { return 0; }
  float time_of_day() override { return time; }
  bool set_time_of_day(float) override { return false; }
  std::uint32_t stop_loop(std::string_view, std::uint32_t,
                          std::optional<identity::PlayerUuid>) override {
    return 0;
  }
};

class StarFunctionsTest : public RegistrationFixture {
 protected:
  // AT_LOAD is computed while the mod loads, before a seed or service is set, and keeps those
  // answers as text. `same` compares math.type as well as value, because Lua holds 1 == 1.0 to be
  // true. `sighted` prints the alignment with nine significant digits, enough to tell two
  // different floats apart.
  void SetUp() override {
    RegistrationFixture::SetUp();
    // What registration sees, kept for the test.
    ASSERT_TRUE(
        load("m", "ADA = '" + kAdaHex +
                      "'\n"
                      "AT_LOAD = tostring(game.stars()) .. ' ' .. tostring(game.world_position()) "
                      ".. ' ' .. tostring(game.star_in_view(ADA))\n"
                      "function same(a, b)\n"
                      "  if #a ~= #b then return false end\n"
                      "  for i = 1, #a do\n"
                      "    for _, k in ipairs({'id', 'x', 'y', 'z', 'magnitude', 'warmth'}) do\n"
                      "      if a[i][k] ~= b[i][k] or math.type(a[i][k]) ~= math.type(b[i][k]) "
                      "then return false end\n"
                      "    end\n"
                      "  end\n"
                      "  return true\n"
                      "end\n"
                      "function sighted() local s = game.star_in_view(ADA)\n"
                      "  if s == nil then return 'nil' end\n"
                      "  return string.format('%d %.9g', s.id, s.alignment) end\n"));
  }
  // Kept out of SetUp so that a test can first ask its questions with no services connected.
  void attach() {
    vm_->set_sight_access(gazes);
    vm_->set_domain_access(domains);
    vm_->set_sound_access(clock);
  }
  template <class Cell>
  static void poison(const std::shared_ptr<Cell>& slot) {
    try {
      // The lambda only throws, so without the written return type it would be deduced as void.
      // The exception leaves through with(), and the catch keeps it from ending the test.
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }
  // The catalogue the VM holds (null when none).
  const std::vector<sky::StarRecord>* cached() {
    const std::vector<sky::StarRecord>* held = nullptr;
    vm_->star_slot()->with([&](const auto& slot) {
      // Takes a plain pointer out of the slot. It keeps nothing alive, so it is good only while
      // the VM still holds that catalogue.
      if (slot) held = slot->second.get();
      return 0;
    });
    return held;
  }
  // What core answers for the same catalogue, place, gaze and time.
  std::string expected_sighting(const sky::UniversalPos& viewer, float time) {
    // Reads the direction from gazes->looks, so a test must set the gaze before calling this. The
    // gaze's domain is not consulted; the caller passes the matching place as `viewer`.
    const auto seen =
        sky::star_in_view(sky::star_catalog(kSeed), viewer, gazes->looks.direction, time);
    if (!seen) return "nil";
    // The alignment goes through Lua's own string.format, so both sides of a comparison are
    // written by the same formatter. A value of exactly 1 arrives as an integer literal, which
    // %.9g still accepts.
    return fmt::format("{} {}", seen->id,
                       eval("m", fmt::format("string.format('%.9g', {:.9g})",
                                             static_cast<double>(seen->alignment))));
  }
  std::shared_ptr<Gazes> gazes = std::make_shared<Gazes>();
  std::shared_ptr<PlacedDomains> domains = std::make_shared<PlacedDomains>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();
};

TEST_F(StarFunctionsTest, NothingAnswersBeforeTheWorldHasASeed) {
  EXPECT_EQ(eval("m", "AT_LOAD"), "nil nil nil");
  attach();
  EXPECT_EQ(eval("m", "tostring(game.stars()) .. ' ' .. tostring(game.world_position())"),
            "nil nil");
  EXPECT_EQ(eval("m", "sighted()"), "nil");
  // Asking without a seed must leave the slot empty as well as answer nil.
  EXPECT_EQ(cached(), nullptr);
  // A poisoned seed cell answers as an empty one.
  vm_->set_world_seed(kSeed);
  // The seed was set just before, so the nil answers below come from the failed holder and not
  // from a missing seed.
  poison(vm_->seed_slot());
  EXPECT_EQ(eval("m", "tostring(game.stars()) .. ' ' .. tostring(game.world_position())"),
            "nil nil");
}

TEST_F(StarFunctionsTest, TheCatalogueIsTheSeedsBuiltOncePerVm) {
  vm_->set_world_seed(kSeed);
  EXPECT_EQ(eval("m", "#game.stars()"), "2048");
  const auto catalog = sky::star_catalog(kSeed);
  // Kept so that a later call can be checked for handing out this very catalogue and not an equal
  // copy.
  const auto* built = cached();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(*built, catalog);
  // Entries in catalogue order, ids 16 to 2063, each the record's values.
  EXPECT_EQ(eval("m",
                 "(function() local s = game.stars() for i = 1, #s do "
                 "if s[i].id ~= i + 15 then return i end end return 'in order' end)()"),
            "in order");
  // The first, second and last records; Lua counts from 1, so C++ index 2047 is read as entry
  // 2048.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2047}}) {
    const auto& star = catalog[i];
    // %d also accepts a float with a whole value, so math.type is printed too, to prove that x is
    // an integer.
    EXPECT_EQ(eval("m", fmt::format("(function() local s = game.stars()[{}] return "
                                    "string.format('%d %d %d %d %.9g %.9g %s', s.id, s.x, s.y, "
                                    "s.z, s.magnitude, s.warmth, math.type(s.x)) end)()",
                                    i + 1)),
              fmt::format("{} {} {} {} {:.9g} {:.9g} integer", star.id, star.position.x,
                          star.position.y, star.position.z, static_cast<double>(star.magnitude),
                          static_cast<double>(star.warmth)))
        << i;
  }
  // A second list is a fresh table holding the same values, from the same catalogue.
  EXPECT_EQ(eval("m",
                 "(function() local a, b = game.stars(), game.stars() "
                 "return tostring(a ~= b and same(a, b)) end)()"),
            "true");
  // The same address after more calls means that the catalogue was reused, though each call made a
  // new Lua table.
  EXPECT_EQ(cached(), built);
  // Another VM with the same seed lists the same stars.
  auto other = LuaVm::create(4u << 20, 1'000'000);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->load_mod("m", "", write_mod("m2", {})));
  (*other)->set_world_seed(kSeed);
  // Runs the call by hand on the other VM's stack. The checks inside are EXPECT and not ASSERT,
  // because a fatal assertion can only be used in a function that returns void.
  const auto* theirs = [&]() -> const std::vector<sky::StarRecord>* {
    lua_State* L = (*other)->state();
    EXPECT_TRUE((*other)->push_environment("m"));
    EXPECT_TRUE(lua::compile(L, "return #game.stars()", "=other", -1));
    // The environment lies under the compiled chunk; removing it leaves the chunk on top, ready
    // for enter() with no arguments and one result.
    lua_remove(L, -2);
    EXPECT_EQ((*other)->enter("m", "eval", 0, 1).status, LuaVm::Entry::Ran);
    // Drops the one result that enter() was asked for, which leaves the stack as it was before the
    // call.
    lua_pop(L, 1);
    const std::vector<sky::StarRecord>* held = nullptr;
    (*other)->star_slot()->with([&](const auto& slot) {
      if (slot) held = slot->second.get();
      return 0;
    });
    return held;
  }();
  ASSERT_NE(theirs, nullptr);
  // Different addresses with equal contents show that each VM holds a catalogue of its own.
  EXPECT_NE(theirs, built);
  // Both pointers are read before the seed changes below, since neither keeps its catalogue alive.
  EXPECT_EQ(*theirs, *built);
  // A new seed builds its own catalogue.
  vm_->set_world_seed(kSeed + 1);
  EXPECT_EQ(eval("m", "game.stars()[1].x"),
            std::to_string(sky::star_catalog(kSeed + 1)[0].position.x));
  // A poisoned cache answers nil; the world position does not need it.
  poison(vm_->star_slot());
  EXPECT_EQ(eval("m", "tostring(game.stars())"), "nil");
  EXPECT_EQ(eval("m", "type(game.world_position())"), "table");
}

TEST_F(StarFunctionsTest, TheWorldPositionIsTheOneTheServerSends) {
  // Zero and the all-ones value are included because a seed of 0 must count as a seed and not as
  // an absent one.
  for (std::uint64_t seed : {kSeed, std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
    vm_->set_world_seed(seed);
    const auto p = sky::default_position(seed);
    // Rules out the origin, so a position left at its zero default could not pass the comparison
    // below.
    EXPECT_NE(p, sky::UniversalPos{});
    const std::string text = fmt::format("{} {} {}", p.x, p.y, p.z);
    const std::string read =
        "(function() local p = game.world_position() "
        "return string.format('%d %d %d', p.x, p.y, p.z) end)()";
    EXPECT_EQ(eval("m", read), text) << seed;
    // Asked a second time on purpose: a repeated read must give the same place.
    EXPECT_EQ(eval("m", read), text) << seed;
  }
}

// The sighting is core's for the same seed, place, gaze and time; a placed domain sees
// from its own place.
TEST_F(StarFunctionsTest, TheStarInViewIsCoresForTheSamePlaceGazeAndTime) {
  vm_->set_world_seed(kSeed);
  // No services at all: no gaze, no answer.
  EXPECT_EQ(eval("m", "sighted()"), "nil");
  attach();
  // Only the moon is given a place; `m:unplaced` stays out of the map so that one case exercises
  // the fallback to the world's position.
  domains->placed["m:moon"] = {123'456'789'000'000, -9, 42};
  const sky::UniversalPos world = sky::default_position(kSeed);
  // `viewer` is the place the sighting is expected from, written out per case so that the choice
  // between domain and world is itself under test.
  const struct {
    const char* domain;
    std::array<float, 3> direction;
    float time;
    sky::UniversalPos viewer;
  } cases[] = {
      {"overworld", {0, 0, 1}, 0.0f, world},
      {"overworld", {0.6f, 0.8f, 0}, 0.7f, world},
      {"m:unplaced", {-0.36f, 0.48f, 0.8f}, 0.3f, world},
      {"m:moon", {0, 0, 1}, 0.0f, {123'456'789'000'000, -9, 42}},
      {"m:moon", {0.6f, 0.8f, 0}, 0.9f, {123'456'789'000'000, -9, 42}},
  };
  // The moon's place and the world's see different stars along these gazes, so the cases
  // tell the two places apart.
  gazes->looks = {"m:moon", {0.6f, 0.8f, 0}};
  // Needs the gaze set just above, since expected_sighting takes its direction from there. Were
  // the two answers equal, a sighting from the wrong place would go unnoticed.
  ASSERT_NE(expected_sighting(world, 0.9f), expected_sighting(cases[4].viewer, 0.9f));
  gazes->looks = {"m:moon", {0, 0, 1}};
  ASSERT_NE(expected_sighting(world, 0.0f), expected_sighting(cases[3].viewer, 0.0f));
  for (const auto& c : cases) {
    gazes->looks = {c.domain, c.direction};
    clock->time = c.time;
    EXPECT_EQ(eval("m", "sighted()"), expected_sighting(c.viewer, c.time)) << c.domain;
  }
  // Looking straight at a star at the time the sky stands unturned finds it dead centre.
  const auto catalog = sky::star_catalog(kSeed);
  const auto& target = catalog[777];
  // Subtracts as integers and converts afterwards, so that large coordinates are not rounded
  // before the difference is taken.
  const std::array<double, 3> to{static_cast<double>(target.position.x - world.x),
                                 static_cast<double>(target.position.y - world.y),
                                 static_cast<double>(target.position.z - world.z)};
  // Dividing by this length turns the offset into a unit direction, like the gazes used in the
  // cases above.
  const double length = std::sqrt(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
  gazes->looks = {"overworld",
                  {static_cast<float>(to[0] / length), static_cast<float>(to[1] / length),
                   static_cast<float>(to[2] / length)}};
  clock->time = 0.25f;
  const std::string seen = eval("m", "sighted()");
  // The space after the id makes the whole number match, so a longer id with the same leading
  // digits would fail.
  EXPECT_TRUE(seen.starts_with(std::to_string(target.id) + " ")) << seen;
  // The text after the space is the alignment. It should be close to 1, and the small margin
  // allows for rounding the direction to floats.
  EXPECT_GT(std::stod(seen.substr(seen.find(' ') + 1)), 0.99999);
  // Without a clock the sky stands at time 0; without domains every place is the world's.
  gazes->looks = {"m:moon", {0.6f, 0.8f, 0}};
  // The clock object still says 0.25 and the moon is still in the map, so an answer for time 0
  // from the world's place shows that neither was consulted.
  poison(vm_->slots().sound);
  poison(vm_->slots().domain);
  EXPECT_EQ(eval("m", "sighted()"), expected_sighting(world, 0.0f));
  // A gaze of no length names no star.
  gazes->looks = {"overworld", {0, 0, 0}};
  EXPECT_EQ(eval("m", "sighted()"), "nil");
}

TEST_F(StarFunctionsTest, StarInViewRefusesAsItsReadersDo) {
  vm_->set_world_seed(kSeed);
  attach();
  EXPECT_EQ(run("m", "game.star_in_view('abc')"),
            "star_in_view takes a player UUID in hex, as a hook event reports one");
  // A well-formed UUID that has no gaze is answered with nil, while the malformed one above raises
  // an error.
  EXPECT_EQ(run("m", "game.star_in_view('" + std::string(64, 'b') + "')"), "ok: nil");
  // Unlike the sound and domain slots, which fall back to defaults, a failed sight slot raises an
  // error.
  poison(vm_->slots().sight);
  EXPECT_EQ(run("m", "game.star_in_view(ADA)"),
            "the world lease is poisoned; the simulation thread panicked");
}

TEST_F(StarFunctionsTest, HeadingIsTheTableHeadingOfItsTwoNumbers) {
  // The angle is measured from the second argument's positive axis towards the first's, so (0, 1)
  // gives 0 and (1, 0) a quarter turn. Numeric strings are converted as Lua does. 3e38 still fits
  // a float, unlike 1e300, so it keeps its heading.
  const std::pair<const char*, float> cases[] = {
      {"game.heading(0, 1)", 0.0f},
      {"game.heading(1, 0)", detgen::trig::kHalfPi},
      {"game.heading(0, -1)", detgen::trig::kPi},
      {"game.heading(-1, 0)", -detgen::trig::kHalfPi},
      {"game.heading(1, 1)", 0.78539819f},
      {"game.heading(0, 0)", 0.0f},
      {"game.heading(0/0, 1)", 0.0f},
      {"game.heading('3', '-4')", detgen::trig::heading(3, -4)},
      {"game.heading(1e300, 1)", 0.0f},  // beyond f32: infinite, so no heading
      {"game.heading(3e38, 1e-40)", detgen::trig::kHalfPi},
  };
  // %a writes a float's exact bits in hex, so the match allows no rounding and tells 0.0 from
  // -0.0. Both sides are formatted by Lua, which keeps the spelling the same.
  for (const auto& [call, want] : cases)
    EXPECT_EQ(eval("m", std::string("string.format('%a', ") + call + ")"),
              eval("m", fmt::format("string.format('%a', {:a})", static_cast<double>(want))))
        << call;
  // The two refusals fail on different arguments, to check that the message counts the position
  // correctly.
  EXPECT_EQ(run("m", "game.heading(1)"),
            "bad argument #2 to 'heading' (expected a number, got nil)");
  EXPECT_EQ(run("m", "game.heading({}, 1)"),
            "bad argument #1 to 'heading' (expected a number, got table)");
}

}  // namespace
}  // namespace orrvik_core::script::star_functions_test
