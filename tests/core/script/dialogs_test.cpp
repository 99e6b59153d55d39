// Dialog widget trees and the dialog functions: defaults and one-based fields, the strict
// reading with its texts, the nesting cap, the tree check, qualified forms, export views
// opened into plain copies, and hover lines with their caps.
#include <gtest/gtest.h>

#include "core/ui/limits.h"
#include "present_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::PresentFixture;
namespace tree = ui::tree;
using tree::Widget;

// Shows dialogs and hover lines from Lua and compares what the recording service `dialogs_`
// received with the expected widget tree. `SetUp` attaches the services, `show` wraps a widget in
// a `game.show_dialog` call made by mod `m`, and `last` and `root` read the newest recorded
// request. A widget refused while it is read comes back as error text and records nothing, so a
// test must see `ok: true` before it looks at the tree. For export views, `record_view` plants the
// record in the Lua registry by hand, after the test has made the globals it names.
class DialogsTest : public PresentFixture {
 protected:
  void SetUp() override {
    PresentFixture::SetUp();
    attach();
  }
  // Shows `widget` as the tree of form "f"; answers "ok: true" or the error text.
  std::string show(const std::string& widget) {
    return run("m", "game.show_dialog{player = P, form = 'f', tree = " + widget + "}");
  }
  // The tree of the last dialog shown.
  const tree::Tree& last() {
    EXPECT_FALSE(dialogs_->shown.empty());
    return dialogs_->shown.back().tree;
  }
  // Node 0 is the root because the tree is stored breadth first. The reference points into the
  // last recorded request, so take it again after another `show`.
  const tree::Node& root() { return last().nodes.at(0); }
};

TEST_F(DialogsTest, ALabelAloneTakesEveryDefault) {
  ASSERT_EQ(show("{type = 'label'}"), "ok: true");
  // Starts from a default node, so the comparison also covers each field that the Lua table left
  // out.
  tree::Node expected;
  expected.widget = Widget{Widget::Label{""}};
  expected.children = {1, 0};  // a leaf's empty run starts after it
  EXPECT_EQ(root(), expected);
  const auto& request = dialogs_->shown.back();
  EXPECT_EQ(request.player, testing::kPlayerHex);
  EXPECT_EQ(request.form, "m:f");
  EXPECT_FALSE(request.update);
  EXPECT_FALSE(request.compact);
}

TEST_F(DialogsTest, KindsReadTheirDefaultsAndOneBasedFields) {
  using tree::Align;
  using tree::Direction;
  // Lua positions count from one: `selected = 2` becomes 1, `index = 3` becomes 2 and `first = 4`
  // becomes 3, while `selected = 0` stays 0 and does not wrap. `checked = 0` is true by Lua's
  // rules, and the number 12 is taken as text. The last case gives a label a slider's field, which
  // is accepted and has no effect; only names that no widget knows are refused.
  const std::pair<const char*, Widget> cases[] = {
      {"{type = 'container'}", Widget{Widget::Container{Direction::Column, 0, 0, Align::Start}}},
      {"{type = 'container', direction = 'row', gap = 2, padding = 3, align = 'stretch'}",
       Widget{Widget::Container{Direction::Row, 2, 3, Align::Stretch}}},
      {"{type = 'slider'}", Widget{Widget::Slider{0, 100, 0}}},
      {"{type = 'dropdown', options = {'a', 'b'}, selected = 2}",
       Widget{Widget::Dropdown{{"a", "b"}, 1}}},
      {"{type = 'dropdown', options = {'a', 'b'}, selected = 0}",
       Widget{Widget::Dropdown{{"a", "b"}, 0}}},
      {"{type = 'item_slot', view = 'v', index = 3}", Widget{Widget::ItemSlot{"v", 2}}},
      {"{type = 'item_grid', view = 'player:main'}",
       Widget{Widget::ItemGrid{"player:main", 9, 0, 0}}},
      {"{type = 'item_grid', view = 'v', first = 4, count = 8, columns = 4}",
       Widget{Widget::ItemGrid{"v", 4, 3, 8}}},
      {"{type = 'checkbox', text = 12, checked = 0}", Widget{Widget::Checkbox{"12", true}}},
      {"{type = 'text_input', placeholder = 'p'}", Widget{Widget::TextInput{"", "p"}}},
      {"{type = 'progress', permille = 1000}", Widget{Widget::Progress{1000}}},
      {"{type = 'shape_editor'}", Widget{Widget::ShapeEditor{0x7FFFFFF, 1, {}}}},
      {"{type = 'label', min = 3}", Widget{Widget::Label{""}}},
  };
  for (const auto& [widget, expected] : cases) {
    // The test has to stop on a refusal, since `root()` would otherwise return the tree of the
    // previous case.
    ASSERT_EQ(show(widget), "ok: true") << widget;
    EXPECT_EQ(root().widget, expected) << widget;
  }
}

TEST_F(DialogsTest, ShapeEditorCells) {
  const char* cells =
      "(function() local t = {} for i = 1, 27 do t[i] = 0 end t[1] = 5 t[27] = 3 return t end)()";
  ASSERT_EQ(show(std::string("{type = 'shape_editor', cells = ") + cells + "}"), "ok: true");
  const auto& editor = std::get<Widget::ShapeEditor>(root().widget.value);
  // Entries 1 and 27 are filled, so bits 0 and 26 are set: 0x1 + 0x4000000 = 0x4000001. The
  // material is the lowest non-empty cell, 3, and not the first one, 5.
  EXPECT_EQ(editor.shape, 0x4000001u);
  EXPECT_EQ(editor.material, 3);
  ASSERT_EQ(editor.cells.size(), 27u);
  EXPECT_EQ(editor.cells[0], 5);
  // From here on `editor` must not be used, as it refers to the earlier request. An explicit
  // `shape` is allowed beside `cells` only when it equals the mask that the cells give.
  EXPECT_EQ(show(std::string("{type = 'shape_editor', shape = 1, cells = ") + cells + "}"),
            "shape_editor: `shape` is 0x1 but its cells fill 0x4000001; with `cells` the shape "
            "is theirs and need not be given");
  EXPECT_EQ(show(std::string("{type = 'shape_editor', shape = 0x4000001, cells = ") + cells + "}"),
            "ok: true");
  EXPECT_EQ(show("{type = 'shape_editor', cells = {1, 2}}"),
            "shape_editor: `cells` has 2 entries; it is one per cell of a block, 27");
  EXPECT_EQ(show("{type = 'shape_editor', cells = (function() local t = {} for i = 1, 27 do "
                 "t[i] = 0 end t[4] = -1 return t end)()}"),
            "shape_editor: `cells[4]` is a material id, or 0 for an empty cell");
}

TEST_F(DialogsTest, NodeFieldsAndStyle) {
  ASSERT_EQ(show("{type = 'button', name = 'ok', tooltip = '', grow = 2, size = 30, "
                 "style = {background = {255, 0, 0}, border = {1, 2, 3, 4}, font = '', "
                 "text_size = 12, nine_slice = string.rep('AB', 32)}}"),
            "ok: true");
  const tree::Node& node = root();
  EXPECT_EQ(node.name, "ok");
  // An empty tooltip is read as none, but an empty font is kept as an empty string, so the two
  // must not share one rule.
  EXPECT_EQ(node.tooltip, std::nullopt);
  EXPECT_EQ(node.grow, 2);
  EXPECT_EQ(node.size, std::optional<std::uint16_t>(30));
  EXPECT_EQ(node.cross_size, std::nullopt);
  // Three numbers are a colour with full alpha, 255; a fourth replaces it.
  EXPECT_EQ(node.style.background, (tree::Rgba{255, 0, 0, 255}));
  EXPECT_EQ(node.style.border, (tree::Rgba{1, 2, 3, 4}));
  EXPECT_EQ(node.style.font, std::optional<std::string>(""));
  EXPECT_EQ(node.style.text_size, std::optional<std::uint16_t>(12));
  tree::PictureHash ab;
  ab.fill(0xAB);
  EXPECT_EQ(node.style.nine_slice, ab);
  // Upper- and lower-case hex and a byte list read the same hash.
  ASSERT_EQ(show("{type = 'image', hash = string.rep('ab', 32)}"), "ok: true");
  EXPECT_EQ(std::get<Widget::Image>(root().widget.value).hash, ab);
  // 171 is 0xAB, so the 32 numbers spell the same bytes as the hex text.
  ASSERT_EQ(show("{type = 'image', hash = (function() local t = {} for i = 1, 32 do t[i] = 171 "
                 "end return t end)()}"),
            "ok: true");
  EXPECT_EQ(std::get<Widget::Image>(root().widget.value).hash, ab);
}

TEST_F(DialogsTest, ReadingIsStrict) {
  // The second case has no `type` either, yet the text names the unknown field, so field names are
  // checked before the type. Words such as `Row` are matched with their case, and positions in the
  // texts count from one, as in `children[1]`.
  const std::pair<const char*, const char*> cases[] = {
      {"{type = 'label', txet = 'x'}", "dialog widget: unknown field `txet`"},
      {"{txet = 'x'}", "dialog widget: unknown field `txet`"},
      {"{type = 'Label'}", "dialog widget: unknown type `Label`"},
      {"{type = 'container', align = 'centre'}",
       "container align must be start, center, end or stretch, not `centre`"},
      {"{type = 'container', direction = 'Row'}",
       "container direction must be `row` or `column`, not `Row`"},
      {"{type = 'label', style = {colour = {1, 2, 3}}}", "dialog style: unknown field `colour`"},
      {"{type = 'label', style = {background = {1, 2}}}",
       "`background` wants three or four numbers, got 2"},
      {"{type = 'image'}",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"{type = 'image', hash = string.rep('a', 63)}",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"{type = 'image', hash = 5}",
       "`hash` must be a content hash: 64 hex characters, as game.content_hash answers"},
      {"{type = 'image', hash = (function() local t = {} for i = 1, 33 do t[i] = 1 end return t "
       "end)()}",
       "`hash` must be 32 bytes of content hash"},
      {"{type = 'item_slot'}", "`view`: expected a string, got nil"},
      {"{type = 'label', grow = -1}", "`grow`: -1 does not fit in 0..65535"},
      {"{type = 'label', children = {5}}", "`children[1]`: expected a table, got integer"},
  };
  for (const auto& [widget, expected] : cases) EXPECT_EQ(show(widget), expected) << widget;
  // A refusal must come before the service is asked, so none of these cases may leave a request
  // behind.
  EXPECT_TRUE(dialogs_->shown.empty());
}

TEST_F(DialogsTest, NestingStopsAtThirtyTwoLevels) {
  // The innermost label is level one and the loop wraps it `levels - 1` times, so `chain(32)` is
  // 31 containers and a label, 32 nodes in all.
  auto chain = [](int levels) {
    std::string text = "{type = 'label'}";
    for (int i = 1; i < levels; ++i) text = "{type = 'container', children = {" + text + "}}";
    return text;
  };
  ASSERT_EQ(show(chain(32)), "ok: true");
  EXPECT_EQ(last().nodes.size(), 32u);
  EXPECT_EQ(show(chain(33)), "dialog nests deeper than 32 widgets");
  // A table that contains itself has no end, so the depth cap is what stops the read.
  EXPECT_EQ(show("(function() local t = {type = 'container'} t.children = {t} return t end)()"),
            "dialog nests deeper than 32 widgets");
}

TEST_F(DialogsTest, TheTreeIsFlattenedBreadthFirst) {
  ASSERT_EQ(show("{type = 'container', children = {{type = 'label', text = 'a'}, "
                 "{type = 'container', children = {{type = 'spacer'}, {type = 'scroll'}}}, "
                 "{type = 'button'}}}"),
            "ok: true");
  const auto& nodes = last().nodes;
  ASSERT_EQ(nodes.size(), 6u);
  // A run is the index of the first child and the number of children. The root's three take 1 to
  // 3, so the next free index is 4: the label at 1 gets the empty run {4, 0}, and the container at
  // 2 puts its two children at 4 and 5. The scroll at 5 then starts its empty run at 6.
  EXPECT_EQ(nodes[0].children, (tree::Children{1, 3}));
  EXPECT_EQ(nodes[2].children, (tree::Children{4, 2}));
  EXPECT_EQ(nodes[1].children, (tree::Children{4, 0}));
  EXPECT_EQ(nodes[5].children, (tree::Children{6, 0}));
  EXPECT_TRUE(std::holds_alternative<Widget::Spacer>(nodes[4].widget.value));
}

// Limits are inclusive: 1024 bytes of label pass and 1025 do not. The shared rows would come to 1
// + 100 + 100 * 100 = 10101 widgets, but the text says 4097, the first count over the cap, because
// reading stops there.
TEST_F(DialogsTest, TheTreeCheckRefusesWhatCannotBeShown) {
  const std::string big(1025, 'x');
  EXPECT_EQ(show("{type = 'label', text = string.rep('x', 1025)}"),
            "a label of 1025 bytes is over the limit of 1024");
  EXPECT_EQ(show("{type = 'label', text = string.rep('x', 1024)}"), "ok: true");
  EXPECT_EQ(show("{type = 'slider', min = 5, max = 1}"), "slider has min 5 above max 1");
  // A shared table read many times counts every time it is read: the read stops at the cap.
  EXPECT_EQ(show("(function() local leaf = {type = 'spacer'} local row = {type = 'container', "
                 "children = {}} for i = 1, 100 do row.children[i] = leaf end local top = "
                 "{type = 'container', children = {}} for i = 1, 100 do top.children[i] = row end "
                 "return top end)()"),
            "dialog has 4097 widgets, over the limit of 4096");
}

TEST_F(DialogsTest, FormsAreQualifiedWithTheCallingMod) {
  // A form already prefixed with the mod's own id is kept as it is and not prefixed twice, and any
  // true Lua value turns `compact` on.
  ASSERT_EQ(run("m",
                "game.update_dialog{player = P, form = 'm:chest', tree = {type = 'label'}, "
                "compact = 'yes'}"),
            "ok: true");
  EXPECT_EQ(dialogs_->shown.back().form, "m:chest");
  EXPECT_TRUE(dialogs_->shown.back().update);
  EXPECT_TRUE(dialogs_->shown.back().compact);
  EXPECT_EQ(run("m", "game.show_dialog{player = P, form = 'other:chest', tree = {type = 'label'}}"),
            "mod `m` may not register into namespace `other`: a mod owns only its own id as a "
            "namespace");
  // The player text is handed on unparsed; the service answers for it.
  dialogs_->connected = false;
  EXPECT_EQ(
      run("m", "game.show_dialog{player = 'nobody', form = 'chest', tree = {type = 'label'}}"),
      "ok: false");
  EXPECT_EQ(dialogs_->shown.back().player, "nobody");
  // A tree error is reported before a `compact` of any kind is looked at.
  EXPECT_EQ(run("m", "game.show_dialog{player = P, form = 'f', tree = {type = 'x'}, compact = {}}"),
            "dialog widget: unknown type `x`");
  // The service still counts the player as gone, hence false, but the call reaches it all the
  // same, with the bare name `chest` qualified to `m:chest`.
  EXPECT_EQ(run("m", "game.close_dialog{player = P, form = 'chest'}"), "ok: false");
  EXPECT_EQ(dialogs_->closed.back(),
            (std::pair<std::string, std::string>{testing::kPlayerHex, "m:chest"}));
  EXPECT_NE(run("m", "game.show_dialog{player = P, form = 'f'}").find("`tree`"), std::string::npos);
}

TEST_F(DialogsTest, WithoutAWorldDialogsAnswerFalse) {
  // `SetUp` has already attached the services to the first VM, so a new one is needed to see the
  // answers without them. It knows nothing of mod `m`, which is why `P` is defined again.
  make_vm(4u << 20, 1'000'000);
  ASSERT_TRUE(load("m", "P = string.rep('a', 64)"));
  EXPECT_EQ(run("m", "game.show_dialog{player = P, form = 'f', tree = {type = 'label'}}"),
            "ok: false");
  EXPECT_EQ(run("m", "game.close_dialog{player = P, form = 'f'}"), "ok: false");
  EXPECT_EQ(run("m", "game.set_hover(P, nil)"), "ok: false");
}

// Makes the globals `own` (a label) and `view` of mod "m" a view as the export crossing
// records it: a proxy table whose record names the exporter's own table.
void record_view(const std::unique_ptr<LuaVm>& vm) {
  // The crossed table is keyed by the view table itself, and the value is a record with `raw`, the
  // exporter's table, and `owner`. Stack offsets matter: once the record is pushed the environment
  // lies at -4, and `lua_rawset` then takes both view and record. Storing the result replaces the
  // whole registry entry, so only the latest view is known.
  lua_State* L = vm->state();
  ASSERT_TRUE(vm->push_environment("m"));
  lua_newtable(L);  // orrvik.crossed
  lua_getfield(L, -2, "view");
  lua_newtable(L);
  lua_getfield(L, -4, "own");
  lua_setfield(L, -2, "raw");
  lua_pushliteral(L, "other");
  lua_setfield(L, -2, "owner");
  lua_rawset(L, -3);
  lua_setfield(L, LUA_REGISTRYINDEX, "orrvik.crossed");
  lua_pop(L, 1);
}

TEST_F(DialogsTest, ExportViewsAreOpenedIntoPlainCopies) {
  ASSERT_EQ(run("m",
                "(function() own = {type = 'label', text = 'theirs'} view = setmetatable({}, "
                "{__index = own}) return true end)()"),
            "ok: true");
  record_view(vm_);
  ASSERT_EQ(show("view"), "ok: true");
  EXPECT_EQ(root().widget, (Widget{Widget::Label{"theirs"}}));
  ASSERT_EQ(show("{type = 'container', children = {{type = 'label'}, view}}"), "ok: true");
  EXPECT_EQ(last().nodes.at(2).widget, (Widget{Widget::Label{"theirs"}}));
  // Opening the view must leave the exporter's table alone: no default `children` written into it
  // and no metatable set on it.
  EXPECT_EQ(run("m", "rawget(own, 'children') == nil and getmetatable(own) == nil"), "ok: true");
  // A cycle through a view is copied once, and still nests too deep.
  ASSERT_EQ(run("m", "(function() own.type = 'container' own.children = {view} return 1 end)()"),
            "ok: 1");
  // The view need not be recorded again after `own` was changed, because its record holds that
  // same table and not a copy.
  EXPECT_EQ(show("view"), "dialog nests deeper than 32 widgets");
}

TEST_F(DialogsTest, CopiesTakeNoMetatableSoALateGcNeverRuns) {
  // `__gc` cannot be added to a metatable in use; were it there, it would be no finaliser
  // of the table, but a copy given the same metatable would make it one, running mod code
  // where no budget holds.
  ASSERT_EQ(run("m",
                "(function() own = {type = 'label'} view = setmetatable({}, {__index = own}) "
                "local meta = {} sneaky = setmetatable({type = 'label'}, meta) "
                "local added = pcall(function() meta.__gc = function() ran = true end end) "
                "return not added and getmetatable(sneaky) == meta end)()"),
            "ok: true");
  record_view(vm_);
  // `view` makes the reader copy, and `sneaky` sits beside it with a metatable of its own, so a
  // copy that carried metatables over would pick up `meta`.
  ASSERT_EQ(show("{type = 'container', children = {view, sneaky}}"), "ok: true");
  EXPECT_EQ(last().nodes.size(), 3u);
  // Full collections would run any finaliser left on the discarded copies, and that finaliser
  // would set the global `ran`.
  EXPECT_EQ(run("m", "(function() collectgarbage() collectgarbage() return ran == nil end)()"),
            "ok: true");
}

TEST_F(DialogsTest, HoverLinesAreSortedAndCapped) {
  EXPECT_EQ(run("m", "game.set_hover(P, {[5] = 'a', [3] = 'b', ['m:stone'] = 12})"), "ok: true");
  // The lines are ordered by material id, whatever order Lua walks the table in: `m:stone` is
  // material 2 and so comes first, with its number turned into text.
  EXPECT_EQ(dialogs_->hovers.back(),
            (std::vector<std::pair<MaterialId, std::string>>{{2, "12"}, {3, "b"}, {5, "a"}}));
  // Nil still goes to the service, as an empty list, so clearing the hover is a call like any
  // other.
  EXPECT_EQ(run("m", "game.set_hover(P, nil)"), "ok: true");
  EXPECT_TRUE(dialogs_->hovers.back().empty());
  EXPECT_EQ(run("m", "game.set_hover(P, {[5] = string.rep('x', 256)})"), "ok: true");
  const std::pair<const char*, const char*> refusals[] = {
      {"{[5] = string.rep('x', 257)}",
       "set_hover: the line for material 5 is 257 bytes, over the cap of 256"},
      {"(function() local t = {} for i = 1, 257 do t[i] = 'x' end return t end)()",
       "set_hover: 257 lines, over the cap of 256"},
      {"{[70000] = 'x'}", "material id 70000 is out of range"},
      {"{['nope:block'] = 'x'}", "no block registered with id `nope:block`"},
  };
  // A refused table must be dropped whole. Counting the calls before and after shows that no
  // shortened or partial list was sent.
  const auto sent = dialogs_->hovers.size();
  for (const auto& [lines, expected] : refusals)
    EXPECT_EQ(run("m", std::string("game.set_hover(P, ") + lines + ")"), expected) << lines;
  EXPECT_EQ(dialogs_->hovers.size(), sent);
}

}  // namespace
}  // namespace orrvik_core::script
