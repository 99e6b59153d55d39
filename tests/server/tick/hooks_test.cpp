// The player hooks phase: the order of the kinds, chat refusals and the chat broadcast,
// failures logged per mod, the punch reach, and the engine's share of dialog events.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/log.h"
#include "server/adapters/screens.h"
#include "server/containers/shared.h"
#include "server/ent/population.h"
#include "net/runtime/broadcast.h"
#include "server/tick/player_hooks.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::ent::Entity;
using orrvik_core::ent::EntityId;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::DialogEvent;
using orrvik_core::proto::ServerMessage;
using orrvik_core::proto::SlotClick;
using orrvik_server::testing::kDirt;
using orrvik_server::testing::player;
namespace dialog = orrvik_core::proto::dialog_event;
namespace ep = transport::endpoint;

// Tests queue player requests in the shared state, run the phase and read the outcome from the
// mod's notes, the broadcasts, the player's own messages and the log. Some call `land_punch` or
// `owned_dialog_event` directly to get past the lookup of the target or of the form's owner.
class PlayerHooksTest : public testing::ModsTickTest {
 protected:
  void run(std::uint64_t tick = 1) {
    Context c = context();
    Working working;
    player_hooks_phase(c, world(), working, tick);
  }

  /// The chat lines broadcast so far: "speaker-hex: text".
  std::vector<std::string> broadcast_chat() {
    // Empties the receiver: a second call returns what was sent since. Broadcasts that are not
    // chat are dropped on the way.
    std::vector<std::string> lines;
    while (auto item = broadcasts_.try_recv()) {
      const auto* sent = std::get_if<ep::Broadcast>(&*item);
      if (sent == nullptr) continue;
      const auto* chat = std::get_if<ServerMessage::Chat>(&sent->message.value);
      if (chat == nullptr) continue;
      lines.push_back((chat->from ? hex(*chat->from) : "none") + ": " + chat->text);
    }
    return lines;
  }

  /// The notices pushed onto `who`'s pending messages as chat lines without a speaker.
  std::vector<std::string> notices_of(const PlayerUuid& who) {
    std::vector<std::string> texts;
    for (const ServerMessage& message : shared_->take_entity_messages(who)) {
      const auto* chat = std::get_if<ServerMessage::Chat>(&message.value);
      if (chat != nullptr && !chat->from) texts.push_back(chat->text);
    }
    return texts;
  }

  /// Puts `stack` on `who`'s cursor by picking it up from the first main slot.
  void hold(const PlayerUuid& who, const Stack& stack) {
    // The first main slot has to be empty for this to work as meant: `give` returns the units that
    // did not fit, and the left click then lifts the whole stack, leaving the slot free again.
    shared_->ensure_inventory(who);
    ASSERT_EQ(shared_->give(who, "player:main", 0, stack), 0u);
    ASSERT_TRUE(shared_->click_slot(who, "player:main", 0, ep::Click::Left, std::nullopt));
    ASSERT_TRUE(held(who).has_value());
  }
  /// The chunk and the cells within it where `who`'s body stands.
  std::pair<ChunkPos, std::array<float, 3>> place_of(const PlayerUuid& who) {
    auto& bodies = *shared_->bodies();
    std::lock_guard lock(bodies.mutex);
    const auto& body = bodies.map.at(who);
    return {body.chunk, body.position};
  }
  std::optional<Stack> held(const PlayerUuid& who) { return shared_->slots_of(who)->held; }
  std::uint32_t held_units(const PlayerUuid& who) {
    const auto stack = held(who);
    return stack ? stack->units : 0;
  }

  // Subscribed while the fixture is constructed, before a test can send anything. A test that
  // replaces `shared_` leaves this receiver on the old state.
  runtime::BroadcastReceiver<ep::Broadcast> broadcasts_ = shared_->subscribe_broadcast();
  const PlayerUuid ann_ = player(1);
};

TEST_F(PlayerHooksTest, ChatLinesGoOutUnlessRefusedAndTheSpeakerHearsWhy) {
  load_mod(R"(
game.register_on_chat(function(e)
  note(e.text)
  if e.text == "no" then return false end
  if e.text == "rude" then return "mind your words" end
  if e.text == "hush" then return "" end
end)
)");
  // One line for each answer the hook can give: nothing lets the line out, false refuses it with a
  // stock notice, a string refuses it with that text, and an empty string is still a refusal, with
  // an empty notice.
  for (const char* text : {"hello", "no", "rude", "hush", "bye"}) shared_->queue_chat(ann_, text);
  run();
  EXPECT_EQ(seen(), "hello;no;rude;hush;bye");
  EXPECT_EQ(broadcast_chat(),
            (std::vector<std::string>{hex(ann_) + ": hello", hex(ann_) + ": bye"}));
  EXPECT_EQ(notices_of(ann_),
            (std::vector<std::string>{"a mod refused that message", "mind your words", ""}));
}

TEST_F(PlayerHooksTest, WithoutModsEveryQueueIsEmptiedAndChatGoesOutUnchanged) {
  shared_->add_player(ann_, {0, 1, 0});
  // The spaces must survive: the line is neither trimmed nor joined up. It has no name in front
  // because nobody claimed a slot under one.
  shared_->queue_chat(ann_, "  spaced  out ");
  ASSERT_TRUE(shared_->queue_action(ann_, "demo:jump", true));
  shared_->queue_setting(ann_, "t:level", 2);
  shared_->queue_punch(ann_, 7);
  shared_->queue_dialog_event(ann_, "t:form", DialogEvent{dialog::Closed{}});
  run();
  EXPECT_EQ(broadcast_chat(), std::vector<std::string>{hex(ann_) + ":   spaced  out "});
  // Each queue is drained by the phase even without a hook to hear it; otherwise the requests
  // would pile up from tick to tick.
  EXPECT_TRUE(shared_->drain_actions().empty());
  EXPECT_TRUE(shared_->drain_settings().empty());
  EXPECT_TRUE(shared_->drain_punches().empty());
  EXPECT_TRUE(shared_->drain_dialog_events().empty());
  // Nothing but the chat line was sent, and the world came back from the lease.
  EXPECT_TRUE(shared_->take_entity_messages(ann_).empty());
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
}

TEST_F(PlayerHooksTest, ActionsThenSettingAnswersThenChatInOneTick) {
  load_mod(R"(
game.register_setting{id = "level", options = {"gentle", "ordinary", "unfair"}, default = 0}
game.register_on_action(function(e)
  note(e.id .. " " .. tostring(e.pressed) .. " " .. game.setting(e.player, "t:level"))
end)
game.register_on_chat(function(e) note(e.text .. " " .. game.setting(e.player, "t:level")) end)
)");
  // Queued in the reverse of the order in which they are handled. The setting is answered with 2,
  // which is `unfair` when the options are counted from 0, and the default 0 is `gentle`.
  shared_->queue_chat(ann_, "hi");
  shared_->queue_setting(ann_, "t:level", 2);
  ASSERT_TRUE(shared_->queue_action(ann_, "demo:jump", true));
  ASSERT_TRUE(shared_->queue_action(ann_, "demo:jump", false));
  run();
  // Arrival order does not matter: actions come first, then answers, then chat.
  EXPECT_EQ(seen(), "demo:jump true gentle;demo:jump false gentle;hi unfair");
}

TEST_F(PlayerHooksTest, AFailingHookIsLoggedOnceAndTheNextRequestsGoOn) {
  load_mod(R"(
game.register_on_action(function(e) error("no actions") end)
game.register_on_chat(function(e) return false end)
)");
  // Two presses, but one log line: the first call fails and disables the mod, so the second finds
  // no hook to call.
  ASSERT_TRUE(shared_->queue_action(ann_, "demo:jump", true));
  ASSERT_TRUE(shared_->queue_action(ann_, "demo:jump", false));
  shared_->queue_chat(ann_, "hello");
  orrvik_core::log::Capture log;
  run();
  EXPECT_EQ(failure_lines(log, "mod disabled after an on_action failure: ", "t"), 1u);
  // The mod is disabled now: its chat refusal no longer counts.
  EXPECT_EQ(broadcast_chat(), std::vector<std::string>{hex(ann_) + ": hello"});
  EXPECT_TRUE(notices_of(ann_).empty());
}

TEST_F(PlayerHooksTest, AChatLineCarriesItsSpeakersName) {
  // The name comes with the claimed slot; the other chat tests send without one and get the bare
  // text.
  auto slot = ep::PlayerSlot::claim(shared_, ann_, "Ann");
  ASSERT_TRUE(slot.has_value());
  shared_->queue_chat(ann_, "hello world");
  run();
  EXPECT_EQ(broadcast_chat(), std::vector<std::string>{hex(ann_) + ": <Ann> hello world"});
}

TEST(SpokenLine, TheNameLeadsAndTheLineKeepsToTheWireLimitInWholeCharacters) {
  EXPECT_EQ(spoken_line("Ann", "hi"), "<Ann> hi");
  EXPECT_EQ(spoken_line(std::nullopt, "hi"), "hi");
  // 7 bytes before the text, then 253 two-byte characters (513 bytes): the limit falls
  // inside the last one, which goes whole.
  std::string text;
  for (int i = 0; i < 253; ++i) text += "\u00e9";
  const std::string line = spoken_line("Anna", text);
  // 7 + 252 * 2 = 511 bytes: one byte short of the limit, since half a character must not go out.
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(line.substr(0, 7), "<Anna> ");
  // Here each character is one byte, so 6 + 512 is cut to exactly 512.
  EXPECT_EQ(spoken_line("Ann", std::string(512, 'x')).size(), 512u);
}

TEST(PunchReach, MeasuresAcrossChunksInCells) {
  struct Case {
    ChunkPos from_chunk;
    std::array<float, 3> from;
    ChunkPos to_chunk;
    std::array<float, 3> to;
    float squared;
  };
  // A chunk is 48 cells wide. In the third case x = 48 + 0.5 against 47 gives 1.5, squared 2.25;
  // in the fourth y = -48 + 47 = -1 against 2 gives 3, and z differs by 48. The values are exact
  // in binary, so they are compared without a tolerance.
  const Case cases[] = {
      {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}, 0},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {13.5f, 0, 0}, 182.25f},
      {{1, 0, 0}, {0.5f, 0, 0}, {0, 0, 0}, {47, 0, 0}, 2.25f},
      {{0, -1, 0}, {0, 47, 0}, {0, 0, 1}, {0, 2, 0}, 9.0f + 48.0f * 48.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(punch_distance_squared(c.from_chunk, c.from, c.to_chunk, c.to), c.squared);
  }
}

TEST_F(PlayerHooksTest, APunchReachesFourAndAHalfBlocksAndSetsThePunchTickEvenWhenRefused) {
  load_mod(R"(
game.register_on_punch(function(e)
  note(e.attacker .. " " .. e.target .. " " .. tostring(e.owner))
  return false
end)
)");
  shared_->add_player(ann_, {0, 1, 0});
  const auto [chunk, position] = place_of(ann_);
  const PlayerUuid owner = player(9);
  struct Case {
    float dx;
    bool reaches;
  };
  // With 3 cells to a block, 4.5 blocks are 13.5 cells. The limit itself still reaches, and the
  // next float above it does not. Every ordering comparison with NaN is false, so the check has to
  // accept what is within reach; refusing what is beyond would let NaN through.
  const Case cases[] = {
      {13.5f, true}, {std::nextafter(13.5f, 14.0f), false}, {-13.5f, true}, {NAN, false}};
  std::uint64_t tick = 10;
  for (const Case& c : cases) {
    // A new tick number for each case, so a punch tick left by an earlier case cannot pass for
    // this one.
    ++tick;
    forget_seen();
    orrvik_core::log::Capture log;
    const PunchTarget target{chunk, {position[0] + c.dx, position[1], position[2]}, owner};
    Context ctx = context();
    land_punch(ctx, world(), tick, ann_, 77, target);
    std::uint64_t punched = 0;
    {
      auto& bodies = *shared_->bodies();
      std::lock_guard lock(bodies.mutex);
      punched = bodies.map.at(ann_).last_punch_tick;
    }
    if (c.reaches) {
      EXPECT_EQ(seen(), hex(ann_) + " 77 " + hex(owner)) << c.dx;
      // The hook answered false, and the punch tick is set nevertheless: it depends on the reach,
      // not on the mod's answer.
      EXPECT_EQ(punched, tick) << c.dx;
    } else {
      EXPECT_EQ(seen(), "") << c.dx;
      EXPECT_NE(punched, tick) << c.dx;
      EXPECT_EQ(log.count("debug a punch was thrown from further away than an arm reaches actor=" +
                          ann_.short_form()),
                1u)
          << c.dx;
    }
  }
  // An attacker without a body punches nobody, silently.
  forget_seen();
  orrvik_core::log::Capture log;
  Context ctx = context();
  // No body means no place to measure from, so neither the hook nor the log hears of it.
  land_punch(ctx, world(), 99, player(3), 77, PunchTarget{chunk, position, std::nullopt});
  EXPECT_EQ(seen(), "");
  EXPECT_TRUE(log.lines().empty());
}

// The dialog hook of mod "t": notes the kind and the stack's units, takes the stack when
// the form is "keep".
constexpr const char* kDialogMod = R"(
game.register_on_dialog_event(function(e)
  note(e.form .. " " .. e.kind .. " " .. (e.stack and e.stack.units or "-"))
  if e.form == "keep" then return true end
end)
)";

TEST_F(PlayerHooksTest, DialogEventsOnFormsNoModOwnsAreDroppedBeforeAnyEngineAction) {
  load_mod(kDialogMod);
  shared_->add_player(ann_, {0, 1, 0});
  hold(ann_, Stack::of(kDirt, 54));
  // No form was shown to Ann, so `t:form` has no owner, although its name begins with a loaded
  // mod's. Had it one, either event would reach the hook, and the close would empty the cursor.
  shared_->queue_dialog_event(ann_, "t:form", DialogEvent{dialog::Dropped{SlotClick::Left}});
  shared_->queue_dialog_event(ann_, "t:form", DialogEvent{dialog::Closed{}});
  run();
  EXPECT_EQ(seen(), "");
  EXPECT_EQ(held_units(ann_), 54u);
  EXPECT_TRUE(shared_->take_entity_messages(ann_).empty());
}

TEST_F(PlayerHooksTest, ADropFromTheCursorTakesItsShareAndComesBackUnlessTheOwnerTakesIt) {
  load_mod(kDialogMod);
  shared_->add_player(ann_, {0, 1, 0});
  struct Case {
    SlotClick click;
    std::string form;
    std::uint32_t seen_units;
    std::uint32_t left;  // on the cursor afterwards
  };
  // Left and shift-left drop the whole stack, shift-right one unit. `keep` makes the hook return
  // true, so the share stays gone: 54 - 1 = 53. Under `give` the hook returns nothing and the
  // share goes back onto the cursor.
  const Case cases[] = {
      {SlotClick::Left, "give", 54, 54},
      {SlotClick::ShiftLeft, "keep", 54, 0},
      {SlotClick::ShiftRight, "keep", 1, 53},
      {SlotClick::ShiftRight, "give", 1, 54},
  };
  for (const Case& c : cases) {
    // Start from an empty inventory each time, or the units left by the case before would be in
    // the way of the next 54.
    shared_->forget_inventory(ann_);
    hold(ann_, Stack::of(kDirt, 54));
    forget_seen();
    (void)shared_->take_entity_messages(ann_);
    Context ctx = context();
    owned_dialog_event(ctx, ann_, c.form, DialogEvent{dialog::Dropped{c.click}}, "t");
    EXPECT_EQ(seen(), c.form + " dropped " + std::to_string(c.seen_units)) << c.form;
    EXPECT_EQ(held_units(ann_), c.left) << c.form;
    EXPECT_FALSE(shared_->take_entity_messages(ann_).empty()) << "view updates sent";
  }
  // An empty cursor drops nothing: no hook.
  shared_->forget_inventory(ann_);
  shared_->ensure_inventory(ann_);
  forget_seen();
  Context ctx = context();
  owned_dialog_event(ctx, ann_, "give", DialogEvent{dialog::Dropped{SlotClick::Left}}, "t");
  EXPECT_EQ(seen(), "");
}

TEST_F(PlayerHooksTest, ACloseReturnsTheHeldStackBeforeTheOwnerHearsIt) {
  load_mod(R"(
game.register_on_dialog_event(function(e)
  note(e.kind .. " " .. tostring(e.stack))
end)
)");
  shared_->add_player(ann_, {0, 1, 0});
  hold(ann_, Stack::of(kDirt, 54));
  Context ctx = context();
  owned_dialog_event(ctx, ann_, "t:form", DialogEvent{dialog::Closed{}}, "t");
  // The hook sees no stack because the engine has put it back by then, into the first main slot
  // from which `hold` had lifted it.
  EXPECT_EQ(seen(), "closed nil");
  EXPECT_FALSE(held(ann_).has_value());
  EXPECT_EQ(shared_->inventory_of(ann_).at(0).units, 54u);
  EXPECT_FALSE(shared_->take_entity_messages(ann_).empty()) << "view updates sent";

  // A click on a slot moves stacks before the hook hears it, without a stack.
  forget_seen();
  // The left click lifts the 54 units that the close had returned to slot 0.
  owned_dialog_event(ctx, ann_, "t:form",
                     DialogEvent{dialog::Clicked{"player:main", 0, SlotClick::Left}}, "t");
  EXPECT_EQ(seen(), "clicked nil");
  EXPECT_EQ(held_units(ann_), 54u);
}

TEST_F(PlayerHooksTest, ChiselledCellsReachTheOwnerInTheRuntimeNumbering) {
  load_mod(R"(
game.register_on_dialog_event(function(e) note(table.concat(e.cells, ",")) end)
)");
  auto setup = orrvik_server::testing::basic_setup();
  setup.material_map =
      orrvik_server::testing::renumbering_map();  // runtime 2..6 stored as 102..106
  // The mapping belongs to the shared state, so that has to be built anew, and before the context
  // is made.
  shared_ = orrvik_server::testing::make_shared_state(std::move(setup));
  // 27 cells make one block, 3 to a side. The event carries stored numbers: 102 becomes 2 and 106
  // becomes 6, the unmapped 50 becomes 1, and 0 stays 0.
  std::vector<MaterialId> cells(27, 0);
  cells[0] = 102;
  cells[1] = 50;  // no runtime material: "engine:unknown"
  cells[26] = 106;
  Context ctx = context();
  owned_dialog_event(ctx, ann_, "t:form", DialogEvent{dialog::Chiselled{"editor", 7, cells}}, "t");
  EXPECT_EQ(seen(), "2,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,6");
}

TEST_F(PlayerHooksTest, PunchesFindLiveEntitiesOnlyAndPassTheirOwner) {
  load_mod(R"(
game.register_on_punch(function(e)
  note(e.target .. " " .. tostring(e.owner))
end)
)");
  shared_->add_player(ann_, {0, 1, 0});
  const auto [chunk, position] = place_of(ann_);
  const PlayerUuid owner = player(9);
  EntityId stale;
  EntityId live;
  {
    auto population = services_.population->write();
    ASSERT_TRUE(population.has_value());
    Entity entity;
    entity.transform.chunk = chunk;
    // 3 cells away, well within reach, so a punch that goes unheard was refused for its id and not
    // for the distance.
    entity.transform.local = {position[0] + 3.0f, position[1], position[2]};
    entity.owner = orrvik_core::ent::Owner{owner};
    stale = (*population)->spawn(entity);
    ASSERT_TRUE((*population)->despawn(stale).has_value());
    live = (*population)->spawn(entity);  // the same slot, one generation on
    ASSERT_EQ(live.index(), stale.index());
  }
  ASSERT_TRUE(shared_->queue_punch(ann_, stale.value));
  // Queueing does not check that the target exists: both ids are taken, and the phase drops them
  // when it looks them up.
  ASSERT_TRUE(shared_->queue_punch(ann_, EntityId::of(live.index() + 5, 0).value));
  run(40);
  EXPECT_EQ(seen(), "");  // a despawned target and an empty slot are ignored
  ASSERT_TRUE(shared_->queue_punch(ann_, live.value));
  run(41);
  EXPECT_EQ(seen(), std::to_string(live.value) + " " + hex(owner));
  auto& bodies = *shared_->bodies();
  std::lock_guard lock(bodies.mutex);
  EXPECT_EQ(bodies.map.at(ann_).last_punch_tick, 41u);
}

TEST_F(PlayerHooksTest, DialogEventsGoToTheFormsOwnerAndACloseClosesContainersAndTheForm) {
  load_mod(R"(
game.register_on_dialog_event(function(e)
  note(e.form .. " " .. e.kind)
end)
)");
  shared_->add_player(ann_, {0, 1, 0});
  hold(ann_, Stack::of(kDirt, 54));
  // The owner of "t:chest" is mod "t" (the text before the colon), as shown by it.
  ASSERT_TRUE(services_.screens->show(orrvik_core::ui::host::ShowRequest{
      ann_.to_hex(), "t:chest", orrvik_core::ui::tree::Tree{}, false, false}));
  // Built over the same table and shared state as the phase uses, so the chest opened here is the
  // one the close has to put back.
  containers::Shared chests(services_.containers, shared_);
  ASSERT_TRUE(chests.ensure("chest", 4));
  ASSERT_TRUE(chests.open("chest", ann_));
  (void)shared_->take_entity_messages(ann_);

  // A click reaches the owner; the form stays open.
  shared_->queue_dialog_event(ann_, "t:chest",
                              DialogEvent{dialog::Clicked{"player:main", 1, SlotClick::Left}});
  run(1);
  EXPECT_EQ(seen(), "t:chest clicked");
  EXPECT_EQ(services_.screens->owner_of(ann_, "t:chest"), std::optional<std::string>("t"));
  {
    // The table's lock is held for this check alone, since the next tick needs it.
    auto table = services_.containers->lock();
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ((*table)->held_by(ann_), std::vector<std::string>{"chest"});
  }

  // The close puts the chest back, returns the cursor, tells the owner, then drops the form.
  forget_seen();
  (void)shared_->take_inventory_dirty(ann_);
  shared_->queue_dialog_event(ann_, "t:chest", DialogEvent{dialog::Closed{}});
  run(2);
  EXPECT_EQ(seen(), "t:chest closed");
  {
    auto table = services_.containers->lock();
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE((*table)->held_by(ann_).empty());
  }
  EXPECT_EQ(shared_->slots_of(ann_)->find("chest"), nullptr);
  // The mark was cleared just before the close was queued, so it comes from this tick.
  EXPECT_TRUE(shared_->take_inventory_dirty(ann_));
  EXPECT_FALSE(held(ann_).has_value());
  EXPECT_EQ(services_.screens->owner_of(ann_, "t:chest"), std::nullopt);
  bool close_sent = false;
  for (const ServerMessage& message : shared_->take_entity_messages(ann_)) {
    close_sent = close_sent || std::holds_alternative<ServerMessage::CloseDialog>(message.value);
  }
  EXPECT_TRUE(close_sent);

  // The form is gone: a later event on it is dropped.
  forget_seen();
  // Without an owner the event is dropped just like one on a form that was not shown.
  shared_->queue_dialog_event(ann_, "t:chest", DialogEvent{dialog::Closed{}});
  run(3);
  EXPECT_EQ(seen(), "");
}

}  // namespace
}  // namespace orrvik_server::tick
