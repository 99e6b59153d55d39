// The runtime half of each mod's `game` table: its installation and constants, the shared
// argument readers with their exact texts, the material lookups, block writes and fluid
// functions, over recording fakes of the world-edit and fluid services.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fluid/fluid_access.h"
#include "core/light/source.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/sight_access.h"
#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Every write it is asked for, as "<op> <domain> <x,y,z> <block> <mask>".
struct RecordingEdits : vm::WorldEdit {
  // One line is added per call, before the answer is returned, so a refused write (`answer` false)
  // is still recorded. Tests compare the whole list, which catches extra and misordered writes as
  // well as wrong ones.
  std::vector<std::string> writes;
  // What all three write functions return, whatever they were asked. Setting it to false plays a
  // service that does not take the edit.
  bool answer = true;
  // The line starts with the name of the entry point that was used, so a test can tell a whole
  // write from a masked or merged one. A whole write has no mask to record.
  bool set_block(std::string_view domain, BlockPos pos, std::string_view block) override {
    writes.push_back(fmt::format("whole {} {},{},{} {}", domain, pos.x, pos.y, pos.z, block));
    return answer;
  }
  // The mask is printed in hex with its prefix: 16 becomes `0x10`.
  bool set_partial(std::string_view domain, BlockPos pos, std::string_view block,
                   std::uint32_t mask) override {
    writes.push_back(
        fmt::format("partial {} {},{},{} {} {:#x}", domain, pos.x, pos.y, pos.z, block, mask));
    return answer;
  }
  bool merge_partial(std::string_view domain, BlockPos pos, std::string_view block,
                     std::uint32_t mask) override {
    writes.push_back(
        fmt::format("merge {} {},{},{} {} {:#x}", domain, pos.x, pos.y, pos.z, block, mask));
    return answer;
  }
};

// One block's fluid words in a map, and a fluid list of "w:water" (1) and "w:lava" (2).
struct MapFluids : fluid::Access {
  std::map<std::pair<std::string, std::int32_t>, fluid::Fluid> words;  // (domain, x)
  std::vector<std::string> asked;                                      // names looked up
  // Only the domain and `x` pick the word; `y` and `z` are ignored, so tests keep positions apart
  // by `x`. `find` is used so that reading a position with no word does not create one.
  fluid::Fluid fluid_at(std::string_view domain, BlockPos pos) override {
    auto found = words.find({std::string(domain), pos.x});
    return found == words.end() ? 0 : found->second;
  }
  // A position with no word yet starts as 0 here, so writing 0 to it reports no change.
  bool set_fluid_at(std::string_view domain, BlockPos pos, fluid::Fluid word) override {
    fluid::Fluid& held = words[{std::string(domain), pos.x}];
    // `held` is a reference into the map, so the comparison has to come before the assignment;
    // afterwards the two would always be equal.
    const bool changed = held != word;
    held = word;
    return changed;
  }
  std::optional<fluid::FluidId> fluid_id(std::string_view name) override {
    // The name is noted as it arrived and before it is matched, so a test can also see the
    // spelling of a name that was not found.
    asked.emplace_back(name);
    if (name == "w:water") return 1;
    if (name == "w:lava") return 2;
    return std::nullopt;
  }
};

// Starts each test from the fixture's VM with no world services; a test that needs one sets a fake
// itself. Calls through `raised` run in a mod named `m`, so a test that uses it has to load that
// mod first.
class RuntimeApiTest : public RegistrationFixture {
 protected:
  // Poisons a slot the way a failing holder does.
  template <class Service>
  static void poison(const ServiceSlot<Service>& slot) {
    // The exception has to leave `with` for the slot to count as poisoned, and is then caught here
    // so that the test goes on. Only `std::runtime_error` is expected; another type would escape
    // and fail the test.
    try {
      slot->with([](auto&) -> int { throw std::runtime_error("holder fails"); });
    } catch (const std::runtime_error&) {
    }
  }

  // The error text `call` raises, without the caller's position; "ok: ..." when it
  // raised nothing.
  std::string raised(const std::string& call) { return run("m", call); }
};

// The script of `a` gathers its answers while it loads and removes `get_block` last, so `seen`
// still holds that function's answer. With no services `find_path` gives nil and then `no world`,
// which is why it is called twice: once through `select(2, ...)` for the reason and once for the
// first result.
TEST_F(RuntimeApiTest, EveryModHasItsOwnFunctionsAndConstants) {
  ASSERT_TRUE(load("a",
                   "local stone = game.register_block{id = 'stone'}\n"
                   "seen = table.concat({tostring(game.world_seed),\n"
                   "  tostring(game.get_block({x = 0, y = 0, z = 0})),\n"
                   "  tostring(game.set_block({x = 0, y = 0, z = 0}, 'a:stone')),\n"
                   "  tostring(select(2, game.find_path({x = 0, y = 0, z = 0},\n"
                   "                                    {x = 1, y = 0, z = 0}))),\n"
                   "  tostring(game.find_path({x = 0, y = 0, z = 0}, {x = 1, y = 0, z = 0})),\n"
                   "  tostring(game.get_block_id('a:stone') == stone),\n"
                   "  tostring(stone)}, ' ')\n"
                   "local l = game.get_light({x = 0, y = 0, z = 0})\n"
                   "dark = l.sun + l.r + l.g + l.b\n"
                   "game.get_block = nil\n"));
  ASSERT_TRUE(load("b", "mine = game\n"));
  // The values are joined by spaces and `no world` has one itself, so the text holds seven values,
  // not eight. The last is the id `stone` was given, 2.
  EXPECT_EQ(eval("a", "seen"), "nil nil false no world nil true 2");
  // The sum also proves that all four light fields are numbers, since adding a nil would have
  // raised an error while `a` loaded.
  EXPECT_EQ(eval("a", "dark"), "0");
  // Each table is its own: `a` dropping a function leaves `b`'s in place.
  EXPECT_EQ(eval("a", "tostring(game.get_block)"), "nil");
  EXPECT_EQ(eval("b", "type(game.get_block)"), "function");
  EXPECT_EQ(eval("b", "tostring(game.set_block ~= nil)"), "true");
  for (const char* mod : {"a", "b"}) {
    EXPECT_EQ(eval(mod, "game.mod_id"), mod);
    // A full occupancy has one bit for each of the 27 units of a block: 2^27 - 1 = 134217727.
    EXPECT_EQ(eval(mod,
                   "string.format('%d %d %d %d %d', game.CHUNK_BLOCKS, "
                   "game.UNITS_PER_BLOCK, game.OCCUPANCY_FULL, game.ITEMS_PER_STACK, "
                   "game.AIR)"),
              "16 27 134217727 90 0");
    // `%d` also accepts a float with a whole value, so the formatted text above could not tell
    // 134217727 from 134217727.0.
    EXPECT_EQ(eval(mod, "math.type(game.OCCUPANCY_FULL)"), "integer");
  }
  // Every function the steps built so far is there, in each table.
  for (const auto& step : lua_vm::frozen_steps()) {
    // A step without an installer puts nothing in the table, so its keys cannot be looked for.
    if (step.install == nullptr) continue;
    std::string keys(step.keys);
    // Splits the keys at single spaces. The last key has no space after it, so `end` becomes the
    // size and `at` goes one past it, which ends the loop: for `storage`, `end` is 7 and `at`
    // becomes 8.
    for (std::size_t at = 0; at < keys.size();) {
      std::size_t end = keys.find(' ', at);
      if (end == std::string::npos) end = keys.size();
      const std::string key = keys.substr(at, end - at);
      // `storage` and `plans` are tables of functions.
      const bool table = key == "storage" || key == "plans";
      // Asked of `b`, because `a` has set its own `get_block` to nil.
      EXPECT_EQ(eval("b", "type(game." + key + ")"), table ? "table" : "function") << key;
      at = end + 1;
    }
  }
}

// Compares the whole list, so moving, renaming, adding or dropping a key fails here. Rows with no
// installer are compared too, unlike in the test above, which skips them.
TEST_F(RuntimeApiTest, TheStepsRunInTheirFixedOrder) {
  // Later groups fill the rows that have no installer yet; none moves.
  const std::vector<std::string> expected = {
      "get_block_id block_of hardness tags tagged",
      "set_block",
      "spawn_entity despawn_entity",
      "entity set_entity entities_in_radius",
      "player_entity move_player select_slot",
      "set_player_abilities",
      "push_player",
      "mount dismount mounted",
      "transfer_entity",
      "create_domain destroy_domain set_domain_sky",
      "storage",
      "plans",
      "set_hud is_operator chat_to",
      "set_sky_modifier flash set_precipitation set_clouds lightning set_rainbow",
      "make_container open_container close_container container break_container "
      "container_holder containers container_give container_take",
      "heading",
      "get_fluid fluid_id set_fluid",
      "get_block",
      "get_light",
      "surface_at",
      "looking_at",
      "stars world_position look_direction star_in_view",
      "line_of_sight find_path steer_entity",
      "noise_heightmap",
      "density schematic schematic_shapes stamp_schematic map",
      "flat_heightmap rng_stream",
  };
  // `keys` is copied into strings so that the two lists have the same type and a mismatch prints
  // readable text.
  std::vector<std::string> steps;
  for (const auto& step : lua_vm::frozen_steps()) steps.emplace_back(step.keys);
  EXPECT_EQ(steps, expected);
}

// A VM no simulation thread owns answers "no world" for good; the lookups still work.
TEST_F(RuntimeApiTest, AVmWithoutServicesAnswersNoWorld) {
  ASSERT_TRUE(load("m", "game.register_block{id = 'stone'}"));
  // Set after the mod has loaded, so the next line also proves that the seed reaches a `game`
  // table that already exists.
  vm_->set_world_seed(7);
  EXPECT_EQ(eval("m", "game.world_seed"), "7");
  // The arguments here are acceptable ones: 16 is a mask with one cell in it, so the false from
  // `set_block` comes from there being no world and not from a refusal. `get_fluid` still answers
  // with a table, one that describes an empty position, so a mod can index the result.
  const std::pair<const char*, const char*> cases[] = {
      {"game.get_block({x = 1, y = 2, z = 3})", "ok: nil"},
      {"game.set_block({x = 1, y = 2, z = 3}, 'm:stone', 16, {merge = true})", "ok: false"},
      {"game.get_fluid({x = 1, y = 2, z = 3}).empty", "ok: true"},
      {"game.get_fluid({x = 1, y = 2, z = 3}).volume", "ok: 0"},
      {"game.get_fluid({x = 1, y = 2, z = 3}).fluid", "ok: nil"},
      // The spec is not read without a world.
      {"game.set_fluid({x = 1, y = 2, z = 3}, {fluid = {}})", "ok: false"},
      {"game.fluid_id('water')", "ok: nil"},
      {"game.get_block_id('m:stone')", "ok: 2"},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << call;
}

// Every text a caller can be told, exactly.
TEST_F(RuntimeApiTest, RefusalTextsAreExact) {
  ASSERT_TRUE(load("m", "game.register_block{id = 'stone'}"));
  // No service is set yet, so these rows also show that arguments are checked before the world is
  // looked for: a zero mask raises an error where a good one would answer false. Masks 0 and 2^27
  // = 134217728 fit 32 bits and are refused by `set_block` itself, while -1 already fails the
  // conversion and gets the `bad argument` text.
  const std::pair<const char*, const char*> cases[] = {
      {"game.get_block_id('m:nothing')", "no block registered with id `m:nothing`"},
      {"game.get_block_id('stone')", "no block registered with id `stone`"},
      {"game.get_block_id({})", "bad argument #1 to 'get_block_id' (expected a string, got table)"},
      {"game.block_of(65536)", "bad argument #1 to 'block_of' (65536 does not fit in 0..65535)"},
      {"game.block_of(-1)", "bad argument #1 to 'block_of' (-1 does not fit in 0..65535)"},
      {"game.block_of(1e20)",
       "bad argument #1 to 'block_of' (100000000000000000000 does not fit in 0..65535)"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0)",
       "set_block: occupancy 0x0 is not a 27-bit mask with a cell in it"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 134217728)",
       "set_block: occupancy 0x8000000 is not a 27-bit mask with a cell in it"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', -1)",
       "bad argument #3 to 'set_block' (-1 does not fit in 0..4294967295)"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 16, 5)",
       "bad argument #4 to 'set_block' (expected a table, got integer)"},
      {"game.set_block({x = 0, y = 0}, 'm:stone')",
       "bad argument #1 to 'set_block' (`z`: expected an integer, got nil)"},
      {"game.set_block({x = 0, y = 0, z = 0, domain = {}}, 'm:stone')",
       "bad argument #1 to 'set_block' (`domain`: expected a string, got table)"},
      {"game.set_block({x = 0, y = 0, z = 0})",
       "bad argument #2 to 'set_block' (expected a string, got nil)"},
      {"game.get_fluid(5)", "bad argument #1 to 'get_fluid' (expected a table, got integer)"},
      {"game.set_fluid({x = 0, y = 0, z = 0})",
       "bad argument #2 to 'set_fluid' (expected a table, got nil)"},
      {"game.fluid_id()", "bad argument #1 to 'fluid_id' (expected a string, got nil)"},
  };
  // An expected text without `ok: ` in front means that the call must raise; a call that returned
  // would not match.
  for (const auto& [call, text] : cases) EXPECT_EQ(raised(call), text) << call;

  // With world services, and then with each slot poisoned.
  auto edits = std::make_shared<RecordingEdits>();
  // The test keeps its own pointer to each fake, so it can look at what was recorded after the VM
  // has been given the service.
  auto fluids = std::make_shared<MapFluids>();
  vm_->set_world_edit(edits);
  vm_->set_fluid_access(fluids);
  // With a world present the fluid spec is read. A `fluid` that is not a string gets the same text
  // as a missing one, even with a volume beside it. `water` fails because the fake knows only
  // `w:water`, and the text repeats the name as the caller wrote it.
  const std::pair<const char*, const char*> served[] = {
      {"game.set_fluid({x = 0, y = 0, z = 0}, {})",
       "set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
       "`volume = 0` to clear."},
      {"game.set_fluid({x = 0, y = 0, z = 0}, {fluid = {}, volume = 3})",
       "set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
       "`volume = 0` to clear."},
      {"game.set_fluid({x = 0, y = 0, z = 0}, {fluid = 'water'})",
       "set_fluid: no fluid registered as `water`"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0)",
       "set_block: occupancy 0x0 is not a 27-bit mask with a cell in it"},
  };
  for (const auto& [call, text] : served) EXPECT_EQ(raised(call), text) << call;
  // The only `set_block` call so far with the service in place had a zero mask, so an empty list
  // proves that it was refused before anything was passed on.
  EXPECT_TRUE(edits->writes.empty());

  // The light and sight slots never got a service in this test. Their functions must still raise
  // the poisoned text below instead of the `no world` answer, so poisoning counts before absence.
  poison(vm_->slots().light);
  poison(vm_->slots().fluid);
  poison(vm_->slots().world_edit);
  poison(vm_->slots().sight);
  // Each text names the slot behind the function: `get_block` depends on the sight slot and is
  // told about the world lease, and `set_block` about the edit queue.
  const std::pair<const char*, const char*> poisoned[] = {
      {"game.get_light({x = 0, y = 0, z = 0})",
       "the light store is poisoned; the simulation thread panicked"},
      {"game.get_fluid({x = 0, y = 0, z = 0})",
       "the fluid store is poisoned; the simulation thread panicked"},
      {"game.set_fluid({x = 0, y = 0, z = 0}, {volume = 0})",
       "the fluid store is poisoned; the simulation thread panicked"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone')",
       "the edit queue is poisoned; the simulation thread panicked"},
      {"game.get_block({x = 0, y = 0, z = 0})",
       "the world lease is poisoned; the simulation thread panicked"},
      // The mask is checked before the slot is looked at.
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 134217728)",
       "set_block: occupancy 0x8000000 is not a 27-bit mask with a cell in it"},
      // `fluid_id` keeps no slot.
      {"game.fluid_id('water')", "ok: nil"},
  };
  for (const auto& [call, text] : poisoned) EXPECT_EQ(raised(call), text) << call;
}

// The shared readers as the functions of this wave call them, on values pushed directly.
TEST_F(RuntimeApiTest, TheSharedReadersConvertAndRefuseExactly) {
  // The registration order fixes the ids used below: `m:stone` is 2 and `m:gem` is 3.
  ASSERT_TRUE(load("m", "game.register_block{id = 'stone'}\ngame.register_item{id = 'gem'}"));
  lua_State* L = vm_->state();
  struct Case {
    const char* value;     // a Lua expression
    const char* bits;      // bits_from_lua(value, "an entity id"): the number or the error
    const char* material;  // material_of(value): the id or the error
  };
  // `bits_from_lua` takes an integer of either sign as its 64-bit pattern, so -1 becomes 2^64 - 1.
  // It also takes a float with a whole value: `2^53` and `3.0` pass, since `^` gives a float in
  // Lua. `material_of` refuses floats altogether, even `3.0`, and checks integers against
  // 0..65535. A string is never turned into a number: `'7'` is looked up as a block id.
  const Case cases[] = {
      {"-1", "18446744073709551615", "material id -1 is out of range"},
      {"0", "0", "0"},
      {"65535", "65535", "65535"},
      {"65536", "65536", "material id 65536 is out of range"},
      {"2^53", "9007199254740992", "material must be a block id or a numeric material, got number"},
      {"2.5", "an entity id must be a whole number, not 2.5",
       "material must be a block id or a numeric material, got number"},
      {"0.1", "an entity id must be a whole number, not 0.1",
       "material must be a block id or a numeric material, got number"},
      {"-0.0", "an entity id must be a whole number, not -0",
       "material must be a block id or a numeric material, got number"},
      {"3.0", "3", "material must be a block id or a numeric material, got number"},
      {"-1.0", "an entity id must be an integer, not number",
       "material must be a block id or a numeric material, got number"},
      {"2^64", "an entity id must be an integer, not number",
       "material must be a block id or a numeric material, got number"},
      {"0/0", "an entity id must be an integer, not number",
       "material must be a block id or a numeric material, got number"},
      {"'7'", "an entity id must be an integer, not string", "no block registered with id `7`"},
      {"'m:stone'", "an entity id must be an integer, not string", "2"},
      {"'m:gem'", "an entity id must be an integer, not string", "3"},
      {"nil", "an entity id must be an integer, not nil",
       "material must be a block id or a numeric material, got nil"},
      {"{}", "an entity id must be an integer, not table",
       "material must be a block id or a numeric material, got table"},
      {"true", "an entity id must be an integer, not boolean",
       "material must be a block id or a numeric material, got boolean"},
  };
  for (const Case& c : cases) {
    const int top = lua_gettop(L);
    // The chunk is called for exactly one result, which leaves the value on top of the stack. Both
    // readers then read index -1, so the first must leave the stack as it found it or the second
    // would see something else.
    ASSERT_TRUE(lua::compile(L, fmt::format("return {}", c.value), "=case"));
    ASSERT_TRUE(lua::call(L, 0, 1));
    auto bits = lua_vm::bits_from_lua(L, -1, "an entity id");
    // Number and error text end up in the same string, so a value that is accepted where an error
    // is expected shows up as a plain mismatch.
    EXPECT_EQ(bits ? std::to_string(*bits) : bits.error().text, c.bits) << c.value;
    auto material = lua_vm::material_of(L, -1);
    EXPECT_EQ(material ? std::to_string(*material) : material.error().text, c.material) << c.value;
    lua_settop(L, top);
  }

  // block_name_of: the id registered for a material, none for air and the unregistered.
  auto name = [&](MaterialId id) {
    // There are two layers to the result: the call can fail, or succeed with no name. The first
    // gives the error's text and the second `none`, so a failure cannot pass for an unregistered
    // material.
    auto found = lua_vm::block_name_of(L, id);
    return found ? found->value_or("none") : found.error().text;
  };
  EXPECT_EQ(name(2), "m:stone");
  EXPECT_EQ(name(3), "m:gem");
  EXPECT_EQ(name(0), "none");
  EXPECT_EQ(name(999), "none");

  // player_of takes 64 hex digits in either case; its label names the caller.
  const std::string lower(64, 'a');
  // The refused rows miss by one each: a digit too few, a digit too many, and the right length
  // with one character that is not a hex digit.
  const std::pair<std::string, bool> players[] = {
      {lower, true},
      {std::string(64, 'F'), true},
      {std::string(32, 'a') + std::string(32, 'B'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
  };
  for (const auto& [text, ok] : players) {
    const int top = lua_gettop(L);
    ASSERT_TRUE(lua::push_text(L, text));
    auto player = lua_vm::player_of(L, -1, "looking_at");
    EXPECT_EQ(player.has_value(), ok) << text;
    if (!player)
      EXPECT_EQ(player.error().text,
                "looking_at takes a player UUID in hex, as a hook event reports one");
    else
      EXPECT_EQ(player->to_hex(), [&] {
        // `to_hex` writes lower case whatever was read, so the input is lowered before the
        // comparison: 64 `F` must come back as 64 `f`.
        std::string l = text;
        // `std::tolower` is undefined for negative values other than EOF and `char` may be signed,
        // hence the cast to `unsigned char` first.
        for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return l;
      }());
    lua_settop(L, top);
  }

  // domain_of: absent and empty mean the overworld.
  const std::pair<const char*, const char*> domains[] = {
      {"{}", "overworld"}, {"{domain = ''}", "overworld"}, {"{domain = 'caves'}", "caves"}};
  for (const auto& [table, domain] : domains) {
    const int top = lua_gettop(L);
    ASSERT_TRUE(lua::compile(L, fmt::format("return {}", table), "=case"));
    ASSERT_TRUE(lua::call(L, 0, 1));
    auto read = lua_vm::domain_of(L, -1, "f", 1);
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, domain);
    lua_settop(L, top);
  }

  std::array<std::uint8_t, 32> bytes{};
  EXPECT_EQ(lua_vm::hex_bytes(bytes), std::string(64, '0'));
  // Each byte gives two lower-case digits, the first byte leftmost. 0x01 has to keep its leading
  // zero, or 32 bytes would not come to 64 digits.
  bytes[0] = 0xAB;
  bytes[31] = 0x01;
  EXPECT_EQ(lua_vm::hex_bytes(bytes), "ab" + std::string(60, '0') + "01");
  // 16 digits and 48 more make the 64 that `from_hex` needs here; its result is dereferenced
  // unchecked, so the text has to stay valid. The line after holds `hex_bytes` and `to_hex` to the
  // same spelling.
  const auto player = *identity::PlayerUuid::from_hex("0123456789ABCDEF" + std::string(48, 'c'));
  EXPECT_EQ(lua_vm::hex_bytes(player.bytes), player.to_hex());
}

TEST_F(RuntimeApiTest, MaterialLookupsReadWhatRegistrationSaid) {
  // `early` is counted when only `stone` carries the tag. It must be 1 although `iron` joins
  // later, and the list asked for below must have both, so an early call must not fix the answer.
  ASSERT_TRUE(load("m",
                   "game.register_block{id = 'stone', tags = {'hard', 'grey'}}\n"
                   "early = #game.tagged('hard')\n"
                   "game.register_item{id = 'gem'}\n"
                   "game.register_block{id = 'glass', hardness = 0.1, tags = {'grey'}}\n"
                   "game.register_block{id = 'iron', hardness = 1.5, tags = {'hard', 5}}\n"));
  // m:stone 2, m:gem 3, m:glass 4, m:iron 5
  EXPECT_EQ(eval("m", "early"), "1");
  // A block registered without a hardness reads 0.75, and so does an item. The 0.1 of `glass`
  // comes back as the nearest 32-bit float, which shows at 17 digits as 0.10000000149011612. Air
  // gives nil for its tags, while an item gives an empty list. Tags are matched with their case,
  // so `Hard` finds nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"game.get_block_id('m:gem')", "ok: 3"},
      {"game.block_of(4)", "ok: m:glass"},
      {"game.block_of(3)", "ok: m:gem"},
      {"game.block_of(0)", "ok: nil"},
      {"game.block_of(9)", "ok: nil"},
      {"game.hardness(2)", "ok: 0.75"},
      {"game.hardness(3)", "ok: 0.75"},  // items have no rules
      {"string.format('%.17g', game.hardness(4))", "ok: 0.10000000149011612"},
      {"game.hardness(5)", "ok: 1.5"},
      {"game.hardness(0)", "ok: nil"},
      {"table.concat(game.tags(2), ',')", "ok: hard,grey"},
      {"table.concat(game.tags(5), ',')", "ok: hard,5"},
      {"#game.tags(3)", "ok: 0"},
      {"game.tags(0)", "ok: nil"},
      {"game.tags(2) ~= game.tags(2)", "ok: true"},  // a fresh list each time
      {"table.concat(game.tagged('hard'), ',')", "ok: m:stone,m:iron"},
      {"table.concat(game.tagged('grey'), ',')", "ok: m:stone,m:glass"},
      {"#game.tagged('Hard')", "ok: 0"},
      {"#game.tagged('nothing')", "ok: 0"},
  };
  for (const auto& [call, answer] : cases) EXPECT_EQ(raised(call), answer) << call;
  // Changing an answer changes nothing registered.
  EXPECT_EQ(raised("(function() local t = game.tags(2) t[1] = 'soft' "
                   "return game.tags(2)[1] end)()"),
            "ok: hard");
}

// `tagged` answers in registration order however many blocks there are, never an item.
TEST_F(RuntimeApiTest, TaggedListsBlocksInRegistrationOrder) {
  // The ids count down while `i` counts up, from `b300` to `b001`, so a list sorted by name would
  // come out reversed and fail. Each seventh entry is an item, which leaves gaps between the
  // blocks' numeric ids.
  ASSERT_TRUE(
      load("m",
           "for i = 1, 300 do\n"
           "  local id = string.format('b%03d', 301 - i)\n"
           "  if i % 7 == 0 then game.register_item{id = id}\n"
           "  else game.register_block{id = id, tags = {i % 2 == 0 and 'even' or 'odd'}} end\n"
           "end"));
  const std::string got = eval("m", "table.concat(game.tagged('even'), ' ')");
  std::string expected;
  for (int i = 1; i <= 300; ++i) {
    // Follows the script's own choice: parity belongs to `i`, not to the number in the id. `i` = 2
    // gives `m:b299`, 4 gives `m:b297`, and 14 is left out as an item; 129 names remain.
    if (i % 7 == 0 || i % 2 != 0) continue;
    if (!expected.empty()) expected += ' ';
    expected += fmt::format("m:b{:03d}", 301 - i);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(RuntimeApiTest, SetBlockWritesWholeMaskedAndMerged) {
  ASSERT_TRUE(load("m", "game.register_block{id = 'stone'}"));
  auto edits = std::make_shared<RecordingEdits>();
  vm_->set_world_edit(edits);
  // A missing mask and the full one both become a whole write, and `merge` then makes no
  // difference. With a partial mask, `merge` is judged by Lua truth: 1 merges, while false, an
  // empty table or no table at all gives a plain partial write.
  const std::pair<const char*, const char*> cases[] = {
      {"game.set_block({x = 1, y = -2, z = 3}, 'm:stone')", "whole overworld 1,-2,3 m:stone"},
      {"game.set_block({x = 1, y = 2, z = 3, domain = 'caves'}, 'm:stone', 134217727, "
       "{merge = true})",
       "whole caves 1,2,3 m:stone"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0x10, {merge = 1})",
       "merge overworld 0,0,0 m:stone 0x10"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0x10, {merge = false})",
       "partial overworld 0,0,0 m:stone 0x10"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0x10, {})",
       "partial overworld 0,0,0 m:stone 0x10"},
      {"game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 0x10)",
       "partial overworld 0,0,0 m:stone 0x10"},
      // The name goes to the service unchanged: no namespace is added.
      {"game.set_block({x = 0, y = 0, z = 0}, 'log', nil, {merge = true})",
       "whole overworld 0,0,0 log"},
  };
  for (const auto& [call, write] : cases) {
    // Cleared for each case, so the one-element comparison below also fails when a call writes
    // twice or not at all.
    edits->writes.clear();
    EXPECT_EQ(raised(call), "ok: true") << call;
    EXPECT_EQ(edits->writes, std::vector<std::string>{write}) << call;
  }
  // The service's false reaches the mod as the return value and not as an error.
  edits->answer = false;  // the queue is full, or the name is not registered
  EXPECT_EQ(raised("game.set_block({x = 0, y = 0, z = 0}, 'm:stone')"), "ok: false");
}

// A metamethod on the options table runs while `set_block` holds the edit service; it may
// call back into `game` without the slot deadlocking.
TEST_F(RuntimeApiTest, OptionsMetamethodsMayCallBackIntoGame) {
  ASSERT_TRUE(load("m", "game.register_block{id = 'stone'}"));
  auto edits = std::make_shared<RecordingEdits>();
  auto fluids = std::make_shared<MapFluids>();
  vm_->set_world_edit(edits);
  vm_->set_fluid_access(fluids);
  // The options table is empty, so reading `merge` runs `__index`, which makes a complete
  // `set_block` call of its own at `x` = 9. That call returns true, which becomes the value of
  // `merge`, so the outer call merges.
  EXPECT_EQ(raised("game.set_block({x = 0, y = 0, z = 0}, 'm:stone', 1, setmetatable({}, "
                   "{__index = function() return game.set_block({x = 9, y = 0, z = 0}, "
                   "'m:stone') end}))"),
            "ok: true");
  // The inner write comes first, because the outer call can only pick its kind of write once the
  // option has been read.
  EXPECT_EQ(edits->writes, (std::vector<std::string>{"whole overworld 9,0,0 m:stone",
                                                     "merge overworld 0,0,0 m:stone 0x1"}));
  // `fluid` comes from the metamethod as `w:lava`, id 2. For the volume the metamethod reads the
  // same position through `get_fluid`, which is still empty, so it answers 0 + 5 = 5.
  EXPECT_EQ(raised("game.set_fluid({x = 1, y = 0, z = 0}, setmetatable({}, {__index = "
                   "function(_, k) if k == 'fluid' then return 'w:lava' end "
                   "return game.get_fluid({x = 1, y = 0, z = 0}).volume + 5 end}))"),
            "ok: true");
  EXPECT_EQ(fluids->words.at({"overworld", 1}), fluid::make_word(2, 5));
  // An unreadable volume is a full block, but an error raised while reading it is the
  // caller's (a budget running out inside a metamethod is not swallowed).
  EXPECT_EQ(raised("game.set_fluid({x = 1, y = 0, z = 0}, setmetatable({fluid = 'w:water'}, "
                   "{__index = function() error('volume unreadable', 0) end}))"),
            "volume unreadable");
  // The word is still lava at 5: the error ended the call before the water was written.
  EXPECT_EQ(fluids->words.at({"overworld", 1}), fluid::make_word(2, 5));
}

TEST_F(RuntimeApiTest, FluidFunctionsReadWriteAndName) {
  ASSERT_TRUE(load("w", ""));
  auto fluids = std::make_shared<MapFluids>();
  // 0x005B is 91 = 2 * 32 + 27, which reads back below as fluid 2 with volume 27. 0x0040 is 64 = 2
  // * 32 + 0, the same fluid with nothing in it.
  fluids->words[{"overworld", 0}] = 0x005B;
  fluids->words[{"overworld", 1}] = 0x0040;  // an id but no amount
  vm_->set_fluid_access(fluids);
  // A volume of zero makes the position empty and hides the fluid, even where the word holds an
  // id. The last row has the `x` of the first but another domain, so it must not find that word.
  const std::pair<const char*, const char*> reads[] = {
      {"game.get_fluid({x = 0, y = 0, z = 0})", "27 false 2"},
      {"game.get_fluid({x = 1, y = 0, z = 0})", "0 true nil"},
      {"game.get_fluid({x = 2, y = 0, z = 0})", "0 true nil"},
      {"game.get_fluid({x = 0, y = 0, z = 0, domain = 'caves'})", "0 true nil"},
  };
  // The `{}` after `local f =` is the place where fmt puts the call, not a Lua table. `%s` is used
  // because it prints false and nil as text too.
  for (const auto& [call, answer] : reads)
    EXPECT_EQ(eval("w", fmt::format("(function() local f = {} return string.format('%s %s %s', "
                                    "f.volume, f.empty, f.fluid) end)()",
                                    call)),
              answer)
        << call;

  // Writes: (spec, answer, the word left at x = 5).
  struct Write {
    const char* spec;
    const char* answer;
    // Compared as the whole word, so both the fluid and the amount have to be right.
    fluid::Fluid word;
  };
  // The rows depend on their order, since each one starts from the word the row before left. The
  // second repeats the first to get false. Volumes that are missing, negative, above 27 or not a
  // number all fill the block with 27. A volume of 0 clears without needing a known fluid, and
  // water is placed again before the last row so that clearing has something to change.
  const Write writes[] = {
      {"{fluid = 'w:water'}", "ok: true", fluid::make_word(1, 27)},
      {"{fluid = 'w:water'}", "ok: false", fluid::make_word(1, 27)},  // nothing changed
      {"{fluid = 'w:lava', volume = 40}", "ok: true", fluid::make_word(2, 27)},
      {"{fluid = 'w:water', volume = 4}", "ok: true", fluid::make_word(1, 4)},
      {"{fluid = 'w:water', volume = -1}", "ok: true", fluid::make_word(1, 27)},
      {"{fluid = 'w:lava', volume = 'lots'}", "ok: true", fluid::make_word(2, 27)},
      {"{volume = 0}", "ok: true", 0},
      {"{fluid = 'w:water', volume = 4}", "ok: true", fluid::make_word(1, 4)},
      {"{fluid = 'nobody:nothing', volume = 0}", "ok: true", 0},
  };
  for (const Write& w : writes) {
    // The doubled braces come out of fmt as single ones and form the Lua position table; the lone
    // pair takes the spec.
    EXPECT_EQ(run("w", fmt::format("game.set_fluid({{x = 5, y = 0, z = 0}}, {})", w.spec)),
              w.answer)
        << w.spec;
    EXPECT_EQ(fluids->words[std::pair(std::string("overworld"), 5)], w.word) << w.spec;
  }
  // A bare name is not qualified for set_fluid, but is for fluid_id.
  fluids->asked.clear();
  EXPECT_EQ(run("w", "game.set_fluid({x = 5, y = 0, z = 0}, {fluid = 'water'})"),
            "set_fluid: no fluid registered as `water`");
  // Checks the name the service was asked for. Had the mod's namespace been added, the fake would
  // have found `w:water` and placed it.
  EXPECT_EQ(fluids->asked, std::vector<std::string>{"water"});

  EXPECT_EQ(run("w", "game.fluid_id('water')"), "ok: nil");  // before the ids are known
  // `fluid_id` answers from this list and not from the fluid service: the fake already knew
  // `w:water`, yet the call above gave nil.
  const std::pair<std::string, std::uint8_t> ids[] = {{"w:water", 1}, {"other:oil", 3}};
  vm_->set_fluid_ids(ids);
  // A bare name is looked up in the calling mod's namespace only. `oil` therefore means `w:oil`
  // here and gives nil, although `other:oil` is in the list.
  const std::pair<const char*, const char*> names[] = {
      {"game.fluid_id('water')", "ok: 1"},
      {"game.fluid_id('w:water')", "ok: 1"},
      {"game.fluid_id('other:oil')", "ok: 3"},
      {"game.fluid_id('oil')", "ok: nil"},
      {"game.fluid_id('nobody:nothing')", "ok: nil"},
  };
  for (const auto& [call, answer] : names) EXPECT_EQ(run("w", call), answer) << call;
}

// A function handed to another mod keeps acting for the mod it was made for.
TEST_F(RuntimeApiTest, AFunctionActsForTheModItWasInstalledFor) {
  ASSERT_TRUE(load("a", "lookup = game.fluid_id"));
  ASSERT_TRUE(load("b", ""));
  // Both mods have a fluid called `water` under different ids, so the number that comes back shows
  // whose namespace was used.
  const std::pair<std::string, std::uint8_t> ids[] = {{"a:water", 1}, {"b:water", 2}};
  vm_->set_fluid_ids(ids);
  lua_State* L = vm_->state();
  // Moves the function by hand from one environment to the other. With both environments pushed
  // the stack is a's environment, the function, b's environment; `lua_insert` puts the function on
  // top, and `lua_setfield` then stores it in b's environment and pops it.
  ASSERT_TRUE(vm_->push_environment("a"));
  lua_getfield(L, -1, "lookup");
  ASSERT_TRUE(vm_->push_environment("b"));
  lua_insert(L, -2);
  lua_setfield(L, -2, "borrowed");
  // Drops the two environments that are still on the stack.
  lua_settop(L, 0);
  // The call is made from `b`, but `borrowed` still resolves the bare name as `a:water`, id 1. The
  // next line shows that b's own function is not affected.
  EXPECT_EQ(eval("b", "borrowed('water')"), "1");
  EXPECT_EQ(eval("b", "game.fluid_id('water')"), "2");
}

}  // namespace
}  // namespace orrvik_core::script
