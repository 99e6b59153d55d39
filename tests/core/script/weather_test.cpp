// Sky modifiers, flashes, precipitation, clouds, rainbows and bolts from a mod: the records
// that reach the atmosphere service after the numbers are brought into range, every
// refusal text, and the neutral answers without a service.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/world/atmosphere_access.h"
#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using identity::PlayerUuid;
namespace atm = atmosphere;

struct RecordingAtmosphere : atm::Access {
  std::vector<std::optional<atm::SkyModifier>> modifiers;
  std::vector<atm::FlashRequest> flashes;
  std::vector<atm::LightningRequest> bolts;
  std::vector<std::optional<atm::Precipitation>> precipitations;
  std::vector<std::optional<atm::Rainbow>> rainbows;
  std::vector<std::optional<atm::Clouds>> clouds;
  std::vector<std::optional<atm::CloudMap>> maps;
  std::vector<std::string> calls;  // operation names in call order
  // Answer of the setters for a player, apart from set_cloud_map(), which says true whatever this
  // holds.
  bool online = true;
  // Makes set_sky_modifier() throw; the other methods do not look at it.
  bool fault = false;

  bool set_sky_modifier(const PlayerUuid&, std::optional<atm::SkyModifier> m) override {
    // The throw comes before the push, so a faulting call leaves no record.
    if (fault) throw std::runtime_error("service fault");
    modifiers.push_back(m);
    return online;
  }
  std::uint32_t flash(const atm::FlashRequest& request) override {
    flashes.push_back(request);
    // 7 here and 9 for lightning differ from each other and from the 0 given without a service, so
    // the number shows which method answered.
    return 7;
  }
  std::uint32_t lightning(const atm::LightningRequest& request) override {
    bolts.push_back(request);
    return 9;
  }
  bool set_precipitation(const PlayerUuid&, std::optional<atm::Precipitation> p) override {
    precipitations.push_back(std::move(p));
    return online;
  }
  bool set_rainbow(const PlayerUuid&, std::optional<atm::Rainbow> r) override {
    rainbows.push_back(r);
    return online;
  }
  bool set_clouds(const PlayerUuid&, std::optional<atm::Clouds> c) override {
    calls.emplace_back("set_clouds");
    clouds.push_back(c);
    return online;
  }
  bool set_cloud_map(const PlayerUuid&, std::optional<atm::CloudMap> map) override {
    calls.emplace_back("set_cloud_map");
    maps.push_back(std::move(map));
    // The fixed true separates the two cloud calls: when a script gets false from set_clouds, it
    // must have come from the state and not from the map.
    return true;
  }
};

// SplitMix64's published output function, written out here to check the engine's seeds.
std::uint64_t splitmix(std::uint64_t x) {
  // The sums and products wrap modulo 2^64, which is well defined for unsigned types; the mix
  // depends on it.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Works out the seed a bolt should get when the mod gives none. The mixed counter is the start,
// and the bits of each coordinate are folded in, one after another, so their order matters: `from`
// x, y, z and then `to` x, y, z. Because the bits are used and not the value, 0.0 and -0.0 give
// different seeds.
std::uint64_t expected_seed(std::uint64_t counter, std::initializer_list<double> coordinates) {
  std::uint64_t s = splitmix(counter);
  for (const double c : coordinates) s = splitmix(s ^ std::bit_cast<std::uint64_t>(c));
  return s;
}

// Globals for the snippets: `P` is a well-formed player id of 64 hex digits, `grid(n, v)` makes a
// list of n equal values, and `O` is a point at zero.
const char* const kMod =
    "P = string.rep('a', 64)\n"
    "function grid(n, v) local t = {} for i = 1, n do t[i] = v end return t end\n"
    "O = {x = 0, y = 0, z = 0}\n";

// Fixture with the mod `m` loaded and no service connected. A test that expects records must call
// attach() first; until then the calls have nowhere to send their requests.
class WeatherTest : public testing::RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", kMod));
  }
  // Connects the recorder to the VM. The fixture keeps its own shared pointer, so tests can read
  // the records and change the flags afterwards.
  void attach() { vm_->set_atmosphere_access(atmosphere_); }

  std::shared_ptr<RecordingAtmosphere> atmosphere_ = std::make_shared<RecordingAtmosphere>();
};

// A map spec of size `size` with `cover` and `darkness` of `n` values each, plus `extra`.
std::string map_spec(int size, int n, const std::string& extra = "") {
  // The count is separate from the size, so a test can ask for a grid that is correct in itself
  // but too large, as with 17 and 17 x 17 = 289 values.
  return "{origin = {x = 0, z = 0}, cell = 8, size = " + std::to_string(size) + ", cover = grid(" +
         std::to_string(n) + ", 0), darkness = grid(" + std::to_string(n) + ", 0)" + extra + "}";
}

TEST_F(WeatherTest, RefusalsGiveTheirTexts) {
  struct Row {
    std::string call;
    std::string error;
  };
  // Common end of the refusals for a bad player id; each row puts the name of its own function in
  // front.
  const std::string kUuid = "takes a player UUID in hex, as a hook event reports one";
  const std::string kStars =
      "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars";
  const std::string kFloor =
      "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at";
  const std::string kTopFields =
      "The fields are [\"cover\", \"darkness\", \"base\", \"ease_ticks\", \"map\", "
      "\"stratocumulus\", \"altocumulus\", \"cumulonimbus\"].";
  const std::string kMapFields =
      "The fields are [\"origin\", \"cell\", \"size\", \"cover\", \"darkness\", "
      "\"stratocumulus\", \"altocumulus\", \"cumulonimbus\"].";
  const std::string kRainbowShape =
      "set_rainbow takes { intensity, ease_ticks? }, or nil for none, not ";
  const std::string kRainbowPlayer =
      "set_rainbow takes a player UUID in hex, as a hook event reports one, not ";
  const std::string kBolt = "from = O, to = O";
  // Each row is a call and its whole error text. Near neighbours tell the checks apart: a map size
  // of 300 or -1 fails as a number outside 0..255, while 0 and 17 pass that step and fail the rule
  // of 1 to 16. In the same way `P` is valid in the rows that test a later argument.
  const Row rows[] = {
      {"game.set_sky_modifier('bob')", "set_sky_modifier " + kUuid},
      {"game.set_precipitation('bob', {})", "set_precipitation " + kUuid},
      {"game.set_clouds('bob', {coverage = 1})", "set_clouds " + kUuid},
      {"game.set_sky_modifier(P, {stars = 'bright'})", kStars},
      {"game.set_sky_modifier(P, {light_floor = 1.01})", kFloor},
      {"game.set_sky_modifier(P, {light_floor = -0.1})", kFloor},
      {"game.set_sky_modifier(P, {light_floor = 0/0})", kFloor},
      {"game.set_sky_modifier(P, {light_floor = 'dim'})", kFloor},
      // An error of the read itself is not the field's rule.
      {"game.set_sky_modifier(P, setmetatable({}, {__index = function(_, k) if k == 'stars' "
       "then error('no stars here', 0) end end}))",
       "no stars here"},
      {"game.set_sky_modifier(P, {sky = 1})", "`sky`: expected a table, got integer"},
      {"game.set_sky_modifier(P, {grade = 1})", "`grade`: expected a table, got integer"},
      {"game.set_sky_modifier(P, {sky = {r = 1, 'x'}})",
       "`sky[1]`: expected a number, got string \"x\""},
      {"game.set_sky_modifier(P, 5)",
       "bad argument #2 to 'set_sky_modifier' (expected a table, got integer)"},
      {"game.flash{}", "flash needs a `pos` table"},
      {"game.flash{pos = O, player = 'xyz'}",
       "flash: `player` is a player's UUID in hex, not `xyz`"},
      {"game.flash{pos = {x = 0, y = 0}}", "`pos.z`: expected a number, got nil"},
      {"game.flash{pos = 3}", "`pos`: expected a table, got integer"},
      {"game.flash{pos = O, attack_ticks = -1}",
       "`attack_ticks`: -1 does not fit in 0..4294967295"},
      {"game.set_precipitation(P, {colour = 1})",
       "set_precipitation: `colour` is a table { r, g, b, a }"},
      {"game.set_precipitation(P, {velocity = 1})",
       "set_precipitation: `velocity` is a table { x, y, z }"},
      {"game.set_precipitation(P, {area = 'wide'})",
       "set_precipitation: `area` is a table { x, y, z }"},
      {"game.set_clouds(P, {coverage = 1})", "set_clouds: unknown field `coverage`. " + kTopFields},
      {"game.set_clouds(P, {map = {sizes = 4}})",
       "set_clouds: unknown field `sizes` in `map`. " + kMapFields},
      // The map is read before the top level's names.
      {"game.set_clouds(P, {coverage = 1, map = " + map_spec(0, 0) + "})",
       "set_clouds: `map.size` is 1..=16, got 0"},
      {"game.set_clouds(P, {map = " + map_spec(17, 289) + "})",
       "set_clouds: `map.size` is 1..=16, got 17"},
      {"game.set_clouds(P, {map = {origin = O, size = 300}})",
       "`map.size`: 300 does not fit in 0..255"},
      {"game.set_clouds(P, {map = {origin = O, size = -1}})",
       "`map.size`: -1 does not fit in 0..255"},
      {"game.set_clouds(P, {map = {size = 4}})", "`map.origin`: expected a table, got nil"},
      {"game.set_clouds(P, {map = {origin = O, size = 4, cell = 0}})",
       "set_clouds: `map.cell` is how many blocks a cell covers, got 0"},
      {"game.set_clouds(P, {map = {origin = O, size = 4, cell = -5}})",
       "set_clouds: `map.cell` is how many blocks a cell covers, got -5"},
      {"game.set_clouds(P, {map = {origin = O, size = 4, cell = 0/0}})",
       "set_clouds: `map.cell` is how many blocks a cell covers, got NaN"},
      {"game.set_clouds(P, {map = {origin = O, size = 4, cell = 1/0}})",
       "set_clouds: `map.cell` is how many blocks a cell covers, got inf"},
      {"game.set_clouds(P, {map = {origin = {x = 0}, size = 4, cell = 8}})",
       "`map.origin.z`: expected a number, got nil"},
      {"game.set_clouds(P, {map = {origin = O, size = 4, cell = 8, cover = grid(15, 0), "
       "darkness = grid(16, 0)}})",
       "set_clouds: `map.cover` holds 15 values for a 4 x 4 grid, which wants 16"},
      {"game.set_clouds(P, {map = " + map_spec(2, 4, ", stratocumulus = grid(3, 0)") + "})",
       "set_clouds: `map.stratocumulus` holds 3 values for a 2 x 2 grid, which wants 4"},
      {"game.set_clouds(P, {map = " + map_spec(1, 1, ", darkness = {'dark'}") + "})",
       "`map.darkness[1]`: expected a number, got string \"dark\""},
      {"game.set_clouds(P, {map = 1})", "`map`: expected a table, got integer"},
      {"game.set_rainbow(5)", kRainbowPlayer + "integer"},
      {"game.set_rainbow(1.5)", kRainbowPlayer + "number"},
      {"game.set_rainbow()", kRainbowPlayer + "nil"},
      {"game.set_rainbow({})", kRainbowPlayer + "table"},
      {"game.set_rainbow('bob')", "set_rainbow " + kUuid},
      {"game.set_rainbow(P, 5)", kRainbowShape + "integer"},
      {"game.set_rainbow(P, 'bright')", kRainbowShape + "string"},
      {"game.set_rainbow(P, true)", kRainbowShape + "boolean"},
      {"game.set_rainbow(P, {0.8})",
       "set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list"},
      {"game.set_rainbow(P, {strength = 1})",
       "set_rainbow: unknown field `strength`. The fields are [\"intensity\", \"ease_ticks\"]."},
      {"game.set_rainbow(P, {intensity = '0.5'})",
       "set_rainbow: `intensity` must be a number, not string"},
      {"game.set_rainbow(P, {intensity = 1, ease_ticks = true})",
       "set_rainbow: `ease_ticks` must be a number, not boolean"},
      {"game.set_rainbow(P, {})",
       "set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)"},
      {"game.set_rainbow(P, {ease_ticks = 5})",
       "set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)"},
      {"game.lightning{to = O}", "lightning needs a `from` table"},
      {"game.lightning{from = O}", "lightning needs a `to` table"},
      {"game.lightning{from = 1, to = O}", "`from`: expected a table, got integer"},
      {"game.lightning{from = O, to = {x = 0, y = 0, z = 0, domain = 'nether'}}",
       "lightning: `from` is in `overworld` and `to` in `nether`; a bolt is in one domain"},
      {"game.lightning{from = {x = 0, y = 0, z = 0, domain = 'sky'}, to = {x = 0, y = 0, z = 0, "
       "domain = 'overworld'}}",
       "lightning: `from` is in `sky` and `to` in `overworld`; a bolt is in one domain"},
      {"game.lightning{" + kBolt + ", seed = 2.5}", "a seed must be a whole number, not 2.5"},
      {"game.lightning{" + kBolt + ", seed = '7'}", "a seed must be an integer, not string"},
      {"game.lightning{" + kBolt + ", player = 'xyz'}",
       "lightning: `player` is a player's UUID in hex, not `xyz`"},
      {"game.lightning{from = O, to = {x = 0, y = 0}}", "`to.z`: expected a number, got nil"},
  };
  // The rows run first without a service and then with one, and must give the same texts: bad
  // arguments are refused even when there is nowhere to send the request. The order matters,
  // because the loop only attaches and does not detach.
  for (bool attached : {false, true}) {
    if (attached) attach();
    // EXPECT keeps the loop going, so one run shows all the rows that differ.
    for (const Row& row : rows) EXPECT_EQ(run("m", row.call), row.error) << row.call;
  }
  EXPECT_TRUE(atmosphere_->modifiers.empty());
  EXPECT_TRUE(atmosphere_->flashes.empty());
  EXPECT_TRUE(atmosphere_->precipitations.empty());
  // A refusal must come before anything is sent. For clouds this means that neither the map nor
  // the state may go out when one of them is bad.
  EXPECT_TRUE(atmosphere_->calls.empty());
  EXPECT_TRUE(atmosphere_->rainbows.empty());
  EXPECT_TRUE(atmosphere_->bolts.empty());
}

TEST_F(WeatherTest, SkyModifiersAreClampedIntoRange) {
  attach();
  struct Row {
    std::string fields;
    atm::SkyModifier expected;
  };
  using M = atm::SkyModifier;
  const auto none = std::nullopt;
  // The values stand in the order intensity, sky, sky mix, fog distance, saturation, stars, light
  // floor, ease ticks. The mix is 1 when a sky is given and 0 otherwise, unless `sky_mix` sets it.
  // In the sky {1e300, -1, 0/0} the channels become 2, 0 and 0. Stars at 3 are clamped to 1 and
  // NaN counts as not given, whereas a light floor outside 0 to 1 is refused with an error.
  const Row rows[] = {
      // The empty modifier is the visible no-op.
      {"{}", M{1, {0, 0, 0}, 0, 1, 1, none, none, 0}},
      {"{sky = {0.5, 0.25, 0.125}}", M{1, {0.5f, 0.25f, 0.125f}, 1, 1, 1, none, none, 0}},
      {"{sky = {r = 0.25}}", M{1, {0.25f, 0, 0}, 1, 1, 1, none, none, 0}},
      {"{sky = {1e300, -1, 0/0}, sky_mix = 0.5}", M{1, {2, 0, 0}, 0.5f, 1, 1, none, none, 0}},
      // A `grade` table hides the top-level saturation.
      {"{grade = {}, saturation = 0.25}", M{1, {}, 0, 1, 1, none, none, 0}},
      {"{saturation = 0.25}", M{1, {}, 0, 1, 0.25f, none, none, 0}},
      {"{grade = {saturation = 9}}", M{1, {}, 0, 1, 4, none, none, 0}},
      {"{intensity = 5}", M{2, {}, 0, 1, 1, none, none, 0}},
      {"{intensity = 0/0}", M{1, {}, 0, 1, 1, none, none, 0}},
      {"{fog_distance = 0}", M{1, {}, 0, 0.05f, 1, none, none, 0}},
      {"{ease_ticks = 100000}", M{1, {}, 0, 1, 1, none, none, 2400}},
      {"{stars = 3}", M{1, {}, 0, 1, 1, 1.0f, none, 0}},
      {"{stars = 0/0}", M{1, {}, 0, 1, 1, none, none, 0}},
      {"{light_floor = 1}", M{1, {}, 0, 1, 1, none, 1.0f, 0}},
      {"{light_floor = 0}", M{1, {}, 0, 1, 1, none, 0.0f, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("m", "game.set_sky_modifier(P, " + row.fields + ")"), "ok: true") << row.fields;
    ASSERT_FALSE(atmosphere_->modifiers.empty());
    EXPECT_EQ(atmosphere_->modifiers.back(), row.expected) << row.fields;
  }
  // The player alone, or nil, clears it; a player who is not online answers false.
  EXPECT_EQ(run("m", "game.set_sky_modifier(P)"), "ok: true");
  EXPECT_EQ(run("m", "game.set_sky_modifier(P, nil)"), "ok: true");
  // The script layer still sends the modifier when the player is offline; the false is the
  // service's answer handed on.
  atmosphere_->online = false;
  EXPECT_EQ(run("m", "game.set_sky_modifier(P, {})"), "ok: false");
  // The last record is the offline call, so the two clearing calls before it are at n - 3 and n -
  // 2.
  const auto n = atmosphere_->modifiers.size();
  EXPECT_EQ(atmosphere_->modifiers[n - 3], std::nullopt);
  EXPECT_EQ(atmosphere_->modifiers[n - 2], std::nullopt);
}

TEST_F(WeatherTest, FlashesAreClampedAndReachTheirDomain) {
  attach();
  // The same id as `P` in the Lua prelude, 64 times the letter a.
  const auto p = *PlayerUuid::from_hex(std::string(64, 'a'));
  struct Row {
    std::string spec;
    atm::FlashRequest expected;
  };
  // The inner braces hold intensity, colour, attack ticks and decay ticks. In the second row
  // intensity 9 is cut to 4, attack 500 to 100 and decay 9000 to 400, and an empty domain means
  // the overworld. A radius of 5000 is clamped to 1024, but an infinite one takes the default of
  // 256. A colour channel that is NaN becomes 1, its default, while a NaN position becomes 0.
  const Row rows[] = {
      {"{pos = {x = 1, y = 2, z = 3}}",
       {"overworld", {1, {1, 1, 1}, 1, 6}, {1, 2, 3}, 256, std::nullopt}},
      {"{pos = {x = 0/0, y = 1, z = 0, domain = ''}, radius = 1/0, attack_ticks = 500, "
       "decay_ticks = 9000, intensity = 9, colour = {r = 0/0, g = 5, b = -1}}",
       {"overworld", {4, {1, 2, 0}, 100, 400}, {0, 1, 0}, 256, std::nullopt}},
      {"{pos = {x = 0, y = 0, z = 0, domain = 'nether'}, radius = 5000, intensity = 0/0, "
       "colour = {0.5, 0.25, 0.125}, player = P}",
       {"nether", {1, {0.5f, 0.25f, 0.125f}, 1, 6}, {0, 0, 0}, 1024, p}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("m", "game.flash" + row.spec), "ok: 7") << row.spec;
    ASSERT_FALSE(atmosphere_->flashes.empty());
    const auto& got = atmosphere_->flashes.back();
    EXPECT_EQ(got.domain, row.expected.domain) << row.spec;
    EXPECT_EQ(got.flash, row.expected.flash) << row.spec;
    EXPECT_EQ(got.centre, row.expected.centre) << row.spec;
    EXPECT_EQ(got.reach, row.expected.reach) << row.spec;
    EXPECT_EQ(got.target, row.expected.target) << row.spec;
  }
}

TEST_F(WeatherTest, PrecipitationTakesTheRainsDefaultsOnlyForFieldsLeftOut) {
  attach();
  // What a script gets when it leaves out all the fields. The rows below state only how they
  // differ from this.
  atm::Precipitation rain;
  rain.burst.colour = {255, 255, 255, 255};
  rain.burst.size = 0.1f;
  rain.burst.lifetime = 1;
  rain.burst.velocity = {0, -16, 0};
  rain.burst.area = {16, 3, 16};
  rain.burst.collide = true;
  rain.rate = 0;
  rain.above = 16;
  struct Row {
    std::string fields;
    atm::Precipitation expected;
  };
  // Copies the default rain, applies one change to the copy and returns it, so the rows cannot
  // affect each other.
  auto with = [&](auto change) {
    atm::Precipitation p = rain;
    change(p);
    return p;
  };
  // Defaults apply to whole fields, not to single axes: velocity {x = 3} gives {3, 0, 0} and does
  // not keep the -16 of the falling rain. Numbers too large are cut, such as a rate of 9000 to
  // 4000 and a height of 100 to 64, while a NaN height falls back to 16.
  const Row rows[] = {
      {"{}", rain},
      {"{velocity = {x = 3}}", with([](auto& p) {
         p.burst.velocity = {3, 0, 0};
       })},
      {"{area = {y = 1}}", with([](auto& p) {
         p.burst.area = {0, 1, 0};
       })},
      {"{rate = 9000, above = 0/0}", with([](auto& p) { p.rate = 4000; })},
      {"{above = 100, ease_ticks = 5000, velocity = {y = -100}}", with([](auto& p) {
         p.above = 64;
         p.ease_ticks = 2400;
         p.burst.velocity = {0, -64, 0};
       })},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("m", "game.set_precipitation(P, " + row.fields + ")"), "ok: true") << row.fields;
    ASSERT_FALSE(atmosphere_->precipitations.empty());
    EXPECT_EQ(atmosphere_->precipitations.back(), row.expected) << row.fields;
  }
  EXPECT_EQ(run("m", "game.set_precipitation(P)"), "ok: true");
  EXPECT_EQ(atmosphere_->precipitations.back(), std::nullopt);
}

TEST_F(WeatherTest, CloudsSendTheMapFirstAndClampBoth) {
  attach();
  // An empty spec clears the map and sends a state of all zeros.
  EXPECT_EQ(run("m", "game.set_clouds(P, {})"), "ok: true");
  // The map goes out before the state, and it is sent even when the spec has none, so that an
  // earlier map is cleared.
  EXPECT_EQ(atmosphere_->calls, (std::vector<std::string>{"set_cloud_map", "set_clouds"}));
  EXPECT_EQ(atmosphere_->maps.back(), std::nullopt);
  EXPECT_EQ(atmosphere_->clouds.back(), atm::Clouds{});
  // nil clears both.
  EXPECT_EQ(run("m", "game.set_clouds(P)"), "ok: true");
  EXPECT_EQ(atmosphere_->maps.back(), std::nullopt);
  EXPECT_EQ(atmosphere_->clouds.back(), std::nullopt);

  EXPECT_EQ(run("m",
                "game.set_clouds(P, {cover = 1.5, darkness = 0/0, base = 1e9, "
                "ease_ticks = 5000, altocumulus = -1, cumulonimbus = 0.5, [1] = 'ignored'})"),
            "ok: true");
  // Cover 1.5 is cut to 1, a NaN darkness and a negative altocumulus become 0, and the ease is cut
  // to 2400 ticks. The base is not clamped: 1e9 arrives as it is.
  EXPECT_EQ(atmosphere_->clouds.back(), (atm::Clouds{1, 0, 1e9f, 2400, 0, 0, 0.5f}));
  EXPECT_EQ(run("m", "game.set_clouds(P, {base = 0/0})"), "ok: true");
  // A NaN base counts as no base at all, not as a height of 0.
  EXPECT_EQ(atmosphere_->clouds.back()->base, std::nullopt);

  // Values to bytes: 0.5 is 127.5, which goes up; -1, NaN and infinity are 0; 2 is 255.
  EXPECT_EQ(run("m",
                "game.set_clouds(P, {cover = 0.25, map = {origin = {x = -64, z = 32}, cell = 16, "
                "size = 2, cover = {0.5, -1, 0/0, 2}, darkness = {0, 1, 1/0, 0.2}, "
                "cumulonimbus = {1, 1, 1, 1}}})"),
            "ok: true");
  // 0.2 x 255 is 51, the last darkness. Layers the script left out stay empty lists and are not
  // filled with zeros.
  atm::CloudMap expected{
      -64, 32, 16, 2, {128, 0, 0, 255}, {0, 255, 0, 51}, {}, {}, {255, 255, 255, 255}};
  EXPECT_EQ(atmosphere_->maps.back(), expected);
  // The cover at the top level and the cover grid of the map are separate values; giving one does
  // not replace the other.
  EXPECT_EQ(atmosphere_->clouds.back()->cover, 0.25f);

  // An origin that is not finite drops the map without a word; the call still answers.
  atmosphere_->online = false;
  EXPECT_EQ(run("m",
                "game.set_clouds(P, {map = {origin = {x = 1/0, z = 0}, cell = 8, size = 1, "
                "cover = {1}, darkness = {1}}})"),
            "ok: false");
  // The recorder answers true for the map, so the false above is the answer to the state, which
  // was sent although the map was dropped.
  EXPECT_EQ(atmosphere_->maps.back(), std::nullopt);
}

TEST_F(WeatherTest, RainbowsAreClampedAndCut) {
  attach();
  struct Row {
    std::string fields;
    atm::Rainbow expected;
  };
  // NaN and 1e300, which is not finite as a float, give no rainbow, while a plain 2 is clamped to
  // 1. Ease ticks lose their fraction, so 100.7 becomes 100, and stay within 0 to 2400.
  const Row rows[] = {
      {"{intensity = 0.5}", {0.5f, 0}},
      {"{intensity = 2}", {1, 0}},
      {"{intensity = -1}", {0, 0}},
      {"{intensity = 0/0}", {0, 0}},
      {"{intensity = 1e300}", {0, 0}},
      {"{intensity = 1, ease_ticks = 100.7}", {1, 100}},
      {"{intensity = 1, ease_ticks = 99999}", {1, 2400}},
      {"{intensity = 1, ease_ticks = -5}", {1, 0}},
      {"{intensity = 1, ease_ticks = 0/0}", {1, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(run("m", "game.set_rainbow(P, " + row.fields + ")"), "ok: true") << row.fields;
    ASSERT_FALSE(atmosphere_->rainbows.empty());
    EXPECT_EQ(atmosphere_->rainbows.back(), row.expected) << row.fields;
  }
  EXPECT_EQ(run("m", "game.set_rainbow(P, nil)"), "ok: true");
  EXPECT_EQ(atmosphere_->rainbows.back(), std::nullopt);
}

TEST_F(WeatherTest, BoltsAreClampedAndSeeded) {
  attach();
  // Defaults, and a foot 10,000 blocks below the top arriving 4,096 below it.
  EXPECT_EQ(run("m",
                "game.lightning{from = {x = 1, y = 10000, z = 2}, to = {x = 1, y = 0, "
                "z = 2, domain = ''}, seed = 5}"),
            "ok: 9");
  ASSERT_EQ(atmosphere_->bolts.size(), 1u);
  const auto& first = atmosphere_->bolts[0];
  EXPECT_EQ(first.domain, "overworld");
  EXPECT_EQ(first.bolt.from, (std::array<double, 3>{1, 10000, 2}));
  EXPECT_EQ(first.bolt.to[0], 1);
  // The bolt points straight down and is 10,000 long. It is shortened to 4,096 along its own
  // direction, so its foot is at 10,000 - 4,096 = 5,904; x and z do not move. The tolerance allows
  // for rounding in the scaling.
  EXPECT_NEAR(first.bolt.to[1], 10000 - 4096, 1e-9);
  EXPECT_EQ(first.bolt.to[2], 2);
  EXPECT_EQ(first.bolt.seed, 5u);
  EXPECT_EQ(first.bolt.colour, (std::array<float, 3>{0.85f, 0.8f, 1.0f}));
  EXPECT_EQ(first.bolt.width, 0.4f);
  EXPECT_EQ(first.bolt.branches, 3);
  EXPECT_EQ(first.bolt.ticks, 8);
  EXPECT_EQ(first.reach, 256);
  EXPECT_EQ(first.target, std::nullopt);

  // Clamps; a NaN `to.x` takes the clamped `from.x`; -1 crosses as all bits set.
  EXPECT_EQ(run("m",
                "game.lightning{from = {x = 1e9, y = 0, z = 0, domain = 'sky'}, "
                "to = {x = 0/0, y = 0, z = 0, domain = 'sky'}, seed = -1, branches = -3, "
                "ticks = 0, width = 0/0, radius = 1/0, colour = {r = 9, 0.5, 0/0, 0.25}, "
                "player = P}"),
            "ok: 9");
  const auto& second = atmosphere_->bolts.back();
  // Both ends must name the same domain, which is why `sky` is given twice in the call.
  EXPECT_EQ(second.domain, "sky");
  EXPECT_EQ(second.bolt.from[0], 64096);
  // Both ends are at 64096: `from.x` is cut from 1e9, and the NaN in `to.x` takes that cut value,
  // not the one the script wrote.
  EXPECT_EQ(second.bolt.to[0], 64096);
  EXPECT_EQ(second.bolt.seed, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(second.bolt.branches, 0);
  EXPECT_EQ(second.bolt.ticks, 1);
  EXPECT_EQ(second.bolt.width, 0.4f);
  // An infinite radius takes the default reach, while the finite 5000 in the next call is clamped
  // to 1024.
  EXPECT_EQ(second.reach, 256);
  // A named channel wins over the list: `r = 9` is used, not the 0.5 in first place, and is cut to
  // 2. The NaN in second place leaves green at its default of 0.8, and blue is read from third
  // place.
  EXPECT_EQ(second.bolt.colour, (std::array<float, 3>{2, 0.8f, 0.25f}));
  EXPECT_EQ(second.target, PlayerUuid::from_hex(std::string(64, 'a')));
  EXPECT_EQ(run("m",
                "game.lightning{from = O, to = O, branches = 20, ticks = 500, "
                "radius = 5000, seed = 2^63}"),
            "ok: 9");
  EXPECT_EQ(atmosphere_->bolts.back().bolt.branches, 8);
  EXPECT_EQ(atmosphere_->bolts.back().bolt.ticks, 200);
  EXPECT_EQ(atmosphere_->bolts.back().reach, 1024);
  // In Lua 2^63 is a float, one past the largest signed integer. It is accepted as a whole number
  // and keeps its value as an unsigned seed.
  EXPECT_EQ(atmosphere_->bolts.back().bolt.seed, std::uint64_t{1} << 63);
}

TEST_F(WeatherTest, UnseededBoltsCountFromZeroInEachFreshMod) {
  const std::string bolt =
      "game.lightning{from = {x = 1, y = 2, z = 3}, to = {x = 4, y = 5, z = 6}}";
  attach();
  // The two calls are identical, so only the counter can make their seeds differ.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run("m", bolt), "ok: 9");
  ASSERT_EQ(atmosphere_->bolts.size(), 2u);
  EXPECT_EQ(atmosphere_->bolts[0].bolt.seed, expected_seed(0, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(atmosphere_->bolts[1].bolt.seed, expected_seed(1, {1, 2, 3, 4, 5, 6}));
  EXPECT_NE(atmosphere_->bolts[0].bolt.seed, atmosphere_->bolts[1].bolt.seed);
  // Another mod's function has its own counter; the coordinates count as read, before
  // they are clamped.
  ASSERT_TRUE(load("fresh", kMod));
  EXPECT_EQ(run("fresh", bolt), "ok: 9");
  // The counter of `fresh` starts at 0 although `m` has already used 0 and 1, so the same bolt
  // gets the same seed as the first one from `m`.
  EXPECT_EQ(atmosphere_->bolts.back().bolt.seed, expected_seed(0, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(run("fresh", "game.lightning{from = {x = 1e9, y = 0, z = 0}, to = O}"), "ok: 9");
  // This is the second unseeded bolt from `fresh`, so the counter is 1. The seed uses 1e9 as the
  // script wrote it, although a bolt's `from.x` that large is sent as 64096.
  EXPECT_EQ(atmosphere_->bolts.back().bolt.seed, expected_seed(1, {1e9, 0, 0, 0, 0, 0}));
}

TEST_F(WeatherTest, WithoutAServiceOrWithAPoisonedSlotEveryAnswerIsNeutral) {
  // Valid calls with the answers a script gets when no service takes them: false from the setters
  // and 0 from flash and lightning. The list runs twice, before a service is attached and after
  // one has thrown.
  const std::pair<std::string, std::string> calls[] = {
      {"game.set_sky_modifier(P, {})", "ok: false"},
      {"game.flash{pos = O}", "ok: 0"},
      {"game.set_precipitation(P, {})", "ok: false"},
      {"game.set_clouds(P, {map = {origin = O, cell = 1, size = 1, cover = {1}, darkness = {1}}})",
       "ok: false"},
      {"game.lightning{from = O, to = O}", "ok: 0"},
      {"game.set_rainbow(P, {intensity = 1})", "ok: false"},
  };
  for (const auto& [call, answer] : calls) EXPECT_EQ(run("m", call), answer) << call;
  attach();
  atmosphere_->fault = true;
  // The exception thrown by the service reaches the script as an error text and does not leave the
  // VM as a C++ exception.
  EXPECT_NE(run("m", "game.set_sky_modifier(P, {})").find("internal error"), std::string::npos);
  // The recorder would work again from here on, yet the answers stay neutral: after one throw the
  // VM no longer uses the service it was given.
  atmosphere_->fault = false;
  for (const auto& [call, answer] : calls) EXPECT_EQ(run("m", call), answer) << call;
  // Empty records show that the second round did not reach the service. The answers alone would
  // not prove this for clouds or rainbows, where an offline player also gives false.
  EXPECT_TRUE(atmosphere_->flashes.empty());
  EXPECT_TRUE(atmosphere_->bolts.empty());
  EXPECT_TRUE(atmosphere_->calls.empty());
  EXPECT_TRUE(atmosphere_->rainbows.empty());
}

}  // namespace
}  // namespace orrvik_core::script
