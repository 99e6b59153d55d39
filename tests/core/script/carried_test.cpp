// Tools, inventory and slot functions and the stack spec: neutral answers without a
// world, player checks before the slot, one-based slots turned zero-based, stack specs
// read into stacks, and a service fault poisoning its slot.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "present_fixture.h"

namespace orrvik_core::script {
namespace {

using inventory::Stack;
using inventory::StackShape;
using testing::PresentFixture;

// Runs Lua calls to the `game` tool, inventory and slot functions, then checks both the text a mod
// gets back and what reached the recording services `tools_` and `inventory_`. The tests on this
// class start without a world, so one that wants the services calls `attach()` first; until then
// the functions give neutral answers. `run` and `all` answer text that starts with `ok:`, or the
// bare error text, and the converted arguments are read from the last entry of
// `inventory_->calls`. `StackSpecTest` attaches in its set-up and reduces a spec to one line of
// text, so its cases are plain tables.
class CarriedTest : public PresentFixture {
 protected:
  // The stack the last `give` handed to the service.
  const Stack& given() {
    EXPECT_FALSE(inventory_->calls.empty());
    return inventory_->calls.back().stack;
  }
};

TEST_F(CarriedTest, WithoutAWorldEveryFunctionAnswersNeutrally) {
  EXPECT_EQ(all("game.get_tool(P)"), "ok: nil");
  EXPECT_EQ(all("game.set_tool(P, 'm:axe')"), "ok: false");
  EXPECT_EQ(all("#game.inventory(P)"), "ok: 0");
  // The second answer is what did not go in. With no `count` or `units` a spec means one whole
  // block, 27 units, so all 27 are left over.
  EXPECT_EQ(all("game.give(P, {material = 1})"), "ok: false 27");
  EXPECT_EQ(all("game.held(P)"), "ok: nil");
  EXPECT_EQ(all("game.slot(P, 'player:main', 1)"), "ok: nil");
  EXPECT_EQ(all("game.take(P, {material = 1})"), "ok: 0");
  // The functions exist while init.lua runs and answer the same there.
  ASSERT_TRUE(load("n", "assert(#game.inventory(string.rep('0', 64)) == 0)"));
}

TEST_F(CarriedTest, APlayerThatIsNotAUuidIsRefusedBeforeTheSlot) {
  const char* names[] = {"get_tool", "set_tool", "inventory", "give", "held", "take"};
  for (const char* name : names) {
    for (bool attached : {false, true}) {
      if (attached) attach();
      // The table is also a wrong second argument for `set_tool`, which wants a string or nil, so
      // getting the player text shows that the player is looked at first.
      EXPECT_EQ(run("m", std::string("game.") + name + "('abc', {material = 1})"),
                std::string(name) + " takes a player UUID in hex, as a hook event reports one")
          << name;
    }
  }
  // The name has the right length but no hex digits, and slot 0 is refused too; the answer must be
  // about the player.
  EXPECT_EQ(run("m", "game.slot(string.rep('g', 64), 'player:main', 0)"),
            "slot takes a player UUID in hex, as a hook event reports one");
  EXPECT_TRUE(inventory_->calls.empty());
}

TEST_F(CarriedTest, ToolsReachTheService) {
  attach();
  EXPECT_EQ(all("game.get_tool(P)"), "ok: m:pick");
  // A nil tool is a valid request that reaches the service as `nullopt`, while a table is an
  // argument error.
  EXPECT_EQ(all("game.set_tool(P, nil)"), "ok: true");
  EXPECT_EQ(all("game.set_tool(P, 'm:axe')"), "ok: true");
  EXPECT_EQ(tools_->set, (std::vector<std::optional<std::string>>{std::nullopt, "m:axe"}));
  EXPECT_NE(run("m", "game.set_tool(P, {})").find("bad argument #2 to 'set_tool'"),
            std::string::npos);
}

TEST_F(CarriedTest, GiveAnswersWhatWentInAndCountsSlotsFromOne) {
  attach();
  // Slot 3 must arrive as index 2, the id `m:stone` as material 2, and the view, left out here, as
  // `player:main`.
  EXPECT_EQ(all("game.give(P, {material = 'm:stone', slot = 3})"), "ok: true 0");
  EXPECT_EQ(inventory_->calls.back().view, "player:main");
  EXPECT_EQ(inventory_->calls.back().slot, std::optional<std::uint32_t>(2));
  EXPECT_EQ(given(), Stack::of(2, 27));
  inventory_->left = 5;
  // With 5 units left over the first answer turns false, even though part of the 9 went in. No
  // `slot` field arrives as `nullopt`, which is different from index 0.
  EXPECT_EQ(all("game.give(P, {material = 2, units = 9, view = 'chest'})"), "ok: false 5");
  EXPECT_EQ(inventory_->calls.back().view, "chest");
  EXPECT_EQ(inventory_->calls.back().slot, std::nullopt);
  // Nothing to give: the service is not asked.
  const auto asked = inventory_->calls.size();
  EXPECT_EQ(all("game.give(P, {material = 2, count = 0})"), "ok: false 0");
  EXPECT_EQ(all("game.give(P, {material = 2, units = 0})"), "ok: false 0");
  // Material 0 is nothing to give, even though the default of 27 units applies to the spec.
  EXPECT_EQ(all("game.give(P, {material = 0})"), "ok: false 0");
  EXPECT_EQ(inventory_->calls.size(), asked);
  // Slot 0 must be an error: taking one from it as an unsigned index would wrap to a huge number.
  EXPECT_EQ(run("m", "game.give(P, {material = 2, slot = 0})"),
            "container slots are numbered from 1, and 0 is not one of them");
  EXPECT_NE(run("m", "game.give(P, {material = 2, slot = -1})").find("`slot`"), std::string::npos);
  EXPECT_NE(run("m", "game.give(P, {material = 2, view = {}})").find("`view`"), std::string::npos);
}

TEST_F(CarriedTest, SlotReadsIndexNMinusOne) {
  attach();
  inventory_->held_answer = Stack::of(5, 9, StackShape::cut(0x7));
  EXPECT_EQ(all("game.slot(P, 'player:main', 28).shape"), "ok: 7");
  EXPECT_EQ(inventory_->calls.back().slot, std::optional<std::uint32_t>(27));
  EXPECT_EQ(run("m", "game.slot(P, 'player:main', 0)"),
            "game.slot: slots count from 1, as the screens number them");
  // The view is a required argument here, whereas `give` falls back to `player:main`.
  EXPECT_NE(run("m", "game.slot(P, nil, 1)").find("bad argument #2 to 'slot'"), std::string::npos);
}

TEST_F(CarriedTest, TakeAsksEvenForNothingAndPassesThePattern) {
  attach();
  // Unlike `give`, `take` hands an empty request on, so the recorded call is the point of this
  // case and not the answer.
  EXPECT_EQ(all("game.take(P, {material = 0, units = 0})"), "ok: 0");
  EXPECT_EQ(inventory_->calls.back().op, "take");
  EXPECT_EQ(inventory_->calls.back().units, 0u);
  EXPECT_EQ(all("game.take(P, {material = 5, shape = 7, count = 2, detail = 'gem', slot = 1})"),
            "ok: 3");
  const auto& call = inventory_->calls.back();
  // Shape 7 has three bits set, so one item is 3 units and `count = 2` asks for 6. The answer of 3
  // above is the service's own figure, not the amount asked for.
  EXPECT_EQ(call.units, 6u);
  EXPECT_EQ(call.slot, std::optional<std::uint32_t>(0));
  EXPECT_EQ(call.stack.material, 5);
  EXPECT_EQ(call.stack.shape, StackShape::cut(7));
  EXPECT_EQ(call.stack.detail, (std::vector<std::uint8_t>{'g', 'e', 'm'}));
}

TEST_F(CarriedTest, InventoryAndHeldAnswerStackTables) {
  attach();
  inventory_->contents_answer = {Stack::of(5, 54), Stack::of(5, 9, StackShape::cut(0x7))};
  // Joins the fields of each stack in a fixed order, so one string compares the whole list.
  // `tostring` keeps a nil shape visible as text.
  const char* each =
      "(function() local out = {} for _, s in ipairs(game.inventory(P, 'bag')) do "
      "out[#out + 1] = table.concat({s.material, s.units, s.blocks, s.nodes, s.count, "
      "tostring(s.shape)}, ',') end return table.concat(out, ' ') end)()";
  // 54 units of a whole block are 2 blocks, 0 nodes and 2 items, with no shape. 9 units of a
  // 3-cell cut are 0 blocks, 9 nodes and 3 items.
  EXPECT_EQ(run("m", each), "ok: 5,54,2,0,2,nil 5,9,0,9,3,7");
  EXPECT_EQ(inventory_->calls.back().view, "bag");
  EXPECT_EQ(all("game.held(P)"), "ok: nil");
}

TEST_F(CarriedTest, AServiceFaultPoisonsTheSlot) {
  attach();
  inventory_->throw_on_give = true;
  EXPECT_NE(run("m", "game.give(P, {material = 2})").find("internal error"), std::string::npos);
  // The fake is healthy again and has contents to report, so the neutral answers below can only
  // come from the slot staying shut after the fault.
  inventory_->throw_on_give = false;
  inventory_->contents_answer = {Stack::of(5, 54)};
  EXPECT_EQ(all("game.give(P, {material = 2})"), "ok: false 27");
  EXPECT_EQ(all("#game.inventory(P)"), "ok: 0");
  EXPECT_TRUE(inventory_->calls.empty());
  // Other families keep working.
  EXPECT_EQ(all("game.get_tool(P)"), "ok: m:pick");
}

TEST_F(CarriedTest, TwoModsSeeTheServiceOnceAttached) {
  ASSERT_TRUE(load("n", ""));
  // Mod `n` is loaded before the services are attached. The same function must answer from them
  // afterwards, so it has to look for the service on each call and not keep what it found at load.
  EXPECT_EQ(eval("n", "tostring(game.get_tool(string.rep('a', 64)))"), "nil");
  attach();
  EXPECT_EQ(eval("n", "game.get_tool(string.rep('a', 64))"), "m:pick");
  EXPECT_EQ(eval("n", "tostring(game.get_tool == nil)"), "false");
  EXPECT_EQ(eval("m", "game.get_tool(P)"), "m:pick");
}

// ---- The stack spec ----

class StackSpecTest : public PresentFixture {
 protected:
  void SetUp() override {
    PresentFixture::SetUp();
    attach();
    // Defines the Lua global `cells(n, a, b)` for the specs: 27 entries, the first `n` being `a`
    // and the rest `b`. Since 0 is true in Lua, `a` may be 0, but a nil or false `a` would give
    // `b`.
    ASSERT_EQ(run("m",
                  "(function() function cells(n, a, b) local t = {} for i = 1, 27 do "
                  "t[i] = i <= n and a or b end return t end end)()"),
              "ok: nil");
  }
  // The stack `spec` gives, or the error text.
  std::string give(const std::string& spec) {
    // Without this, a spec that never reaches the service would be described by the stack of an
    // earlier one instead of as `none`.
    inventory_->calls.clear();
    std::string answer = all("game.give(P, " + spec + ")");
    if (!answer.starts_with("ok:")) return answer;
    if (inventory_->calls.empty()) return "none";
    const Stack& s = inventory_->calls.back().stack;
    std::string text = fmt::format("{} x{}", s.material, s.units);
    if (!s.shape.is_whole()) text += fmt::format(" cut {:#x}", s.shape.cut_mask());
    if (s.cells) text += " cells";
    if (s.detail) text += " detail " + std::to_string(s.detail->size());
    return text;
  }
};

TEST_F(StackSpecTest, SpecsWithoutCells) {
  // The limit is 32 bits of units: 159072862 * 27 = 4294967274 fits, and one more item would make
  // 4294967301. Shape bits above the 27 cells are dropped, so 0x8000001 is the one-cell cut 0x1
  // and defaults to 1 unit. When `units` is given, `count` is not read at all, not even to check
  // its type.
  const std::pair<const char*, const char*> cases[] = {
      {"{material = 'm:stone'}", "2 x27"},
      {"{material = 5, shape = 0x7FFFFFF, count = 2}", "5 x54"},
      {"{material = 5, shape = 0}",
       "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty"},
      {"{material = 5, shape = 0x8000001}", "5 x1 cut 0x1"},
      {"{material = 5, shape = 0x7, count = 3}", "5 x9 cut 0x7"},
      {"{material = 5, units = 4, count = 'not read'}", "5 x4"},
      {"{material = 5, count = 159072862}", "5 x4294967274"},
      {"{material = 5, count = 159072863}",
       "159072863 items of 27 units each does not fit in a stack"},
      {"{material = 5, count = 1 << 40}",
       "1099511627776 items of 27 units each does not fit in a stack"},
      {"{}", "material must be a block id or a numeric material, got nil"},
      {"{material = 'nope:block'}", "no block registered with id `nope:block`"},
      {"{material = 70000}", "material id 70000 is out of range"},
      {"{material = 5, detail = string.rep('d', 256)}", "5 x27 detail 256"},
      {"{material = 5, detail = string.rep('d', 257)}",
       "a stack's `detail` is at most 256 bytes, and this one is 257"},
  };
  for (const auto& [spec, expected] : cases) EXPECT_EQ(give(spec), expected) << spec;
}

TEST_F(StackSpecTest, SpecsWithCells) {
  // The material is the lowest non-empty cell, and cells of a single material are reduced to a
  // plain stack or cut. Six cells of 5 and six of 6 make a 12-cell item, so 24 units are two items
  // and 25 are refused; a cut of one material may be split, as the 4 units of a 9-cell cut show. A
  // float is refused as a cell, yet `material = 4.0` agrees with a derived 4.
  const std::pair<const char*, const char*> cases[] = {
      {"{cells = (function() local t = cells(27, 9) t[27] = nil return t end)()}",
       "`cells` has 26 entries; it is one per cell of a block, 27, entry i being cell i - 1 "
       "(x + 3*y + 9*z)"},
      {"{cells = cells(0, 9, 0)}", "a stack's `cells` are all empty, which is no stack"},
      {"{cells = (function() local t = cells(27, 9) t[5] = 'nope:block' return t end)()}",
       "`cells[5]`: no block registered with id `nope:block`"},
      {"{cells = (function() local t = cells(27, 9) t[1] = 0.0 return t end)()}",
       "`cells[1]`: material must be a block id or a numeric material, got number"},
      {"{cells = cells(27, 9)}", "9 x27"},
      {"{cells = cells(9, 9, 0)}", "9 x9 cut 0x1ff"},
      {"{cells = cells(9, 9, 4)}", "4 x27 cells"},
      {"{cells = cells(9, 9, 4), material = 4.0}", "4 x27 cells"},
      {"{cells = cells(9, 9, 4), material = 9}",
       "a stack's `material` is 9 but its cells make it 4: with `cells` the material is the "
       "lowest of them, and need not be given"},
      {"{cells = cells(9, 9, 0), shape = 1}",
       "a stack's `shape` is 0x1 but its cells fill 0x1ff: with `cells` the shape is theirs, "
       "and need not be given"},
      {"{cells = cells(9, 9, 0), shape = 0x80001ff, units = 4}", "9 x4 cut 0x1ff"},
      {"{cells = (function() local t = cells(6, 5, 0) for i = 7, 12 do t[i] = 6 end return t "
       "end)(), units = 24}",
       "5 x24 cut 0xfff cells"},
      {"{cells = (function() local t = cells(6, 5, 0) for i = 7, 12 do t[i] = 6 end return t "
       "end)(), units = 25}",
       "25 units is not a whole number of a 12-cell cut of several materials, which moves in "
       "whole items"},
      {"{cells = (function() local t = cells(6, 5, 0) for i = 7, 12 do t[i] = 6 end return t "
       "end)(), count = 2}",
       "5 x24 cut 0xfff cells"},
  };
  for (const auto& [spec, expected] : cases) EXPECT_EQ(give(spec), expected) << spec;
}

TEST_F(StackSpecTest, AStackWithCellsReadsBackAsATable) {
  ASSERT_EQ(give("{cells = cells(9, 9, 4)}"), "4 x27 cells");
  // Feeds the stack that was read from Lua back out through `held`. The shape comes back as the
  // full mask, 2^27 - 1 = 134217727, although a whole stack without cells reads as nil.
  inventory_->held_answer = inventory_->calls.back().stack;
  EXPECT_EQ(all("(function(s) return s.shape, s.count, #s.cells, s.cells[1], s.cells[27] "
                "end)(game.held(P))"),
            "ok: 134217727 1 27 9 4");
}

}  // namespace
}  // namespace orrvik_core::script
