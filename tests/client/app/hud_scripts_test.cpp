// The session's HUD scripts on the real HUD VM: the state the scripts see, the frames in
// which they run, and the notices of scripts that fail or loop.
#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "client/gui/toolkit.h"
#include "core/base/log.h"
#include "core/hud/frame.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/app/overlay_fixture.h"

namespace client::app {
namespace {

using orrvik_core::proto::StackDef;
using overlay_fixture::PlacedSession;
using overlay_fixture::stack;
using overlay_fixture::tool;
using overlay_fixture::Vm;
namespace state = orrvik_core::hud::state;
namespace frame = orrvik_core::hud::frame;

/// The texts the scripts drew in the last frame, in order.
std::vector<std::string> texts(const App& app) {
  // Commands of other kinds, such as images, are skipped, so comparing this list checks the drawn
  // text alone.
  std::vector<std::string> out;
  for (const auto& command : app.hud_vm->frame().commands) {
    if (const auto* text = std::get_if<frame::Text>(&command)) out.push_back(text->text);
  }
  return out;
}

/// A session with the real VM, placed, its player holding a hotbar of 9 slots with stacks in
/// slots 0 and 5 (the second of 30 units of an unnamed material 42).
struct HudSession : ::testing::Test {
  // The VM is chosen before the session is placed, and the stacks go in last, so each test starts
  // with a placed player and a filled hotbar.
  HudSession() : s(Vm::Real) {
    s.place();
    App& a = *s.app;
    // Material 42 is left out of the names on purpose: the state has to fall back to "#42" for the
    // stack in slot 5.
    a.material_names = {{0, "engine:air"}, {5, "stone"}};
    a.hotbar.assign(9, std::nullopt);
    a.hotbar[0] = stack(5, 54);
    a.hotbar[5] = stack(42, 30, 0b111, "chipped");
  }

  // An ASSERT that fails here returns from this helper, not from the calling test, which then runs
  // on without its script.
  void load(const std::string& mod_id, const std::string& source) {
    ASSERT_TRUE(s.app->hud_vm);
    ASSERT_TRUE(s.app->hud_vm->load(mod_id, source).has_value());
  }

  PlacedSession s;
};

TEST_F(HudSession, TheStateTakesTheSessionsView) {
  App& a = *s.app;
  // Positions are joined from chunk and offset with 16 blocks a chunk: x = 1 * 16 + 0.5 = 16.5, y
  // = -2 * 16 + 4 = -28, z = 3 * 16 + 15.25 = 63.25.
  a.camera = {.chunk = {1, -2, 3}, .offset = {0.5f, 4, 15.25f}};
  a.yaw = 6.25f;  // a little off +z: the wall's same cell
  a.pitch = 0.01f;
  a.sky.set_time(0.75f);
  a.selected_slot = 5;
  a.tools = {tool("pick", "Pickaxe", "block"), tool("chisel", "Chisel", "subnode")};
  // The index counts from zero, so 1 means the chisel and 2 would already be past the end.
  a.held_tool = 1;
  a.dig_progress = {{orrvik_core::SubNodePos{24, 14, 3}, 0.9996f}};
  a.hud_values["m"]["hp"] = state::Value{state::Number{7}};
  // The off hand is read from index 27 of this view, so the list needs at least 28 slots before
  // the stack can be put there.
  a.views["player:main"].slots.assign(28, std::nullopt);
  a.views["player:main"].slots[27] = stack(5, 3);

  const state::State st = a.hud_state();
  ASSERT_EQ(st.slots.size(), 9u);
  ASSERT_TRUE(st.slots[0] && st.slots[5]);
  EXPECT_EQ(*st.slots[0], (state::Carried{"stone", {}, std::nullopt, 54, 0, 5}));
  // The state keeps the raw 30 units and the shape mask; splitting them into blocks, nodes and a
  // count is left to what the scripts are given.
  EXPECT_EQ(*st.slots[5], (state::Carried{"#42", {}, "chipped", 30, 0b111, 42}));
  EXPECT_EQ(st.offhand, (state::Carried{"stone", {}, std::nullopt, 3, 0, 5}));
  // The wall's near cell, in local cells, with the material the store holds there.
  EXPECT_EQ(st.looking_at, (state::LookingAt{24, 14, 3, 5, "stone"}));
  EXPECT_EQ(st.tool, (state::HeldTool{"chisel", "Chisel", "subnode"}));
  EXPECT_EQ(st.x, 16.5);
  EXPECT_EQ(st.y, -28.0);
  EXPECT_EQ(st.z, 63.25);
  EXPECT_EQ(st.yaw, 6.25f);
  EXPECT_EQ(st.pitch, 0.01f);
  EXPECT_EQ(st.time_of_day, 0.75f);
  EXPECT_EQ(st.selected, 5u);
  // 0.9996 becomes 999.6 thousandths and is cut, not rounded, so a dig that is not finished does
  // not read as 1000.
  EXPECT_EQ(st.dig, 999);
  ASSERT_EQ(st.hud_values.size(), 1u);
  EXPECT_EQ(st.hud_values.at("m").at("hp"), (state::Value{state::Number{7}}));

  // Held tool 2 of 2, no dig, no own view: all absent.
  a.held_tool = 2;
  a.dig_progress.reset();
  a.views.clear();
  const state::State bare = a.hud_state();
  EXPECT_EQ(bare.tool, std::nullopt);
  EXPECT_EQ(bare.dig, std::nullopt);
  EXPECT_EQ(bare.offhand, std::nullopt);
}

// Progress is clamped to 0..1 and then cut to whole thousandths. NaN needs its own answer, 0,
// because converting it to an integer is undefined in C++, while infinity clamps to 1000 like any
// value over 1.
TEST_F(HudSession, DigFractionsBecomeThousandths) {
  struct Case {
    float progress;
    std::uint16_t want;
  };
  for (const Case& c :
       {Case{0.9996f, 999}, Case{0.0f, 0}, Case{0.5f, 500}, Case{1.0f, 1000}, Case{3.0f, 1000},
        Case{-0.2f, 0}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
        Case{std::numeric_limits<float>::infinity(), 1000}}) {
    s.app->dig_progress = {{orrvik_core::SubNodePos{}, c.progress}};
    EXPECT_EQ(s.app->hud_state().dig, c.want) << c.progress;
  }
}

// The session counts slots from 0 and Lua from 1, so slots 0 and 5 must arrive as keys 1 and 6 and
// the selected slot 0 as 1. The script sorts the keys because pairs() gives them in no fixed
// order.
TEST_F(HudSession, ScriptsSeeSlotsCountedFromOne) {
  load("m", R"lua(
    hud.on_draw(function(s)
      local keys = {}
      for k in pairs(s.carried) do keys[#keys + 1] = k end
      table.sort(keys)
      hud.text{text = string.format("selected %d slots %d carried %s", s.selected, s.slots,
                                    table.concat(keys, ","))}
      local six = s.carried[6]
      hud.text{text = string.format("%s %d+%d count %d dig %s tool %s looking %s",
                                    six.name, six.blocks, six.nodes, six.count,
                                    tostring(s.dig), tostring(s.tool),
                                    s.looking_at and s.looking_at.name or "nothing")}
    end)
  )lua");
  s.app->dig_progress = {{orrvik_core::SubNodePos{}, 0.9996f}};
  s.app->tools = {tool("a", "A", "block"), tool("b", "B", "block"), tool("c", "C", "block")};
  s.app->held_tool = 3;  // past the table
  s.app->run_hud_scripts();
  // The 30 units of slot 6 show as 1 block and 3 nodes (27 + 3), and as a count of 10 because its
  // mask 0b111 has three cells (30 / 3). The dig is the cut 999 thousandths, given to Lua as
  // 0.999.
  EXPECT_EQ(texts(*s.app),
            (std::vector<std::string>{"selected 1 slots 9 carried 1,6",
                                      "#42 1+3 count 10 dig 0.999 tool nil looking stone"}));
  EXPECT_TRUE(s.app->notices.empty());
}

TEST_F(HudSession, BeforeThePlayerIsPlacedNoScriptRuns) {
  // The script raises an error if it runs at all, so a single run would leave a notice behind.
  load("m", "hud.on_draw(function(s) error('never') end)");
  // Without the predictor the session counts as not placed. The frame number staying at 0 shows
  // that the VM did not even begin a frame.
  s.app->predictor.reset();
  for (int i = 0; i < 3; ++i) s.app->run_hud_scripts();
  EXPECT_EQ(s.app->hud_vm->frame_no(), 0u);
  EXPECT_TRUE(s.app->notices.empty());
}

// A plain TEST, since the HudSession fixture is built with the real VM.
TEST(HudScriptsWithoutAVm, NothingRunsAndNothingIsSaid) {
  PlacedSession s(Vm::None);
  s.place();
  ASSERT_EQ(s.app->hud_vm, nullptr);
  s.app->run_hud_scripts();
  EXPECT_TRUE(s.app->notices.empty());
}

TEST_F(HudSession, AScriptFailingEveryFrameGivesANoticePerFailureUntilSwitchedOff) {
  orrvik_core::log::Capture log;
  // The error text has two lines; the notices expected below carry the first one alone.
  load("bad", "hud.on_draw(function(s) error('boom\\nsecond line') end)");
  load("good", "hud.on_draw(function(s) hud.text{text = 'still drawn'} end)");

  std::vector<int> failing_frames;
  std::size_t seen = 0;
  // A hundred frames leave room to spare: at a gap of 13 the failures fall on frames 1, 14, 27, 40
  // and 53, and the rest show that a script switched off stays quiet.
  for (int f = 1; f <= 100; ++f) {
    s.app->run_hud_scripts();
    EXPECT_EQ(texts(*s.app), std::vector<std::string>{"still drawn"}) << f;
    // Either a new notice or a log line without one marks the frame as failing, so the two cannot
    // drift apart unseen.
    if (s.app->notices.size() != seen || log.count("HUD script") != failing_frames.size()) {
      failing_frames.push_back(f);
      seen = s.app->notices.size();
    }
  }
  // One notice a failure, the failures a sit-out apart, five in all.
  ASSERT_EQ(failing_frames.size(), 5u);
  EXPECT_EQ(failing_frames[0], 1);
  for (std::size_t i = 1; i < failing_frames.size(); ++i) {
    const int gap = failing_frames[i] - failing_frames[i - 1];
    // Twelve frames out may be counted with or without the failing frame itself; the next check
    // demands that the gaps are at least all alike.
    EXPECT_TRUE(gap == 12 || gap == 13) << gap;
    EXPECT_EQ(gap, failing_frames[1] - failing_frames[0]);
  }
  ASSERT_EQ(s.app->notices.size(), 5u);
  EXPECT_EQ(s.app->notices[0],
            "bad's HUD script failed: bad/hud.lua:1: boom; it will sit out 12 frames");
  EXPECT_EQ(s.app->notices[4],
            "bad's HUD script failed: bad/hud.lua:1: boom; it is switched off for this session");
  EXPECT_EQ(log.count("warning bad's HUD script"), 5u);
}

// An endless loop has to end in the same frame, with the other script's text still drawn and the
// notice naming the budget, not a script error.
TEST_F(HudSession, AScriptThatLoopsIsStoppedByTheBudgetAndTheOthersRun) {
  load("spin", "hud.on_draw(function(s) while true do end end)");
  load("good", "hud.on_draw(function(s) hud.text{text = 'ok'} end)");
  s.app->run_hud_scripts();
  EXPECT_EQ(texts(*s.app), std::vector<std::string>{"ok"});
  EXPECT_EQ(s.app->notices,
            std::vector<std::string>{"spin's HUD script went over its 200000 instruction frame "
                                     "budget; it will sit out 12 frames"});
}

TEST_F(HudSession, HudArtResolvesTheImagesOfTheLastRunThatHaveArrived) {
  gui::Toolkit ui;
  pictures::Hash held{};
  // Thirty-two bytes of 0xab are the hash that the script writes as 'ab' repeated 32 times, 64 hex
  // digits.
  held.fill(0xab);
  s.app->pictures.insert(held, texture::Image::missing());
  load("m", R"lua(
    hud.on_draw(function(s)
      hud.image{w = 16, h = 16, hash = ('ab'):rep(32)}
      hud.image{w = 16, h = 16, hash = ('cd'):rep(32)}
      hud.image{x = 20, w = 16, h = 16, hash = ('ab'):rep(32)}
    end)
  )lua");
  EXPECT_TRUE(s.app->hud_art(ui).empty());  // nothing has run yet

  s.app->run_hud_scripts();
  const pictures::Resolved art = s.app->hud_art(ui);
  // The script names this picture twice, at two places, and still it makes a single entry.
  ASSERT_EQ(art.entries.size(), 1u);  // the picture that has not arrived is left out
  const auto drawable = art.get(held);
  ASSERT_TRUE(drawable.has_value());
  EXPECT_EQ(drawable->width, 16u);
  EXPECT_NE(drawable->texture, 0u);
  EXPECT_EQ(s.app->hud_art(ui), art);  // the same texture on the next frame

  PlacedSession without(Vm::None);
  without.place();
  EXPECT_TRUE(without.app->hud_art(ui).empty());
}

}  // namespace
}  // namespace client::app
