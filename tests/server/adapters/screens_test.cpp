/*
 * Checks how `Screens` puts dialogs and hover lines on a player's pending message list and
 * remembers the owner of each open dialog. `show` reads the player's id from text, translates
 * material ids to the client's numbers, queues the dialog and the contents of the inventory views,
 * and records the owner. `close` queues a closing message and drops the record, while
 * `forget_player` drops all records of one player. The tests read the list with
 * `take_entity_messages`, which empties it, so a take shows just what was queued since the one
 * before.
 */
#include <gtest/gtest.h>

#include "core/proto/server.h"
#include "server/adapters/screens.h"
#include "server/endpoint/shared.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::adapters {
namespace {

namespace ep = transport::endpoint;
namespace tree = orrvik_core::ui::tree;
using orrvik_core::proto::ServerMessage;
using orrvik_core::ui::host::ShowRequest;
using orrvik_server::testing::make_shared_state;
using orrvik_server::testing::player;

/// A shared state whose material ids 2 to 6 reach the client as 102 to 106.
std::shared_ptr<ep::Shared> renumbered() {
  auto setup = orrvik_server::testing::basic_setup();
  // Ids outside 2 to 6 have no number of their own: air stays 0, and others such as 7 or 40 come
  // out as 1.
  setup.material_map = orrvik_server::testing::renumbering_map();
  return make_shared_state(std::move(setup));
}

/// A root label with one shape editor under it.
tree::Tree editor_tree(orrvik_core::MaterialId material,
                       std::vector<orrvik_core::MaterialId> cells) {
  // The root refers to its child by position in `nodes`, so the root must be pushed first and the
  // editor second, at index 1.
  tree::Tree t;
  tree::Node root;
  root.widget.value = tree::widget::Container{};
  root.children = {1, 1};
  t.nodes.push_back(root);
  tree::Node editor;
  editor.widget.value = tree::widget::ShapeEditor{0x7FFFFFF, material, std::move(cells)};
  t.nodes.push_back(editor);
  return t;
}

// Asks for material 2 and no cells. The last flag is set, and it reappears as the last value of
// the queued `ShowDialog`.
ShowRequest request(const ep::PlayerUuid& who, std::string form, bool update = false) {
  return ShowRequest{who.to_hex(), std::move(form), editor_tree(2, {}), update, true};
}

TEST(Screens, OwnerIsTheTextBeforeTheFirstColon) {
  // Without a colon the whole text is the owner; with a colon in front the owner is empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mymod:menu", "mymod"}, {"plain", "plain"}, {"a:b:c", "a"}, {":x", ""}, {"", ""}};
  for (const auto& [form, owner] : cases) EXPECT_EQ(Screens::owner_from(form), owner) << form;
}

TEST(Screens, ShowQueuesTheDialogRecordsItsOwnerAndSendsTheViews) {
  auto shared = make_shared_state();
  Screens screens(shared);
  const auto p = player(0xab);
  shared->add_player(p, {});
  // A player without an inventory has no views to send, and then `sent[1]` below would not exist.
  shared->ensure_inventory(p);

  EXPECT_TRUE(screens.show(request(p, "shop:buy")));
  const auto sent = shared->take_entity_messages(p);
  // The dialog comes first, and one message per view follows it.
  ASSERT_EQ(sent.size(), 1u + shared->view_updates(p).size());
  EXPECT_EQ(sent[0],
            ServerMessage(ServerMessage::ShowDialog{"shop:buy", editor_tree(2, {}), true}));
  EXPECT_TRUE(std::holds_alternative<ServerMessage::ViewContents>(sent[1].value));
  EXPECT_EQ(screens.owner_of(p, "shop:buy"), "shop");

  EXPECT_TRUE(screens.show(request(p, "shop:buy", true)));  // an update, the same record
  EXPECT_TRUE(std::holds_alternative<ServerMessage::UpdateDialog>(
      shared->take_entity_messages(p).at(0).value));
  // Showing and then updating left a single record, so the first close finds it and the second
  // does not.
  EXPECT_TRUE(screens.close(p.to_hex(), "shop:buy"));
  EXPECT_FALSE(screens.close(p.to_hex(), "shop:buy"));  // one record only

  // Not online: the messages wait in the pending list; no inventory, no views.
  EXPECT_TRUE(screens.show(request(player(2), "x")));
  EXPECT_EQ(shared->take_entity_messages(player(2)).size(), 1u);
}

TEST(Screens, AnInvalidPlayerTextQueuesAndRecordsNothing) {
  auto shared = make_shared_state();
  Screens screens(shared);
  const std::string hex = player(1).to_hex();
  // One digit short, one digit too long, and the right length with a letter that is not a hex
  // digit.
  for (const std::string& text : {hex.substr(1), hex + "a", "g" + hex.substr(1)}) {
    auto r = request(player(1), "m:d");
    r.player = text;
    EXPECT_FALSE(screens.show(std::move(r))) << text;
    EXPECT_FALSE(screens.set_hover(text, {}));
    EXPECT_FALSE(screens.close(text, "m:d"));
  }
  EXPECT_TRUE(shared->take_entity_messages(player(1)).empty());
  EXPECT_FALSE(screens.owner_of(player(1), "m:d").has_value());
}

TEST(Screens, ShapeEditorMaterialsAreTranslatedAndAirStaysAir) {
  auto shared = renumbered();
  Screens screens(shared);
  const auto p = player(1);
  // Of the cells, 3 becomes 103, 7 becomes 1 and the air around them stays 0. The editor's own
  // material, 9, is beyond the table as well and becomes 1.
  std::vector<orrvik_core::MaterialId> cells(27, 0);
  cells[1] = 3;
  cells[2] = 7;  // beyond the table
  ShowRequest r{p.to_hex(), "m:d", editor_tree(9, cells), false, false};
  // A widget that holds no materials must come through the translation unchanged.
  r.tree.nodes.emplace_back();
  r.tree.nodes.back().widget.value = tree::widget::Label{};
  const tree::Node label = r.tree.nodes.back();
  ASSERT_TRUE(screens.show(std::move(r)));

  std::vector<orrvik_core::MaterialId> expected(27, 0);
  expected[1] = 103;
  expected[2] = 1;
  auto want = editor_tree(1, expected);
  want.nodes.push_back(label);
  EXPECT_EQ(shared->take_entity_messages(p).at(0),
            ServerMessage(ServerMessage::ShowDialog{"m:d", want, false}));

  // The two flags left out count as false, so this is a new dialog and not an update. Material 2
  // becomes 102 while the 27 cells of air stay 0.
  ASSERT_TRUE(screens.show(
      ShowRequest{p.to_hex(), "m:e", editor_tree(2, std::vector<orrvik_core::MaterialId>(27, 0))}));
  EXPECT_EQ(shared->take_entity_messages(p).at(0),
            ServerMessage(ServerMessage::ShowDialog{
                "m:e", editor_tree(102, std::vector<orrvik_core::MaterialId>(27, 0)), false}));
}

// An id spelled in upper case is the same player: its dialog is found by the tick, closed
// by either spelling, and forgotten when the player leaves.
TEST(Screens, RecordsAreKeyedByTheCanonicalPlayerId) {
  auto shared = make_shared_state();
  Screens screens(shared);
  // The id needs letters in its hex form, or the upper-case spelling would be the same text; 0xcd
  // provides them.
  const auto p = player(0xcd);
  std::string upper = p.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, p.to_hex());
  auto r = request(p, "m:d");
  r.player = upper;
  ASSERT_TRUE(screens.show(std::move(r)));
  EXPECT_EQ(screens.owner_of(p, "m:d"), "m");  // the tick's lookup
  (void)shared->take_entity_messages(p);

  EXPECT_TRUE(screens.close(p.to_hex(), "m:d"));
  EXPECT_EQ(shared->take_entity_messages(p),
            std::vector<ServerMessage>{ServerMessage::CloseDialog{"m:d"}});
  EXPECT_FALSE(screens.close(upper, "m:d"));  // gone; the close is still sent
  EXPECT_EQ(shared->take_entity_messages(p).size(), 1u);
  EXPECT_FALSE(screens.close("not a player", "m:d"));

  ASSERT_TRUE(screens.show(request(p, "m:a")));
  ASSERT_TRUE(screens.show(request(player(1), "m:a")));
  // Player `p` now has one dialog shown under each spelling. Forgetting the player must remove
  // both, and leave the record that player 1 has for the same form.
  auto shown_upper = request(p, "n:z");
  shown_upper.player = upper;
  ASSERT_TRUE(screens.show(std::move(shown_upper)));
  screens.forget_player(p);
  EXPECT_FALSE(screens.owner_of(p, "m:a").has_value());
  EXPECT_FALSE(screens.owner_of(p, "n:z").has_value());
  EXPECT_FALSE(screens.close(upper, "n:z"));
  EXPECT_EQ(screens.owner_of(player(1), "m:a"), "m");
}

TEST(Screens, AnOverflowLosesTheListAndMakesNoRecord) {
  auto shared = make_shared_state();
  Screens screens(shared);
  const auto p = player(1);
  shared->add_player(p, {});
  shared->ensure_inventory(p);
  // `push_entity_messages` answers false while a message fits, so the loop ends with the list
  // exactly full and the dialog is one too many.
  for (std::size_t i = 0; i < ep::kPendingMessageLimit; ++i) {
    ASSERT_FALSE(shared->push_entity_messages(p, ServerMessage::CloseDialog{"filler"}));
  }
  // The dialog was lost with the list, so a record of it would name a dialog the player never got.
  EXPECT_FALSE(screens.show(request(p, "m:d")));
  EXPECT_FALSE(screens.owner_of(p, "m:d").has_value());
  // The view contents queued afterwards start a new list.
  const auto sent = shared->take_entity_messages(p);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.size(), shared->view_updates(p).size());
  for (const auto& m : sent)
    EXPECT_TRUE(std::holds_alternative<ServerMessage::ViewContents>(m.value));

  // The take above emptied the list, so it is filled again before the hover lines can overflow it.
  for (std::size_t i = 0; i < ep::kPendingMessageLimit; ++i) {
    ASSERT_FALSE(shared->push_entity_messages(p, ServerMessage::CloseDialog{"filler"}));
  }
  EXPECT_FALSE(screens.set_hover(p.to_hex(), {}));
}

TEST(Screens, HoverLinesAreTranslatedInOrderAndAnEmptyListIsSent) {
  auto shared = renumbered();
  Screens screens(shared);
  const auto p = player(1);
  // An empty list is a message in its own right and must not be skipped as if there were nothing
  // to send.
  EXPECT_TRUE(screens.set_hover(p.to_hex(), {}));
  EXPECT_EQ(shared->take_entity_messages(p),
            std::vector<ServerMessage>{ServerMessage::HoverLines{}});
  EXPECT_TRUE(screens.set_hover(p.to_hex(), {{6, "six"}, {2, "two"}, {40, "far"}}));
  // Each id is translated by itself: 6 to 106, 2 to 102, and 40, which is beyond the table, to 1.
  // The line with the unknown id is kept, not dropped.
  const ServerMessage hover = ServerMessage::HoverLines{{{106, "six"}, {102, "two"}, {1, "far"}}};
  EXPECT_EQ(shared->take_entity_messages(p), std::vector<ServerMessage>{hover});
}

}  // namespace
}  // namespace orrvik_server::adapters
