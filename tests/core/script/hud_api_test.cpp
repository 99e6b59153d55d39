// HUD values, the operator test and chat lines from a mod: what reaches the HUD service,
// every refusal text, and the neutral answers without a service or with a poisoned slot.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hud/hud_access.h"
#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using hud::state::Value;
using identity::PlayerUuid;
using Values = std::map<std::string, Value, std::less<>>;

// The one player RecordingHud takes for an operator. It has to differ from the P the mods use, 64
// times 'a', so that is_operator can be seen to answer both ways.
const std::string kHex(64, 'c');

// Keeps what the binding hands to the service, so a test can compare it. `online` is the answer it
// gives for a player, and `fault` makes set_hud throw instead.
struct RecordingHud : hud::state::Access {
  struct Set {
    std::string mod_id;
    PlayerUuid player;
    Values values;
  };
  std::vector<Set> sets;
  std::vector<std::string> lines;
  bool online = true;
  bool fault = false;
  bool set_hud(std::string_view mod_id, const PlayerUuid& player, const Values& values) override {
    // The throw comes before the push, so a faulted call leaves no trace in `sets`; the last test
    // counts on that.
    if (fault) throw std::runtime_error("service fault");
    // The mod id arrives as a view and is copied into a string, because the record is read after
    // the call has returned.
    sets.push_back({std::string(mod_id), player, values});
    // The call is recorded even when the player is offline, so a false answer does not mean that
    // the service was not asked.
    return online;
  }
  bool is_operator(const PlayerUuid& player) override { return player.to_hex() == kHex; }
  bool chat_to(const PlayerUuid&, std::string_view text) override {
    lines.emplace_back(text);
    return online;
  }
};

// Two mods are loaded so that a test can tell whose id reaches the service. SetUp does not attach
// the service; a test that needs it calls attach() itself.
class HudApiTest : public testing::RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    // many(n) gives n distinct names padded with zeros to two digits: many(33) makes '01' to '33',
    // one value over the limit.
    ASSERT_TRUE(load("m",
                     "P = string.rep('a', 64)\n"
                     "function many(n, width)\n"
                     "  local t = {}\n"
                     "  for i = 1, n do t[string.format('%0' .. (width or 2) .. 'd', i)] = i end\n"
                     "  return t\n"
                     "end\n"));
    ASSERT_TRUE(load("other", "P = string.rep('a', 64)\n"));
  }
  // The fixture keeps its own pointer, so a test can still switch `online` or `fault` and read the
  // records after handing the service over.
  void attach() { vm_->set_hud_access(hud_); }

  std::shared_ptr<RecordingHud> hud_ = std::make_shared<RecordingHud>();
};

Value number(double v) {
  return Value{hud::state::Number{v}};
}

TEST_F(HudApiTest, RefusalsGiveTheirTexts) {
  struct Row {
    std::string call;
    std::string error;
  };
  // One byte over the 32 a name may have; the name of exactly 32 bytes is accepted in the next
  // test.
  const std::string k33(33, 'n');
  const Row rows[] = {
      {"game.set_hud(P, many(33))", "game.set_hud takes at most 32 values"},
      {"game.set_hud(P, {" + k33 + " = 1})",
       "game.set_hud value names are at most 32 bytes, and `" + k33 + "` is longer"},
      {"game.set_hud(P, {hp = 0/0})", "game.set_hud was given `hp` as a number that is not one"},
      {"game.set_hud(P, {hp = -1/0})", "game.set_hud was given `hp` as a number that is not one"},
      {"game.set_hud(P, {label = string.rep('x', 65)})",
       "game.set_hud text is at most 64 bytes, and `label`'s is longer"},
      {"game.set_hud(P, {hp = {}})",
       "game.set_hud takes numbers, strings and booleans; `hp` is a table"},
      {"game.set_hud(P, {hp = print})",
       "game.set_hud takes numbers, strings and booleans; `hp` is a function"},
      // The player is read before the values are looked at.
      {"game.set_hud('bob', {hp = {}})",
       "set_hud takes a player UUID in hex, as a hook event reports one"},
      {"game.is_operator('bob')",
       "is_operator takes a player UUID in hex, as a hook event reports one"},
      {"game.chat_to('bob', 'hi')",
       "chat_to takes a player UUID in hex, as a hook event reports one"},
      {"game.chat_to(P, string.rep('x', 513))", "chat_to: a line is at most 512 bytes"},
      // The binding's own conversions.
      {"game.set_hud(P, 'hp')", "bad argument #2 to 'set_hud' (expected a table, got string)"},
      {"game.set_hud(P, {[true] = 1})",
       "bad argument #2 to 'set_hud' (expected a string, got boolean)"},
      {"game.set_hud(P, {['a\\xff'] = 1})",
       "bad argument #2 to 'set_hud' (expected UTF-8 text, but byte 1 is not)"},
      {"game.set_hud(P, {label = '\\xff'})", "`label`: expected UTF-8 text, but byte 0 is not"},
      {"game.chat_to(P, 'a\\xff')",
       "bad argument #2 to 'chat_to' (expected UTF-8 text, but byte 1 is not)"},
      {"game.chat_to(P)", "bad argument #2 to 'chat_to' (expected a string, got nil)"},
  };
  // Nothing here detaches a service, so the pass without one has to come first. Both passes expect
  // the same texts: bad arguments are refused whether or not there is a service to ask.
  for (bool attached : {false, true}) {
    if (attached) attach();
    for (const Row& row : rows) EXPECT_EQ(run("m", row.call), row.error) << row.call;
  }
  // Still empty after the attached pass, so a refused call ends before the service hears of it.
  EXPECT_TRUE(hud_->sets.empty());
  EXPECT_TRUE(hud_->lines.empty());
}

TEST_F(HudApiTest, ValuesReachTheServiceUnderTheCallingMod) {
  attach();
  // 17 is an integer in Lua and 20.0 a float; both arrive as the same Number type.
  EXPECT_EQ(run("m",
                "game.set_hud(P, {health = 17, max_health = 20.0, poisoned = true, "
                "label = 'ok'})"),
            "ok: true");
  ASSERT_EQ(hud_->sets.size(), 1u);
  EXPECT_EQ(hud_->sets[0].mod_id, "m");
  EXPECT_EQ(hud_->sets[0].player.to_hex(), std::string(64, 'a'));
  const Values expected{{"health", number(17)},
                        {"label", Value{hud::state::Text{"ok"}}},
                        {"max_health", number(20)},
                        {"poisoned", Value{hud::state::Flag{true}}}};
  EXPECT_EQ(hud_->sets[0].values, expected);

  // 32 values, a 32-byte name and a 64-byte text are taken; a number key is its text, and
  // a string key of the same text replaces it without counting twice.
  EXPECT_EQ(run("m", "game.set_hud(P, many(32))"), "ok: true");
  EXPECT_EQ(hud_->sets.back().values.size(), 32u);
  // Four keys go in, but the number 1 and the string '1' share one text, so three values arrive.
  // The name of 32 bytes and the text of 64 are each exactly at their limit.
  EXPECT_EQ(run("other", "game.set_hud(P, {[1] = 1, ['1'] = 'one', [2.5] = false, " +
                             std::string(32, 'n') + " = string.rep('x', 64)})"),
            "ok: true");
  EXPECT_EQ(hud_->sets.back().mod_id, "other");
  const auto& keyed = hud_->sets.back().values;
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_TRUE(keyed.contains("1"));
  EXPECT_EQ(keyed.at("2.5"), Value{hud::state::Flag{false}});
  EXPECT_EQ(keyed.at(std::string(32, 'n')), Value{hud::state::Text{std::string(64, 'x')}});

  // An empty set clears the mod's values; a player who is not connected answers false.
  EXPECT_EQ(run("m", "game.set_hud(P, {})"), "ok: true");
  EXPECT_TRUE(hud_->sets.back().values.empty());
  // From here the service answers false, and the script must get that answer rather than an error.
  hud_->online = false;
  EXPECT_EQ(run("m", "game.set_hud(P, {hp = 1})"), "ok: false");
}

TEST_F(HudApiTest, OperatorsAndChatLinesPassThrough) {
  attach();
  EXPECT_EQ(run("m", "game.is_operator('" + kHex + "')"), "ok: true");
  EXPECT_EQ(run("m", "game.is_operator(P)"), "ok: false");
  // 512 bytes is the longest line taken; the refusal table above tries 513.
  EXPECT_EQ(run("m", "game.chat_to(P, string.rep('x', 512))"), "ok: true");
  hud_->online = false;
  EXPECT_EQ(run("m", "game.chat_to(P, 'bye')"), "ok: false");
  // 'bye' is here although its call answered false: the line reached the service, which reported
  // the player as not connected.
  EXPECT_EQ(hud_->lines, (std::vector<std::string>{std::string(512, 'x'), "bye"}));
}

TEST_F(HudApiTest, WithoutAServiceOrWithAPoisonedSlotEveryAnswerIsFalse) {
  const std::string calls[] = {"game.set_hud(P, {hp = 1})", "game.is_operator('" + kHex + "')",
                               "game.chat_to(P, 'hi')"};
  // kHex would be an operator if the service were asked, so false shows the neutral answer and not
  // a lookup.
  for (const auto& call : calls) EXPECT_EQ(run("m", call), "ok: false") << call;
  attach();
  // One exception from the service is enough to poison the slot. The script sees it as an internal
  // error carrying the exception's text.
  hud_->fault = true;
  EXPECT_EQ(run("m", "game.set_hud(P, {hp = 1})"), "internal error: service fault");
  // The service would work again from here, yet the calls below still answer false: the slot stays
  // poisoned after the fault. The is_operator call shows it best, since a service that was asked
  // would say true for kHex.
  hud_->fault = false;
  for (const auto& call : calls) EXPECT_EQ(run("m", call), "ok: false") << call;
  // The faulted call threw before recording, and the later calls never got as far as the service.
  EXPECT_TRUE(hud_->sets.empty());
  EXPECT_TRUE(hud_->lines.empty());
}

}  // namespace
}  // namespace orrvik_core::script
