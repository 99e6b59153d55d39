// The HUD script VM: what scripts draw through the `hud` table, the state table they see,
// how failures are contained, and what hostile scripts cannot do.
#include "core/script/hud_vm/hud_vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/script/hud_vm/hud_table.h"
#include "core/script/mod_log.h"

namespace orrvik_core::script::hud_vm {
namespace {

namespace frame = hud::frame;
namespace state = hud::state;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stack of "stone" with detail "worn" and material 7. Only the parts that change how an amount
// is shown vary: shape 0 without cells is a stack of whole blocks.
state::Carried stack(std::uint32_t units, std::uint32_t shape = 0,
                     std::vector<std::uint16_t> cells = {}) {
  return state::Carried{"stone", std::move(cells), "worn", units, shape, 7};
}

// Holds one VM at a time. Tests that loop over cases call SetUp() again for each case, so scripts,
// fault counts and pauses from one case cannot reach the next.
class HudVmTest : public ::testing::Test {
 protected:
  void SetUp() override { make(Limits{}); }

  // Replaces the current VM with one under `limits`. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void make(const Limits& limits) {
    auto made = HudVm::new_(limits);
    ASSERT_TRUE(made) << made.error().message();
    // emplace destroys the VM held before, and the scripts loaded into it go with it.
    vm_.emplace(std::move(*made));
  }

  void load(std::string_view mod, std::string_view source) {
    auto loaded = vm_->load(mod, source);
    ASSERT_TRUE(loaded) << loaded.error().detail();
  }

  /// Loads a script of mod "m" whose draw function runs `body`, draws one frame and answers
  /// its commands (failing the test when the script faulted).
  std::vector<frame::Command> drawn(const std::string& body, const state::State& s = {}) {
    // The body gets lines of its own, so the closing `end` still counts when the body is long or
    // ends in a comment.
    load("m", "hud.on_draw(function(state)\n" + body + "\nend)");
    auto faults = vm_->draw(s);
    EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults[0].message);
    return vm_->frame().commands;
  }

  /// The one command `body` draws.
  frame::Command one(const std::string& body) {
    auto commands = drawn(body);
    EXPECT_EQ(commands.size(), 1u);
    // EXPECT does not stop the test, so a default command is returned rather than reading the
    // first element of an empty vector.
    return commands.empty() ? frame::Command{} : commands[0];
  }

  /// The error `call` raises inside a draw function (caught by the script and drawn as text).
  std::string error_of(const std::string& call) {
    // The script catches the error itself, so the frame has no fault and the text can be read back
    // as a draw command. It is cut to 500 bytes because a HUD string may have 512; a longer
    // message would raise an error of its own here.
    auto commands = drawn("local ok, e = pcall(function() " + call +
                          " end)\nhud.text{text = ok and 'no error' or tostring(e):sub(1, 500)}");
    if (commands.size() != 1) return "(nothing drawn)";
    return std::get<frame::Text>(commands[0]).text;
  }

  /// The fault messages of one frame.
  std::vector<std::string> messages(const state::State& s = {}) {
    // Every call draws a whole frame. Calling this twice moves the VM on by two frames, which
    // matters for scripts that are sitting out.
    std::vector<std::string> out;
    for (const Fault& fault : vm_->draw(s)) out.push_back(fault.message);
    return out;
  }

  std::optional<HudVm> vm_;
};

// ---- The hud table ----

TEST_F(HudVmTest, ATextOfOnlyHiIsTopLeftSize24OpaqueWhite) {
  // Only `text` is given, so every other field shows its default: top left, position 0, size 24,
  // opaque white.
  auto text = std::get<frame::Text>(one("hud.text{text = 'hi'}"));
  EXPECT_EQ(text, (frame::Text{frame::Anchor::TopLeft, 0, 0, 24, frame::kOpaqueWhite, "hi"}));
}

TEST_F(HudVmTest, FieldReadingRules) {
  // The same three colour components end in different alphas. A rect without a fourth component
  // gets 160, while a text gets 255.
  const frame::Colour red_160 = frame::Colour::of(255, 0, 0, 160);
  const frame::Colour red = frame::Colour::of(255, 0, 0, 255);
  // Numbers are cut towards zero and clamped to the field, so x = 40000 becomes 32767, y = -1.9
  // becomes -1 and w = -5 becomes 0. NaN becomes 0. A numeric string serves as a number and a
  // number as text. In the last colour 300 becomes 255, -4 and NaN become 0, 2.9 becomes alpha 2,
  // and the fifth entry is ignored.
  auto commands = drawn(R"lua(
    hud.rect{anchor = 'center', colour = {255, 0, 0}}
    hud.text{text = 'r', colour = {255, 0, 0}}
    hud.rect{x = 40000, y = -1.9, w = -5, h = 0/0}
    hud.text{size = 1e9, x = '12', anchor = 'bottom_right', text = 7}
    hud.rect{colour = {300, -4, 0/0, 2.9, 99}}
  )lua");
  ASSERT_EQ(commands.size(), 5u);
  auto centre = std::get<frame::Rect>(commands[0]);
  EXPECT_EQ(centre.anchor, frame::Anchor::Centre);
  EXPECT_EQ(centre.colour, red_160);
  EXPECT_EQ(std::get<frame::Text>(commands[1]).colour, red);
  auto clamps = std::get<frame::Rect>(commands[2]);
  EXPECT_EQ(clamps.x, 32767);
  EXPECT_EQ(clamps.y, -1);
  EXPECT_EQ(clamps.w, 0);
  EXPECT_EQ(clamps.h, 0);
  auto big = std::get<frame::Text>(commands[3]);
  EXPECT_EQ(big.size, 65535);
  EXPECT_EQ(big.x, 12);
  EXPECT_EQ(big.anchor, frame::Anchor::BottomRight);
  EXPECT_EQ(big.text, "7");
  EXPECT_EQ(std::get<frame::Rect>(commands[4]).colour, frame::Colour::of(255, 0, 0, 2));
}

TEST_F(HudVmTest, BarFillIsThousandthsClamped) {
  // The fraction is multiplied by 1000 and cut, not rounded: 0.4567 gives 456.7 and so 456. Fills
  // of 2 and -1 stop at the ends, 1000 and 0, and NaN counts as 0.
  auto commands = drawn(R"lua(
    hud.bar{fill = 0.4567}
    hud.bar{fill = 2}
    hud.bar{fill = -1}
    hud.bar{fill = 0/0, w = 10, colour = {1, 2, 3, 4}}
  )lua");
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(std::get<frame::Bar>(commands[0]).fill, 456);
  EXPECT_EQ(std::get<frame::Bar>(commands[1]).fill, 1000);
  EXPECT_EQ(std::get<frame::Bar>(commands[2]).fill, 0);
  auto last = std::get<frame::Bar>(commands[3]);
  EXPECT_EQ(last.fill, 0);
  EXPECT_EQ(last.w, 10);
  EXPECT_EQ(last.colour, frame::Colour::of(1, 2, 3, 4));
  // Giving `colour` does not touch the background, which keeps its own default.
  EXPECT_EQ(last.background, frame::kTranslucentBlack);
}

TEST_F(HudVmTest, ImageHashes) {
  // Upper-case digits are accepted: each pair 'AA' is one byte 0xAA, and 64 characters make the 32
  // bytes.
  const std::string upper(64, 'A');
  auto image = std::get<frame::Image>(one("hud.image{hash = '" + upper + "', w = 16, h = 8}"));
  EXPECT_EQ(image.hash, (std::array<std::uint8_t, 32>{[] {
              std::array<std::uint8_t, 32> a{};
              a.fill(0xAA);
              return a;
            }()}));
  EXPECT_EQ(image.w, 16);
}

TEST_F(HudVmTest, ParseHashRefusals) {
  // The length is checked before any digit is read, so a short text is refused for its size even
  // though its characters are hex.
  EXPECT_EQ(parse_hash("ab").error().text,
            "`ab` is not a content hash: expected 64 hex characters, got 2");
  // The bad pair starts at character 10, an even offset, so it is read as one pair and can be
  // quoted whole.
  EXPECT_EQ(parse_hash(std::string(10, '0') + "zz" + std::string(52, '0')).error().text,
            "`zz` is not hex");
  // "é" is two bytes: at an odd offset every pair around it splits it.
  EXPECT_EQ(parse_hash("0" + std::string("é") + std::string(61, '0')).error().text,
            "a content hash must be plain ASCII hex");
  // At offset 0 the two bytes of the é fill one pair exactly, so it can be quoted like any other
  // pair that is not hex.
  EXPECT_EQ(parse_hash("é" + std::string(62, '0')).error().text, "`é` is not hex");
  // Both cases may be mixed. '0f' gives 0x0F, 'F0' gives 0xF0, and the 60 ones give 0x11 for each
  // remaining byte.
  auto mixed = parse_hash("0fF0" + std::string(60, '1'));
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], 0x0F);
  EXPECT_EQ((*mixed)[1], 0xF0);
  EXPECT_EQ((*mixed)[31], 0x11);
}

TEST_F(HudVmTest, IconCells) {
  // Cell 1 is 3000, cell 2 is overwritten with NaN and reads as 0, and cell 27 would be 81000 and
  // stops at 65535.
  auto commands = drawn(R"lua(
    local cells = {}
    for i = 1, 27 do cells[i] = i * 3000 end
    cells[2] = 0/0
    hud.icon{material = 70000, shape = 2^40, cells = cells}
    hud.icon{material = 5}
  )lua");
  ASSERT_EQ(commands.size(), 2u);
  auto full = std::get<frame::Icon>(commands[0]);
  EXPECT_EQ(full.material, 65535);
  // 134217727 is 2^27 - 1, one bit for each of the 27 cells. 2^40 is above it and is clamped to
  // it.
  EXPECT_EQ(full.shape, 134217727u);
  ASSERT_EQ(full.cells.size(), 27u);
  EXPECT_EQ(full.cells[0], 3000);
  EXPECT_EQ(full.cells[1], 0);
  EXPECT_EQ(full.cells[26], 65535);
  EXPECT_EQ(full.size, 48);
  auto whole = std::get<frame::Icon>(commands[1]);
  // Leaving `cells` out is allowed and gives an empty list. The error table below shows that an
  // empty table given by the script is refused.
  EXPECT_TRUE(whole.cells.empty());
  EXPECT_EQ(whole.material, 5);
}

TEST_F(HudVmTest, ErrorTextsOfTheHudFunctions) {
  const struct {
    std::string call;
    std::string error;
  } cases[] = {
      {"hud.image{hash = 'ab'}", "`ab` is not a content hash: expected 64 hex characters, got 2"},
      {"hud.image{hash = ('0'):rep(62) .. 'zz'}", "`zz` is not hex"},
      {"hud.image{}", "`` is not a content hash: expected 64 hex characters, got 0"},
      {"hud.icon{cells = {}}",
       "hud.icon: `cells` has 0 entries; it is one per cell of a block, 27"},
      {"hud.hide_builtin('hotbar')",
       "`hotbar` is not an engine HUD element: the engine draws crosshair. Chat and the "
       "settings screen are not on this list and cannot be hidden — moderation and rebinding "
       "have to work whatever a server pushes."},
      {"hud.rect{anchor = 'middle'}",
       "`middle` is not an anchor: expected one of top_left, top, top_right, left, centre, "
       "right, bottom_left, bottom, bottom_right"},
      {"hud.text{text = ('x'):rep(513)}",
       "that text is 513 bytes, over the 512 a HUD string may be"},
  };
  for (const auto& c : cases) {
    // A new VM for each case; otherwise the scripts of earlier cases would still be loaded and
    // draw as well.
    SetUp();
    // Only the end of the message is compared, since something may stand in front of it once it
    // has passed through pcall.
    EXPECT_THAT(error_of(c.call), EndsWith(c.error)) << c.call;
  }
}

// When a call has several bad fields, the first one read decides the error. Keeping the reading
// order keeps these messages the same for script authors, so a field cannot be moved in the
// reading code without changing what a script sees.
TEST_F(HudVmTest, ConversionErrorsAndTheFirstBadFieldInReadingOrder) {
  const struct {
    std::string call;
    std::string part;
  } cases[] = {
      {"hud.text()", "expected a table, got nil"},
      {"hud.rect('x')", "expected a table, got string"},
      {"hud.on_draw(5)", "expected a function, got integer"},
      {"hud.hide_builtin()", "expected a string, got nil"},
      {"hud.log({})", "expected a string, got table"},
      {"hud.rect{w = {}}", "field `w`"},
      {"hud.rect{x = 'ten'}", "field `x`"},
      // anchor is read before w, and the hash is parsed after every other field.
      {"hud.rect{w = {}, anchor = 'nowhere'}", "`nowhere` is not an anchor"},
      {"hud.image{hash = 'ab', h = {}}", "field `h`"},
      {"hud.bar{colour = {1, {}}}", "field `colour`"},
      {"hud.icon{cells = 5}", "field `cells`"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Compares a fragment only: the text around the field name or the type is not fixed by this
    // test.
    EXPECT_THAT(error_of(c.call), HasSubstr(c.part)) << c.call;
  }
}

TEST_F(HudVmTest, ScreenIs1080AndCrosshairHides) {
  auto commands = drawn(
      "hud.text{text = tostring(hud.screen())}\nhud.hide_builtin('crosshair')\n"
      "hud.hide_builtin('crosshair')");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<frame::Text>(commands[0]).text, "1080");
  // Hiding the crosshair twice is no error and leaves one entry, because `hidden` is a set.
  EXPECT_EQ(vm_->frame().hidden, std::set<frame::Builtin>{frame::Builtin::Crosshair});
}

TEST_F(HudVmTest, LogWritesOneEscapedLineNamingTheMod) {
  // The capture has to exist before the script runs, or the line would be missed.
  log::Capture capture;
  drawn("hud.log('hello\\nthere')");
  // The newline is written as \x0a, so text from a script cannot start a log line of its own. The
  // mod id follows as a separate field.
  EXPECT_TRUE(capture.contains("info \"hello\\x0athere\" mod_id=m"))
      << ::testing::PrintToString(capture.lines());
}

TEST(HudLogLimiter, WritesItsRateEachSecondAndNotesOnlyANewRunOfDrops) {
  using V = mod_log::LineLimiter::Verdict;
  using std::chrono::milliseconds;
  mod_log::LineLimiter limiter(3);
  // The times handed to the limiter are offsets from this fixed point, so the test covers three
  // seconds without waiting.
  const auto t0 = mod_log::LineLimiter::Clock::time_point{} + std::chrono::hours(1);
  // With a rate of 3, the first three lines at 0 ms are written, the fourth is dropped with a note
  // and the fifth silently. At 999 ms the same second is still running, so the line is dropped.
  const struct {
    int at_ms;
    std::vector<V> verdicts;  // of lines offered one after another at that time
  } steps[] = {
      {0, {V::Write, V::Write, V::Write, V::Note, V::Drop}},
      {999, {V::Drop}},
      // A new second writes again; its drops continue the run, so no second note.
      {1000, {V::Write, V::Write, V::Write, V::Drop}},
      // A second without drops ends the run: the next drop is noted again.
      {2000, {V::Write}},
      {3000, {V::Write, V::Write, V::Write, V::Note, V::Drop}},
  };
  // One limiter goes through all the steps, and each step depends on the drops of the one before,
  // so their order matters.
  for (const auto& step : steps) {
    for (std::size_t i = 0; i < step.verdicts.size(); ++i) {
      EXPECT_EQ(limiter.admit(t0 + milliseconds(step.at_ms)), step.verdicts[i])
          << "at " << step.at_ms << " ms, line " << i;
    }
  }
}

TEST_F(HudVmTest, ALogFloodWritesAFewLinesASecondAndOneNote) {
  log::Capture capture;
  // Each frame offers 20 lines of 4000 bytes, twice what a whole second may write, so lines are
  // dropped from the first frame on.
  load("m", "hud.on_draw(function() for i = 1, 20 do hud.log(('x'):rep(4000)) end end)");
  const auto start = std::chrono::steady_clock::now();
  for (int frame = 0; frame < 60; ++frame) EXPECT_TRUE(vm_->draw({}).empty());
  // The cast drops the fraction, so the bounds below add one for the second already begun: 2.3
  // seconds of drawing counts as 2 and allows 30 lines.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::size_t lines = 0;
  std::size_t notes = 0;
  std::size_t bytes = 0;
  for (const std::string& line : capture.lines()) {
    // The capture may hold lines that did not come from this script; only those naming the mod
    // count.
    if (line.find("mod_id=m") == std::string::npos) continue;
    bytes += line.size();
    if (line.find("hud.log wrote more than 10 lines a second") != std::string::npos) {
      ++notes;
    } else {
      ++lines;
    }
  }
  // 1,200 lines offered; at most 10 in each second begun while drawing.
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, 10u * static_cast<std::size_t>(seconds + 1));
  // Every second of the loop has drops, so it is one unbroken run and gets a single note however
  // long the drawing takes.
  EXPECT_EQ(notes, 1u);
  // 4200 leaves 200 bytes a line for what the log adds to the 4000, and the extra second leaves
  // room for the note.
  EXPECT_LE(bytes, 4200u * 10u * static_cast<std::size_t>(seconds + 2));
}

TEST_F(HudVmTest, The513thPushFailsAndACatchingScriptKeepsIts512) {
  // The assert runs inside the script. If the 513th push succeeded or failed with another text,
  // the script would fault and drawn() would report it. The script catches the refusal and ends
  // normally, so its 512 commands are kept.
  auto commands = drawn(R"lua(
    for i = 1, 512 do hud.rect{} end
    local ok, e = pcall(hud.rect, {})
    assert(not ok and e:find('this frame already has 512 draw commands, which is all it may have', 1, true))
  )lua");
  EXPECT_EQ(commands.size(), 512u);
}

// ---- Loading ----

TEST_F(HudVmTest, TheEnvironmentHoldsOnlyTheSafeGlobals) {
  // pairs visits names in no fixed order, so they are sorted before being joined. A global added
  // to the environment, or one missing from it, changes this text.
  auto commands = drawn(R"lua(
    local names = {}
    for k in pairs(_G) do names[#names + 1] = k end
    table.sort(names)
    hud.text{text = table.concat(names, ' ')}
    hud.text{text = tostring(_G == _G._G)}
  )lua");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<frame::Text>(commands[0]).text,
            "_G __orrvik_on_draw assert error getmetatable hud ipairs math next pairs pcall "
            "rawequal rawget "
            "rawlen rawset select setmetatable string table tonumber tostring type");
  // _G must be the environment the script really runs in, not another table with wider contents.
  EXPECT_EQ(std::get<frame::Text>(commands[1]).text, "true");
}

TEST_F(HudVmTest, LoadFailuresAddNoScript) {
  // Loading runs the source once, so a syntax error, a runtime error and an endless loop can each
  // fail it. The instruction budget applies here as it does to a frame.
  const struct {
    std::string source;
    std::string detail;
  } cases[] = {
      {"hud.on_draw(", "m/hud.lua:1:"},
      {"error('boom')", "m/hud.lua:1: boom"},
      {"while true do end", "orrvik: instruction budget exceeded"},
      {"\x1bLua", "attempt to load a binary chunk"},
  };
  for (const auto& c : cases) {
    // The same VM is used for all the cases, so a failed load must leave it fit for the next one.
    auto loaded = vm_->load("m", c.source);
    ASSERT_FALSE(loaded) << c.source;
    EXPECT_TRUE(loaded.error().is<hud_vm_error::Load>());
    EXPECT_EQ(loaded.error().message(), "mod `m` failed to load");
    // message() names only the mod; the reason from Lua or from the VM is in detail().
    EXPECT_THAT(loaded.error().detail(), HasSubstr(c.detail));
  }
  EXPECT_TRUE(vm_->scripts().empty());
}

TEST_F(HudVmTest, ANinthScriptIsRefusedAndTheEightGoOn) {
  for (int i = 0; i < 8; ++i)
    load("m" + std::to_string(i), "hud.on_draw(function() hud.rect{} end)");
  // The source of the ninth is valid, so only the count can be the reason for the refusal.
  auto ninth = vm_->load("late", "hud.on_draw(function() hud.rect{} end)");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().detail(),
            "this server has already pushed 8 HUD scripts, which is all a client will run");
  EXPECT_TRUE(vm_->draw({}).empty());
  // One rect from each of the eight: the refused script draws nothing and takes nothing from the
  // others.
  EXPECT_EQ(vm_->frame().commands.size(), 8u);
}

TEST_F(HudVmTest, DrawFunctionsAndWhatLoadingDrew) {
  // The second on_draw replaces the first, so a frame runs only the function drawing w = 3.
  load("twice",
       "hud.rect{w = 1}\nhud.on_draw(function() hud.rect{w = 2} end)\n"
       "hud.on_draw(function() hud.rect{w = 3} end)");
  load("never", "hud.rect{w = 4}");
  EXPECT_EQ(vm_->frame().commands.size(), 2u);  // drawn while loading, not yet cleared
  EXPECT_TRUE(vm_->draw({}).empty());
  // The first draw clears the two rects pushed while loading. "never" has no draw function, so it
  // adds nothing and is not a fault either.
  ASSERT_EQ(vm_->frame().commands.size(), 1u);
  EXPECT_EQ(std::get<frame::Rect>(vm_->frame().commands[0]).w, 3);
  // Only draw() counts frames; the two loads did not.
  EXPECT_EQ(vm_->frame_no(), 1u);
}

// ---- Faults ----

TEST_F(HudVmTest, AScriptFailingEveryFrameSitsOutThenIsSwitchedOff) {
  load("m", "hud.on_draw(function() error('broken') end)");
  std::vector<std::uint64_t> failed_at;
  std::vector<Fault> last;
  // 80 frames go well past the fifth failure, so a script that ran again after being switched off
  // would show up in `failed_at`.
  for (std::uint64_t n = 1; n <= 80; ++n) {
    auto faults = vm_->draw({});
    if (faults.empty()) continue;
    failed_at.push_back(n);
    last = faults;
    if (failed_at.size() < 5) {
      EXPECT_EQ(faults[0].message,
                "m's HUD script failed: m/hud.lua:1: broken; it will sit out 12 frames");
      EXPECT_FALSE(faults[0].switched_off);
    }
  }
  // The pause is counted from the failing frame itself: after a failure in frame 1 the script runs
  // again in frame 1 + 12 = 13, so it misses frames 2 to 12.
  EXPECT_EQ(failed_at, (std::vector<std::uint64_t>{1, 13, 25, 37, 49}));
  ASSERT_EQ(last.size(), 1u);
  // The fifth failure is the last. Its message announces the end instead of another pause, and the
  // flag says the same to the caller.
  EXPECT_EQ(last[0].message,
            "m's HUD script failed: m/hud.lua:1: broken; it is switched off for this session");
  EXPECT_TRUE(last[0].switched_off);
  EXPECT_TRUE(std::holds_alternative<Off>(vm_->scripts()[0].state));
}

TEST_F(HudVmTest, FaultsCountOverTheSessionBetweenGoodFrames) {
  // `n` counts the script's own runs, and every third one fails. With the pauses the faults fall
  // in frames 3, 17, 31, 45 and 59, so 400 is only a ceiling that ends the loop if the script is
  // never switched off.
  load("m", "local n = 0\nhud.on_draw(function() n = n + 1 if n % 3 == 0 then error('x') end end)");
  int faults = 0;
  bool off = false;
  for (int frame = 0; frame < 400 && !off; ++frame)
    for (const Fault& f : vm_->draw({})) {
      ++faults;
      off = f.switched_off;
    }
  EXPECT_TRUE(off);
  // Two good frames lie between one fault and the next and do not reset the count.
  EXPECT_EQ(faults, 5);
}

TEST_F(HudVmTest, OnlyTheFirstLineOfAnErrorTrimmed) {
  // Level 0 keeps Lua from putting the file and line in front, so the text starts with the spaces.
  // They are trimmed, as are the spaces and the \r before the line break.
  load("m", "hud.on_draw(function() error('  first line  \\r\\nsecond line', 0) end)");
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "m's HUD script failed: first line; it will sit out 12 frames"});
}

TEST_F(HudVmTest, AHugeErrorReachesTheWarningCut) {
  // The text is 10,000 bytes on one line, so taking the first line does not shorten it and only
  // the cut can.
  load("m", "hud.on_draw(function() error(('é'):rep(5000), 0) end)");
  auto faults = messages();
  ASSERT_EQ(faults.size(), 1u);
  // 512 bytes of the text at most (256 whole characters here), then an ellipsis.
  EXPECT_EQ(
      faults[0], "m's HUD script failed: " + [] {
        std::string cut;
        for (int i = 0; i < 256; ++i) cut += "é";
        return cut;
      }() + "…; it will sit out 12 frames");
}

TEST_F(HudVmTest, AFailingScriptIsRewoundWhileEarlierOnesStay) {
  load("a", "hud.on_draw(function() hud.text{text = 'a'} hud.hide_builtin('crosshair') end)");
  // "b" pushes a text and hides the crosshair before it fails. Its text has to go, but the
  // crosshair must stay hidden because "a" had already hidden it: the rewind returns to what stood
  // before "b" ran instead of undoing each call.
  load(
      "b",
      "hud.on_draw(function() hud.text{text = 'b'} hud.hide_builtin('crosshair') error('no') end)");
  load("c", "hud.on_draw(function() hud.text{text = 'c'} end)");
  EXPECT_EQ(vm_->draw({}).size(), 1u);
  ASSERT_EQ(vm_->frame().commands.size(), 2u);
  EXPECT_EQ(std::get<frame::Text>(vm_->frame().commands[0]).text, "a");
  // "c" comes after the failure and still draws, directly behind what "a" left.
  EXPECT_EQ(std::get<frame::Text>(vm_->frame().commands[1]).text, "c");
  EXPECT_EQ(vm_->frame().hidden.size(), 1u);
}

TEST_F(HudVmTest, ACrosshairHiddenOnlyByTheFailingScriptShows) {
  load("a", "hud.on_draw(function() hud.text{text = 'a'} end)");
  load("b", "hud.on_draw(function() hud.hide_builtin('crosshair') error('no') end)");
  EXPECT_EQ(vm_->draw({}).size(), 1u);
  // The opposite of the test above: nobody hid the crosshair before "b", so the rewind leaves the
  // set empty.
  EXPECT_TRUE(vm_->frame().hidden.empty());
  EXPECT_EQ(vm_->frame().commands.size(), 1u);
}

// ---- Hostile scripts: each ends as a fault within the frame; the others still draw ----

TEST_F(HudVmTest, HostileDrawFunctionsEndAsFaultsWhileOthersDraw) {
  // The budget has to hold where a script might slip past it. A pcall cannot swallow the error and
  // go on, work inside one library call such as a pattern match is charged, and so is turning an
  // error value into text through its __tostring.
  const struct {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"endless loop", "while true do end",
       "m's HUD script went over its 200000 instruction frame budget; it will sit out 12 frames"},
      {"pcall loop", "while true do pcall(function() while true do end end) end",
       "m's HUD script went over its 200000 instruction frame budget; it will sit out 12 frames"},
      {"pattern bomb", "local s = ('a'):rep(5000) s:find('a-a-a-a-b')",
       "m's HUD script went over its 200000 instruction frame budget; it will sit out 12 frames"},
      {"pattern bomb by function", "string.match(('a'):rep(5000), '.-.-.-.-b')",
       "m's HUD script went over its 200000 instruction frame budget; it will sit out 12 frames"},
      // Allocation is charged: one frame's budget makes some 12 MB, under the cap, and ends.
      {"memory bomb", "local s = 'x' local t = {} for i = 1, 40 do s = s .. s t[i] = s end",
       "went over its 200000 instruction frame budget"},
      {"huge text", "local s = 'x' for i = 1, 24 do s = s .. s end hud.text{text = s}",
       "went over its 200000 instruction frame budget"},
      {"huge hash", "local s = 'x' for i = 1, 24 do s = s .. s end hud.image{hash = s}",
       "went over its 200000 instruction frame budget"},
      {"many commands", "for i = 1, 600 do hud.rect{} end",
       "this frame already has 512 draw commands, which is all it may have"},
      {"draw call loop", "while true do pcall(hud.rect, {}) end",
       "went over its 200000 instruction frame budget"},
      {"log flood", "while true do hud.log('spam') end",
       "went over its 200000 instruction frame budget"},
      {"error in error", "error(setmetatable({}, {__tostring = function() while true do end end}))",
       "went over its 200000 instruction frame budget"},
      {"deep recursion", "local function f() return 1 + f() end f()",
       "went over its 200000 instruction frame budget"},
      {"C stack recursion",
       "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) local _ = t.x",
       "stack overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new VM, since "m" is left sitting out by the case before.
    SetUp();
    load("before", "hud.on_draw(function() hud.text{text = 'before'} end)");
    // "m" is loaded between the two others, so a rewind that took too much would lose "before",
    // and a frame given up at the failure would lose "after".
    load("m", std::string("hud.on_draw(function()\n") + c.body + "\nend)");
    load("after", "hud.on_draw(function() hud.text{text = 'after'} end)");
    const auto start = std::chrono::steady_clock::now();
    auto faults = messages();
    const auto took = std::chrono::steady_clock::now() - start;
    // A wide margin for slow machines; it catches a script that is stopped far too late, not small
    // changes in speed.
    EXPECT_LT(took, std::chrono::seconds(5));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_THAT(faults[0], HasSubstr(c.message));
    EXPECT_THAT(faults[0], StartsWith("m's HUD script "));
    // "many commands" fills the frame up to 512 before it fails. Only because its rects are taken
    // back does "after" find room to draw.
    ASSERT_EQ(vm_->frame().commands.size(), 2u);
    EXPECT_EQ(std::get<frame::Text>(vm_->frame().commands[0]).text, "before");
    EXPECT_EQ(std::get<frame::Text>(vm_->frame().commands[1]).text, "after");
    // The next frame the others draw again as well, whatever the failure left behind.
    EXPECT_TRUE(vm_->draw({}).empty());
    // "m" is sitting out, so there is no new fault and again only the two texts.
    EXPECT_EQ(vm_->frame().commands.size(), 2u);
  }
}

TEST_F(HudVmTest, TheSandboxHoldsAgainstEscapes) {
  // Each attempt runs inside a function and what it returns is drawn. tostring(pcall(...)) uses
  // only the first result, so "false" means that the call was refused. The last case checks that
  // ordinary use of the libraries still works.
  const struct {
    const char* attempt;
    const char* expect;  // what the script draws
  } cases[] = {
      {"return tostring(io) .. tostring(os) .. tostring(require) .. tostring(load) .. "
       "tostring(debug) .. tostring(coroutine) .. tostring(utf8) .. tostring(print) .. "
       "tostring(collectgarbage) .. tostring(xpcall) .. tostring(dofile)",
       "nilnilnilnilnilnilnilnilnilnilnil"},
      {"return tostring(pcall(setmetatable, {}, {__gc = function() end}))", "false"},
      {"local ok, e = pcall(setmetatable, {}, {__gc = true}) return tostring(e):match('__gc') "
       "or 'allowed'",
       "__gc"},
      {"return tostring(pcall(function() string.find = nil end))", "false"},
      {"return tostring(pcall(function() getmetatable('').__index = {} end))", "false"},
      {"return tostring(getmetatable('').__index == string) .. tostring(pcall(rawset, string, "
       "'rep', nil))",
       "truefalse"},
      {"return tostring(math.huge == math.huge) .. type(string.rep)", "truefunction"},
  };
  for (const auto& c : cases) {
    // An attempt that did change a shared library would otherwise spoil the cases after it.
    SetUp();
    auto commands = drawn(std::string("hud.text{text = (function() ") + c.attempt + " end)()}");
    ASSERT_EQ(commands.size(), 1u) << c.attempt;
    EXPECT_EQ(std::get<frame::Text>(commands[0]).text, c.expect) << c.attempt;
  }
}

TEST_F(HudVmTest, TheStateNeverLoadsTheWithheldLibraries) {
  lua_State* L = vm_->state();
  // This registry table lists the libraries opened in the state, so it also shows one that was
  // opened but is hidden from scripts.
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  std::set<std::string> loaded;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    // Pops the value and leaves the key on top, where lua_next needs it for the next step.
    lua_pop(L, 1);
    loaded.insert(lua_tostring(L, -1));
  }
  // lua_next has already removed the last key, so only the table is left to pop. The stack must be
  // balanced again before the VM is used below.
  lua_pop(L, 1);
  EXPECT_EQ(loaded, (std::set<std::string>{"_G", "math", "string", "table"}));
  // Nor can a script reach one through the libraries it has.
  auto commands = drawn(R"lua(
    local seen = {}
    for _, lib in ipairs({string, table, math}) do
      for k, v in pairs(lib) do if type(v) == 'table' then seen[#seen + 1] = k end end
    end
    hud.text{text = '[' .. table.concat(seen, ',') .. ']'}
  )lua");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<frame::Text>(commands[0]).text, "[]");
}

TEST_F(HudVmTest, MemoryAndBudgetLimitsComeFromTheLimits) {
  // Every limit is set away from its default, so a value fixed in the code instead of read from
  // here would show in the messages.
  Limits small;
  small.instructions = 10'000;
  small.sit_out_frames = 2;
  small.max_failures = 2;
  make(small);
  load("m", "hud.on_draw(function() for i = 1, 1e6 do end end)");
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "m's HUD script went over its 10000 instruction frame budget; it "
                            "will sit out 2 frames"});
  // The script fails in frame 1, and with a pause of 2 it runs again in frame 3. This is the frame
  // between, without a fault. The second failure then reaches max_failures and switches the script
  // off.
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "m's HUD script went over its 10000 instruction frame budget; it "
                            "is switched off for this session"});
}

TEST_F(HudVmTest, ARefusedMemoryCapFailsCreation) {
  // A cap of 0 does not mean that there is no limit: like 1000 bytes, it is too little to create
  // the VM, and that is reported as an error rather than a crash.
  for (std::size_t cap : {std::size_t{0}, std::size_t{1000}}) {
    Limits limits;
    limits.memory_cap = cap;
    auto made = HudVm::new_(limits);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is<hud_vm_error::Vm>());
    EXPECT_EQ(made.error().message(), "could not initialise the hud script VM");
  }
}

TEST_F(HudVmTest, AnExhaustedSharedCapFailsOnlyTheAllocatingScript) {
  Limits limits;
  limits.memory_cap = 2 * 1024 * 1024;
  // The budget is raised far enough for the memory cap to be met first; otherwise "hog" would fail
  // for its instruction count.
  limits.instructions = 10'000'000;
  make(limits);
  load("hog", "hud.on_draw(function() local t = {} for i = 1, 1e6 do t[i] = {i} end end)");
  load("ok", "hud.on_draw(function(s) hud.text{text = tostring(s.selected)} end)");
  auto faults = messages();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_THAT(faults[0], HasSubstr("hog's HUD script failed: not enough memory"));
  // The tables of "hog" hang on a local, so they can be collected after its run, and "ok" finds
  // enough memory under the same cap to draw.
  EXPECT_EQ(vm_->frame().commands.size(), 1u);
  EXPECT_LE(vm_->memory_used(), limits.memory_cap);
}

TEST_F(HudVmTest, RunningOutOfMemoryWhileBuildingTheStateTableIsThatScriptsFault) {
  Limits limits;
  limits.memory_cap = 2 * 1024 * 1024;
  limits.instructions = 10'000'000;
  make(limits);
  // Keeps everything it can get. Catching the memory error does not save its run (a
  // refusal ends the run), and what it keeps stays.
  load("hog",
       "local keep = {}\nhud.on_draw(function() pcall(function() while true do "
       "keep[#keep + 1] = {} end end) end)");
  load("next", "hud.on_draw(function(s) hud.text{text = 'drawn'} end)");
  state::State s;
  // 36 stacks make the state table large enough that it cannot be built from what is left.
  s.slots.assign(36, stack(5));
  auto faults = messages(s);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0], "hog's HUD script failed: not enough memory; it will sit out 12 frames");
  // "next" did nothing wrong, but its state table is built for its own run, so the failure is
  // counted against it and not against the whole frame.
  EXPECT_EQ(faults[1], "next's HUD script failed: not enough memory; it will sit out 12 frames");
  EXPECT_TRUE(vm_->frame().commands.empty());
}

// ---- The state table ----

/// What `expression` gives in a draw function, as text.
class StateTableTest : public HudVmTest {
 protected:
  // Runs the expression as mod "m" in a new VM, so it sees the HUD values of "m" and nothing from
  // earlier expressions.
  std::string seen(const std::string& expression, const state::State& s) {
    SetUp();
    auto commands = drawn("hud.text{text = tostring(" + expression + ")}", s);
    if (commands.size() != 1) return "(nothing)";
    return std::get<frame::Text>(commands[0]).text;
  }
};

TEST_F(StateTableTest, KeysAndStacks) {
  state::State s;
  s.slots.resize(9);
  // 40 units are one whole block of 27 and 13 left over, which scripts read as blocks = 1 and
  // nodes = 13. Such a stack has no `shape` or `count`.
  s.slots[0] = stack(40);
  // The mask has four bits set, so one piece takes 4 units and 12 units make a count of 3.
  s.slots[4] = stack(12, 0b1111);
  // With a material for each of the 27 cells the shape reads as the full mask, 134217727, and one
  // piece takes 27 units: 30 units make a count of 1.
  s.slots[5] = stack(30, 0, std::vector<std::uint16_t>(27, 3));
  // Has the detail "worn" as well, yet `state.offhand.detail` is nil: the off hand does not pass
  // it on.
  s.offhand = stack(5);
  // Counted from 0 here and from 1 in Lua, so scripts read 1 and can use it directly as an index
  // into `carried`.
  s.selected = 0;
  s.x = 1.5;
  // Kept in thousandths; scripts get the fraction 0.999.
  s.dig = 999;
  s.yaw = 0.25f;
  s.time_of_day = 0.5f;
  s.looking_at = state::LookingAt{1, -2, 3, 9, "dirt"};
  s.tool = state::HeldTool{"pick", "Pick", "round"};
  s.hud_values["m"]["hp"] = state::Value{state::Number{19.5}};
  s.hud_values["m"]["who"] = state::Value{state::Text{"Ann"}};
  s.hud_values["m"]["dead"] = state::Value{state::Flag{true}};
  // Values of another mod, which must not show in the table "m" is given.
  s.hud_values["other"]["secret"] = state::Value{state::Number{1}};
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"state.slots", "9"},
      {"state.carried[3]", "nil"},
      {"state.selected", "1"},
      {"state.x", "1.5"},
      {"state.yaw", "0.25"},
      {"state.time_of_day", "0.5"},
      {"state.dig", "0.999"},
      {"state.carried[1].blocks", "1"},
      {"state.carried[1].nodes", "13"},
      {"state.carried[1].shape", "nil"},
      {"state.carried[1].count", "nil"},
      {"state.carried[1].cells", "nil"},
      {"state.carried[1].detail", "worn"},
      {"state.carried[1].material", "7"},
      {"state.carried[1].name", "stone"},
      {"state.carried[5].shape", "15"},
      {"state.carried[5].count", "3"},
      {"state.carried[6].shape", "134217727"},
      {"state.carried[6].count", "1"},
      {"#state.carried[6].cells", "27"},
      {"state.offhand.units", "5"},
      {"state.offhand.detail", "nil"},
      {"state.looking_at.y", "-2"},
      {"state.looking_at.name", "dirt"},
      {"math.type(state.looking_at.x)", "integer"},
      {"state.tool.brush", "round"},
      {"state.values.hp", "19.5"},
      {"state.values.who", "Ann"},
      {"state.values.dead", "true"},
      {"state.values.secret", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(seen(c.expression, s), c.value) << c.expression;
}

TEST_F(StateTableTest, AbsentPartsAndAModWithoutValues) {
  state::State s;
  // "m" has no entry of its own here. It must still get an empty `values` table, so that a script
  // can read a name from it without checking first.
  s.hud_values["other"]["secret"] = state::Value{state::Number{1}};
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"next(state.values)", "nil"}, {"state.slots", "0"},        {"next(state.carried)", "nil"},
      {"state.offhand", "nil"},      {"state.looking_at", "nil"}, {"state.dig", "nil"},
      {"state.tool", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(seen(c.expression, s), c.value) << c.expression;
}

TEST_F(StateTableTest, EachScriptGetsAFreshTable) {
  // A mark left in the first frame would raise 'kept' in the second, so a draw without faults
  // shows that the table was built anew.
  load("m", "hud.on_draw(function(s) if s.mark then error('kept') end s.mark = true end)");
  EXPECT_TRUE(vm_->draw({}).empty());
  EXPECT_TRUE(vm_->draw({}).empty());
}

// ---- The example hotbar mod's script ----

// Nine slots along the bottom, the selected one framed, each stack's icon and amount, and
// the hand's line; slots past the ninth are not the hotbar's.
TEST_F(HudVmTest, TheExampleHotbarDrawsTheNineSlotsAndTheHand) {
  std::ifstream file(ORRVIK_EXAMPLES "/mods/hotbar/hud.lua");
  // The braces keep this from being read as a function declaration.
  const std::string source{std::istreambuf_iterator<char>(file), {}};
  // A file that cannot be opened gives an empty string, so the test stops here instead of failing
  // later for reasons that are hard to read.
  ASSERT_FALSE(source.empty());
  load("hotbar", source);
  state::State s;
  s.slots.resize(12);
  s.slots[0] = state::Carried{"terrain:stone", {}, std::nullopt, 40, 0, 2};
  s.slots[2] = state::Carried{"terrain:log", {}, std::nullopt, 12, 0b1111, 8};
  // The eleventh slot is filled on purpose: if the script went past nine slots, its icon would be
  // the third below.
  s.slots[10] = state::Carried{"terrain:sand", {}, std::nullopt, 27, 0, 5};
  s.selected = 2;
  s.tool = state::HeldTool{"hand:hand", "Hand", "block"};
  const auto faults = vm_->draw(s);
  // The text after << is evaluated only when the assertion fails, so faults[0] exists whenever it
  // is read.
  ASSERT_TRUE(faults.empty()) << faults[0].message;

  // Sorted by kind, with the drawing order kept inside each; the checks on neighbouring rects
  // below depend on that order.
  std::vector<frame::Rect> rects;
  std::vector<frame::Icon> icons;
  std::vector<std::string> texts;
  for (const auto& command : vm_->frame().commands) {
    if (const auto* r = std::get_if<frame::Rect>(&command)) rects.push_back(*r);
    if (const auto* i = std::get_if<frame::Icon>(&command)) icons.push_back(*i);
    if (const auto* t = std::get_if<frame::Text>(&command)) texts.push_back(t->text);
  }
  ASSERT_EQ(rects.size(), 10u);  // nine slots and the frame of the selected one
  // The frame of the selected slot is recognised by this colour alone, so no other rect of the
  // script may have it.
  const auto white = frame::Colour::of(255, 255, 255, 230);
  const auto framed = std::ranges::count_if(rects, [&](const frame::Rect& r) { return r.colour == white; });
  EXPECT_EQ(framed, 1);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].material, 2);
  EXPECT_EQ(icons[1].material, 8);
  EXPECT_EQ(icons[1].shape, 0b1111u);
  // The selected frame sits around the third slot: behind it and 4 units larger each way.
  const auto frame_at = std::ranges::find_if(rects, [&](const frame::Rect& r) { return r.colour == white; });
  // Commands drawn later lie on top, so the frame comes first and the rect pushed after it is the
  // slot it surrounds. The frame starts 4 units further left and is 8 wider, 4 on each side.
  const auto third = std::next(frame_at);
  EXPECT_EQ(third->x - frame_at->x, 4);
  EXPECT_EQ(frame_at->w - third->w, 8);
  // 40 units give "1+13", and 12 units in the four-cell shape give "3". The hand's line shows the
  // name without its "terrain:" part.
  for (const char* expected : {"1+13", "3", "1", "9", "log x3  \u00b7  tool: Hand"})
    EXPECT_NE(std::ranges::find(texts, std::string(expected)), texts.end()) << expected;
  // Twelve slots are carried, but no "10" is drawn: the labels end at 9.
  EXPECT_EQ(std::ranges::find(texts, std::string("10")), texts.end());
}

// An honest script never meets the processor-time net, only ever the count: frame after
// frame of a full hotbar (allocating its tables, calling the engine) goes without a fault.
TEST_F(HudVmTest, TheExampleHotbarIsNeverStopped) {
  std::ifstream file(ORRVIK_EXAMPLES "/mods/hotbar/hud.lua");
  const std::string source{std::istreambuf_iterator<char>(file), {}};
  load("hotbar", source);
  state::State s;
  // Every slot is filled with a shaped stack, so each frame does the full work of the hotbar.
  for (std::uint16_t slot = 0; slot < 9; ++slot)
    s.slots.push_back(state::Carried{"terrain:log", {}, std::nullopt, 12, 0b1111, slot});
  s.tool = state::HeldTool{"hand:hand", "Hand", "block"};
  for (int frame = 0; frame < 2000; ++frame) {
    // Moves the selection on by one each frame, so each of the nine slots is framed over and over.
    s.selected = static_cast<std::size_t>(frame % 9);
    const auto faults = vm_->draw(s);
    // Stops at the first fault. A script that is sitting out reports none, so a check after the
    // loop could miss it.
    ASSERT_TRUE(faults.empty()) << "frame " << frame << ": " << faults[0].message;
  }
}

}  // namespace
}  // namespace orrvik_core::script::hud_vm
