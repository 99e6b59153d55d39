/*
 * Feeds hand-made key, button, wheel and motion events to the input handlers and checks what they
 * change. The fixture brings three parties together: a client record with the grab, held movement,
 * digging and look state, a fake window that grants or refuses the cursor, and a fake session that
 * looks up bindings and records calls. A key name is parsed to an input, the session maps that to
 * an action id, and the handler acts on the id or sends it on. Recorded calls pile up within a
 * test, so the order of events matters.
 */
#include "client/shell/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/render/null_renderer.h"
#include "tests/client/support/fake_platform.h"

namespace shell_keys_test {

using client::Held;
using client::input::Input;
namespace event = client::platform::event;

using client::test::FakeWindow;

// The fields and operations of the in-world session that the key rules use, recording the
// calls that would reach the server.
struct FakeSession {
  struct Abilities {
    bool fly = false;
  };
  struct Config {
    bool debug_overlay = false;
  };

  // Hands out a copy of the id, so the result stays valid when `bound` changes. An unbound input
  // gives nullopt, not an empty string.
  std::optional<std::string> action_for(const Input& input) const {
    auto found = bound.find(input);
    if (found == bound.end()) return std::nullopt;
    return found->second;
  }
  // The result tells the caller whether the input was used up. std::exchange empties the pending
  // id in the same step that stores it, so one request captures one input. An existing binding is
  // overwritten: in the rebind test the right button loses `engine:place` to `engine:chat`.
  bool capture(const Input& input) {
    if (!pending_capture) return false;
    bound[input] = *std::exchange(pending_capture, std::nullopt);
    captured.push_back(input);
    return true;
  }
  // Records the request only; the dialog stays in `screens` until the test erases it. The top
  // dialog is the last key of the ordered map, so of `a:one` and `b:two` it is `b:two`. The empty
  // check must come first, as std::prev needs an element before the end.
  bool close_top_dialog() {
    if (screens.empty()) return false;
    closes.push_back(std::prev(screens.end())->first);  // the server may close it, or not
    return true;
  }
  // Changes the slot as well as logging it, because the wheel handler works out its next step from
  // `selected_slot`.
  void hold(std::size_t slot) {
    selected_slot = slot;
    held_slots.push_back(slot);
  }
  void send_action(const std::string& id, bool pressed) { sent.emplace_back(id, pressed); }
  void stop_digging() { ++stops; }
  void place() { ++places; }
  void swap_offhand() { ++swaps; }
  // Records the tool held at the moment of the call, so a caller has to update `held_tool` before
  // it sends.
  void send_held_tool() { tool_sends.push_back(held_tool); }
  void cycle_lighting_mode() { ++lighting; }
  void cycle_shadow_quality() { ++shadows; }
  void nudge_time(float step) { nudges.push_back(step); }
  std::vector<std::pair<orrvik_core::BlockPos, std::uint16_t>> debug_material_row() const {
    ++row_asks;
    return {{orrvik_core::BlockPos{1, 2, 3}, 7}};
  }

  std::map<Input, std::string> bound;
  // Id of the action that waits for a new input; nullopt when no rebind is under way.
  std::optional<std::string> pending_capture;
  std::string chat_input;
  bool chat_open = false;
  // A one-shot request: raised when the chat opens, cleared by whoever reads it.
  bool chat_focus = false;
  // Remembers that a dialog was already asked to close, so that one which stays open cannot keep
  // the menu from opening. Nothing in this fake resets it; the tests do so by hand.
  std::optional<std::string> close_asked;
  std::vector<std::string> closes;
  bool menu_open = false;
  bool settings_open = false;
  Abilities abilities;
  bool flying = false;
  bool third_person = false;
  bool sky_wound = false;
  bool settings_changed = false;
  Config config;
  std::map<std::string, int> screens;  // the open dialogs
  std::vector<int> tools;
  std::size_t held_tool = 0;
  std::vector<int> hotbar;
  std::size_t selected_slot = 0;
  std::unique_ptr<client::render::Renderer> renderer =
      std::make_unique<client::render::NullRenderer>();

  std::vector<Input> captured;
  std::vector<std::size_t> held_slots;
  std::vector<std::pair<std::string, bool>> sent;
  std::vector<std::size_t> tool_sends;
  std::vector<float> nudges;
  int stops = 0;
  int places = 0;
  int swaps = 0;
  int lighting = 0;
  int shadows = 0;
  mutable int row_asks = 0;
};

// Takes only names that parse to a key: the parse result is used directly, and std::get throws if
// the input holds another kind.
std::uint8_t code(std::string_view name) {
  return std::get<Input::Key>(client::input::parse_key(name)->value).code;
}

// `repeat` marks the further presses that a key produces while it is held down.
event::Key press(std::string_view name, bool repeat = false) {
  return {.code = code(name), .pressed = true, .repeat = repeat};
}
event::Key release(std::string_view name) {
  return {.code = code(name), .pressed = false};
}

const Input kLeft = Input::mouse(Input::Button::Left);
const Input kRight = Input::mouse(Input::Button::Right);

event::MouseButton button(Input input, bool pressed) {
  return {.button = std::get<Input::Mouse>(input.value), .pressed = pressed};
}

// gtest builds a new fixture for each test, so every test starts with these bindings, an empty
// call record and a free cursor.
class Keys : public ::testing::Test {
 protected:
  Keys() {
    bind("Escape", "engine:menu");
    bind("KeyW", "engine:move_forward");
    bind("Space", "engine:jump");
    // Ids ending in `_alt` have to act like their plain forms: later tests expect held.sneak from
    // this one, a time nudge from `time_forward_alt` and Teleport::Far from `teleport_far_alt`.
    bind("ShiftLeft", "engine:sneak_alt");
    bind("KeyT", "engine:chat");
    bind("F1", "engine:settings");
    bind("F3", "engine:debug_overlay");
    bind("F4", "engine:chunk_borders");
    bind("KeyF", "engine:fly");
    bind("KeyE", "engine:dig");
    // Ids count slots from 1, the session from 0. `hotbar_12` on Minus is index 11, while
    // `hotbar_0` names no slot and serves as the invalid case.
    bind("Digit0", "engine:hotbar_0");
    bind("Minus", "engine:hotbar_12");
    bind("KeyM", "mod:wave");
    bind("KeyQ", "engine:next_tool");
    bind("BracketRight", "engine:time_forward_alt");
    bind("BracketLeft", "engine:time_back");
    bind("Backslash", "engine:time_resync");
    bind("KeyH", "engine:teleport_home");
    bind("KeyJ", "engine:teleport_far_alt");
    bind("KeyR", "engine:material_row");
    // Dig is bound to a key and a button, and so is jump. A later test checks that dig on a key
    // and jump on a button have no effect of their own.
    session.bound[kLeft] = "engine:dig";
    session.bound[kRight] = "engine:place";
    session.bound[Input::mouse(Input::Button::Middle)] = "engine:jump";
  }

  void bind(std::string_view key, std::string id) {
    session.bound[*client::input::parse_key(key)] = std::move(id);
  }
  // Refers to the fixture's own client and window, so what a handler changes is visible to the
  // test afterwards.
  client::keys::Input in() { return {.client = client, .window = window}; }
  void key(const event::Key& k) { client::keys::on_key(in(), session, k); }
  void click(const event::MouseButton& b) { client::keys::on_button(in(), session, b); }
  // Window and record each keep a grab state. grab() changes the window, and its result has to be
  // stored in the record, which is where the handlers look.
  void take_cursor() { client.grabbed = client::grab(window, true); }

  client::Client client;
  FakeWindow window;
  FakeSession session;
};

TEST(HotbarSlot, ReadsOnlyPositiveDecimalSlots) {
  // The number is one-based and the result zero-based, so 12 gives 11. A single plus and leading
  // zeros are accepted; a minus, a blank, a second plus or a trailing letter are not. The largest
  // 64-bit number still works, and one more gives nullopt instead of wrapping round.
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"engine:hotbar_1", 0},
      {"engine:hotbar_12", 11},
      {"engine:hotbar_+3", 2},
      {"engine:hotbar_007", 6},
      {"engine:hotbar_18446744073709551615", 18446744073709551614u},
      {"engine:hotbar_18446744073709551616", std::nullopt},
      {"engine:hotbar_0", std::nullopt},
      {"engine:hotbar_", std::nullopt},
      {"engine:hotbar_+", std::nullopt},
      {"engine:hotbar_-1", std::nullopt},
      {"engine:hotbar_ 1", std::nullopt},
      {"engine:hotbar_1a", std::nullopt},
      {"engine:hotbar_++1", std::nullopt},
      {"mod:hotbar_1", std::nullopt},
      {"engine:hotbar1", std::nullopt},
  };
  for (const auto& [id, slot] : cases) EXPECT_EQ(client::hotbar_slot(id), slot) << id;
}

TEST(CursorHandOver, GrabsLockedElseConfinedAndHidesOnlyWhenEitherWorked) {
  struct Case {
    bool lock, confine, grabbed, shown;
  };
  for (const Case c : {Case{true, true, true, false}, Case{false, true, true, false},
                       Case{false, false, false, true}}) {
    FakeWindow window;
    window.grants_lock = c.lock;
    window.grants_confine = c.confine;
    FakeSession session;
    client::LookDelta look{3, 4};
    Held held{.forward = true};
    bool digging = true;
    EXPECT_EQ(client::hand_over(window, true, session, look, held, digging), c.grabbed);
    EXPECT_EQ(window.shown, c.shown);
    // Confining is the fallback, tried only after the lock was refused. The count is of attempts,
    // so it is 1 even where confining is refused too.
    EXPECT_EQ(window.confines, c.lock ? 0 : 1);
    // Grabbing keeps what is held.
    EXPECT_TRUE(held.forward);
    EXPECT_TRUE(digging);
    EXPECT_EQ(session.stops, 0);
  }
}

TEST(CursorHandOver, ReleasingDropsLookMovementAndDigging) {
  FakeWindow window;
  FakeSession session;
  client::LookDelta look{3, 4};
  Held held{.forward = true, .jump = true, .sneak = true, .sprint = true};
  bool digging = true;
  window.lock();
  // The result is the new grab state, hence false. `digging` is cleared through the reference,
  // which is what keeps the second call below from sending another stop.
  EXPECT_FALSE(client::hand_over(window, false, session, look, held, digging));
  EXPECT_EQ(look, client::LookDelta{});
  EXPECT_EQ(held, Held{});
  EXPECT_FALSE(digging);
  EXPECT_EQ(session.stops, 1);
  EXPECT_FALSE(window.locked);
  EXPECT_TRUE(window.shown);
  // Not digging: nothing to stop.
  client::hand_over(window, false, session, look, held, digging);
  EXPECT_EQ(session.stops, 1);
}

TEST_F(Keys, MovementFollowsPressAndReleaseAndUnknownKeysAreIgnored) {
  key(press("KeyW"));
  key(press("ShiftLeft"));
  EXPECT_EQ(client.held, (Held{.forward = true, .sneak = true}));
  key(release("KeyW"));
  // A release clears its own flag alone; sneak stays because ShiftLeft is still down.
  EXPECT_EQ(client.held, (Held{.sneak = true}));
  // A key without a code gives no input to look up, so it has to be dropped before the bindings
  // are asked.
  key({.code = std::nullopt, .pressed = true});
  key(press("KeyZ"));  // bound to nothing
  EXPECT_EQ(client.held, (Held{.sneak = true}));
  // Movement ids are used up by the held state, releases included, whereas the release of the menu
  // key or of a toggle is sent.
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(Keys, PendingRebindTakesTheNextPressAndEscapeCancelsIt) {
  session.pending_capture = "engine:jump";
  key(release("KeyK"));  // releases are ignored
  EXPECT_TRUE(session.captured.empty());
  key(press("Escape"));
  EXPECT_FALSE(session.pending_capture);
  EXPECT_TRUE(session.captured.empty());
  EXPECT_FALSE(session.menu_open);  // Escape did nothing else
  EXPECT_FALSE(session.action_for(*client::input::parse_key("KeyK")));

  session.pending_capture = "engine:jump";
  key(press("KeyK"));
  EXPECT_EQ(session.action_for(*client::input::parse_key("KeyK")), "engine:jump");
  // KeyK now means jump, but the press that was captured must not also act as one.
  EXPECT_TRUE(client.held == Held{});

  // A mouse button is captured on its press; its release is ignored.
  session.pending_capture = "engine:chat";
  // With the cursor grabbed a right click would place, so `places` staying 0 below shows that the
  // capture took the click first.
  take_cursor();
  click(button(kRight, false));
  EXPECT_TRUE(session.pending_capture);
  click(button(kRight, true));
  EXPECT_EQ(session.action_for(kRight), "engine:chat");
  EXPECT_EQ(session.places, 0);
}

TEST_F(Keys, ChatLineSwallowsActionsUntilTheMenuKeyClosesIt) {
  take_cursor();
  key(press("KeyT"));
  EXPECT_TRUE(session.chat_open);
  // Reads the focus request and clears it in one step, so that the next press can be seen to raise
  // no new one.
  EXPECT_TRUE(std::exchange(session.chat_focus, false));
  key(press("KeyT"));  // already open: no second focus request
  EXPECT_FALSE(session.chat_focus);
  EXPECT_FALSE(client.grabbed);
  EXPECT_TRUE(window.shown);
  session.chat_input = "hello";
  key(press("Space"));
  EXPECT_FALSE(client.held.jump);
  key(press("KeyM"));
  EXPECT_TRUE(session.sent.empty());
  // The menu key's release takes the send path; its press closes the chat.
  key(release("Escape"));
  EXPECT_EQ(session.sent, (std::vector<std::pair<std::string, bool>>{{"engine:menu", false}}));
  // One press does three things: it drops the typed line, closes the chat and takes the cursor
  // back. It must not open the menu as well.
  key(press("Escape"));
  EXPECT_FALSE(session.chat_open);
  EXPECT_EQ(session.chat_input, "");
  EXPECT_FALSE(session.menu_open);
  EXPECT_TRUE(client.grabbed);

  // With the pause menu open the cursor stays free.
  session.menu_open = true;
  client.grabbed = client::grab(window, false);
  session.chat_open = true;
  key(press("Escape"));
  EXPECT_FALSE(session.chat_open);
  EXPECT_FALSE(client.grabbed);
}

TEST_F(Keys, MenuKeyClosesATopDialogBeforeItOpensTheMenu) {
  session.screens = {{"a:one", 1}, {"b:two", 2}};
  key(press("Escape"));
  EXPECT_EQ(session.closes, std::vector<std::string>{"b:two"});
  EXPECT_FALSE(session.menu_open);

  // The server closed it: the next press asks the dialog now on top.
  session.screens.erase("b:two");
  key(press("Escape"));
  EXPECT_EQ(session.closes, (std::vector<std::string>{"b:two", "a:one"}));
  EXPECT_FALSE(session.menu_open);

  // A dialog that stays open after it was asked to close: the menu opens over it, and the
  // key then toggles the menu alone.
  key(press("Escape"));
  // Still two: `a:one` was asked before, so this press goes on to the menu.
  EXPECT_EQ(session.closes.size(), 2u);
  EXPECT_TRUE(session.menu_open);
  key(press("Escape"));
  EXPECT_FALSE(session.menu_open);
  EXPECT_EQ(session.closes.size(), 2u);
  key(press("Escape"));
  EXPECT_TRUE(session.menu_open);
  // Leaves the menu closed, so that the next part starts with the dialog alone.
  key(press("Escape"));

  // Once the server closed it and shows it anew, the key asks again first.
  session.close_asked.reset();  // what the session does when the dialog closes
  key(press("Escape"));
  EXPECT_EQ(session.closes.size(), 3u);
  EXPECT_FALSE(session.menu_open);

  session.screens.clear();
  take_cursor();
  // Opening the menu must drop held movement, or the player would walk on behind it.
  client.held.forward = true;
  key(press("Escape"));
  EXPECT_TRUE(session.menu_open);
  EXPECT_FALSE(client.grabbed);
  EXPECT_EQ(client.held, Held{});

  // Closing the menu closes the settings sheet and grabs again.
  session.settings_open = true;
  key(press("Escape"));
  EXPECT_FALSE(session.menu_open);
  EXPECT_FALSE(session.settings_open);
  EXPECT_TRUE(client.grabbed);

  // While a rebind waits, the menu key only cancels the rebind.
  session.menu_open = true;
  session.pending_capture = "engine:jump";
  key(press("Escape"));
  EXPECT_FALSE(session.pending_capture);
  EXPECT_TRUE(session.menu_open);
}

TEST_F(Keys, SettingsKeyOpensAndClosesMenuAndSheetTogether) {
  take_cursor();
  key(press("F1"));
  EXPECT_TRUE(session.menu_open && session.settings_open);
  EXPECT_FALSE(client.grabbed);
  key(press("F1"));
  EXPECT_FALSE(session.menu_open || session.settings_open);
  EXPECT_TRUE(client.grabbed);
}

TEST_F(Keys, TogglesRepeatWithTheKeyAndReleasesSendOnly) {
  // Read rather than assumed, so the test does not depend on the default; three flips end on the
  // opposite of it.
  const bool start = session.renderer->look.chunk_borders;
  key(press("F4"));
  key(press("F4", true));
  key(press("F4", true));
  EXPECT_NE(session.renderer->look.chunk_borders, start);
  key(release("F4"));
  EXPECT_NE(session.renderer->look.chunk_borders, start);
  EXPECT_EQ(session.sent.back(), (std::pair<std::string, bool>{"engine:chunk_borders", false}));

  key(press("F3"));
  EXPECT_TRUE(session.config.debug_overlay);
  // The overlay flag is part of the config, so changing it must also mark the settings as changed.
  EXPECT_TRUE(session.settings_changed);
}

TEST_F(Keys, FlightOnlyWhenTheServerAllowsIt) {
  key(press("KeyF"));
  EXPECT_FALSE(session.flying);
  session.abilities.fly = true;
  key(press("KeyF"));
  EXPECT_TRUE(session.flying);
  key(press("KeyF"));
  EXPECT_FALSE(session.flying);
}

TEST_F(Keys, HotbarIdsSelectSlotsTheSessionHas) {
  session.hotbar.resize(11);
  // Index 11 is one past the end of 11 slots. The id is still a slot id, so the press is dropped
  // without being sent.
  key(press("Minus"));  // slot 12 of 11
  EXPECT_TRUE(session.held_slots.empty());
  EXPECT_TRUE(session.sent.empty());
  session.hotbar.resize(12);
  key(press("Minus"));
  EXPECT_EQ(session.held_slots, std::vector<std::size_t>{11});
  key(release("Minus"));
  key(press("Digit0"));  // number 0 names no slot
  EXPECT_EQ(session.held_slots, std::vector<std::size_t>{11});
  // Presses of slot ids stay local, so Minus shows up only with its release. `hotbar_0` is not a
  // slot id and is sent like any other id.
  EXPECT_EQ(session.sent, (std::vector<std::pair<std::string, bool>>{{"engine:hotbar_12", false},
                                                                     {"engine:hotbar_0", true}}));
}

TEST_F(Keys, OtherKeysReachTheSessionAndTheirEffects) {
  key(press("KeyM"));
  key(release("KeyM"));
  EXPECT_EQ(session.sent,
            (std::vector<std::pair<std::string, bool>>{{"mod:wave", true}, {"mod:wave", false}}));

  key(press("KeyQ"));  // no tools
  EXPECT_TRUE(session.tool_sends.empty());
  session.tools = {1, 2, 3};
  // The last of three tools: the next is (2 + 1) % 3 = 0. That 0 is recorded shows the tool
  // changed before it was sent.
  session.held_tool = 2;
  key(press("KeyQ"));
  EXPECT_EQ(session.tool_sends, std::vector<std::size_t>{0});

  session.sky_wound = true;
  key(press("BracketRight"));
  key(press("BracketLeft"));
  key(press("Backslash"));
  // Three presses give two entries, because the resync key adds no nudge.
  EXPECT_EQ(session.nudges, (std::vector<float>{0.05f, -0.05f}));
  EXPECT_FALSE(session.sky_wound);

  key(press("KeyJ"));
  EXPECT_EQ(client.teleport, client::Teleport::Far);
  // `teleport` holds one request, so the later key replaces the earlier.
  key(press("KeyH"));
  EXPECT_EQ(client.teleport, client::Teleport::Home);

  key(press("KeyR"));  // no embedded engine: the row is not even asked for
  EXPECT_EQ(session.row_asks, 0);
}

TEST_F(Keys, ClickIntoTheWorldOnlyTakesTheCursor) {
  // While a dialog is open a click must not take the cursor away from it.
  session.screens = {{"a:dialog", 1}};
  click(button(kLeft, true));
  EXPECT_FALSE(client.grabbed);
  EXPECT_FALSE(client.digging);

  session.screens.clear();
  click(button(kLeft, true));
  EXPECT_TRUE(client.grabbed);
  EXPECT_FALSE(client.digging);

  // Only with the cursor already grabbed does the same binding dig.
  click(button(kLeft, true));
  EXPECT_TRUE(client.digging);
  click(button(kLeft, false));
  EXPECT_FALSE(client.digging);
  EXPECT_EQ(session.stops, 1);

  click(button(kRight, true));
  EXPECT_EQ(session.places, 1);
  client.grabbed = client::grab(window, false);
  click(button(kRight, true));  // placing needs the grabbed cursor
  EXPECT_EQ(session.places, 1);
}

TEST_F(Keys, DigOnAKeyAndJumpOnAButtonDoNothingOfTheirOwn) {
  // Grabbed first, so that a missing grab cannot be the reason why nothing is dug.
  take_cursor();
  key(press("KeyE"));
  EXPECT_FALSE(client.digging);
  EXPECT_EQ(session.sent, (std::vector<std::pair<std::string, bool>>{{"engine:dig", true}}));
  click(button(Input::mouse(Input::Button::Middle), true));
  EXPECT_FALSE(client.held.jump);
}

TEST_F(Keys, WheelStepsAroundTheHotbar) {
  client::keys::on_wheel(session, {.dy = -1});  // no slots: slot 0
  EXPECT_EQ(session.held_slots, std::vector<std::size_t>{0});
  session.hotbar.resize(4);
  // Only the sign of dy counts, not its size. In a bar of four, -0.2 steps forward from 3 and
  // wraps to 0, 1 steps back from 0 to 3, and 0 steps back to 2.
  session.selected_slot = 3;
  client::keys::on_wheel(session, {.dy = -0.2f});
  EXPECT_EQ(session.selected_slot, 0u);
  client::keys::on_wheel(session, {.dy = 1});
  EXPECT_EQ(session.selected_slot, 3u);
  client::keys::on_wheel(session, {.dx = 5, .dy = 0});  // zero goes back too
  EXPECT_EQ(session.selected_slot, 2u);
}

TEST_F(Keys, MotionGathersOnlyWhileGrabbed) {
  client::keys::on_motion(client, {.dx = 3, .dy = -2});
  EXPECT_EQ(client.look_delta, client::LookDelta{});
  take_cursor();
  client::keys::on_motion(client, {.dx = 3, .dy = -2});
  client::keys::on_motion(client, {.dx = 0.5, .dy = 1});
  // The first motion came before the grab and is lost. The other two add up: 3 + 0.5 = 3.5 and -2
  // + 1 = -1.
  EXPECT_EQ(client.look_delta, (client::LookDelta{3.5f, -1}));
}

}  // namespace shell_keys_test
