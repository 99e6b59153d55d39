/*
 * Drives the dialog host through scripted frames of a headless toolkit and checks what it raises,
 * keeps and paints. Screens holds the toolkit, the host and the screens and views a frame reads; a
 * test edits those maps, calls frame() or click(), then compares the returned events or looks into
 * ImGui's own windows and draw lists. Small builders make the trees, whose nodes lie in one flat
 * array and name their children by first index and count. The last test leaves the host out and
 * reads a Plan directly.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <map>
#include <string>
#include <vector>

#include "client/app/interface.h"
#include "client/dialog/dialog_host.h"
#include "client/gui/toolkit.h"
#include "client/looks/dialog_paint.h"

// Frames are scripted with designated initialisers that name only what a frame changes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace client::dialog::screen_cases {
namespace {

namespace tree = orrvik_core::ui::tree;
using orrvik_core::proto::DialogEvent;
using orrvik_core::proto::SlotClick;
using orrvik_core::proto::StackDef;
using tree::Widget;

struct Pointer {
  // ImGui takes a position of -FLT_MAX as no mouse at all, so a default Pointer hovers over
  // nothing.
  ImVec2 at{-FLT_MAX, -FLT_MAX};
  bool left = false;
  bool right = false;
  bool shift = false;
};

/// The dialog host over a headless toolkit, frame by frame.
class Screens {
 public:
  Screens() { app::install_fonts(ui); }

  // Runs one whole frame with the pointer in this state and returns what the dialogs raised. Every
  // input is written anew each time, so no button or key stays down from an earlier call.
  std::vector<Raised> frame(const Pointer& p) {
    ImGuiIO& io = ui.context()->IO;
    io.MousePos = p.at;
    io.MouseDown[0] = p.left;
    io.MouseDown[1] = p.right;
    io.KeyShift = p.shift;
    // At 0.2 s a frame, the presses of two successive click() calls lie three frames, 0.6 s,
    // apart, beyond ImGui's default double-click time of 0.3 s.
    ui.begin_frame(width, height, 0.2f);
    Frame f;
    f.screens = &screens;
    f.views = &views;
    f.screen_width = width;
    f.screen_height = height;
    auto raised = dialogs.draw(ui, f);
    ui.end_frame();
    return raised;
  }

  /// Moves to `at`, presses and releases there; every event raised meanwhile.
  std::vector<Raised> click(ImVec2 at, bool right = false, bool shift = false) {
    std::vector<Raised> all;
    // The first frame only moves, so the pointer already rests on its target when the button goes
    // down. Events of all three frames are kept, so a test that expects one event also shows that
    // neither the press nor the release raised a second.
    for (const Pointer& p : {Pointer{at, false, false, shift}, Pointer{at, !right, right, shift},
                             Pointer{at, false, false, shift}}) {
      for (Raised& r : frame(p)) all.push_back(std::move(r));
    }
    return all;
  }

  gui::Toolkit ui;
  Dialogs dialogs;
  std::map<std::string, Screen> screens;
  Views views;
  float width = 800;
  float height = 600;
};

/// The toolkit window of dialog `form`, and its position among the windows (back first).
std::pair<ImGuiWindow*, int> window_of(std::string_view form) {
  // Reads whichever ImGui context is current, so with several Screens alive, run a frame of the
  // wanted one first.
  const ImVector<ImGuiWindow*>& windows = ImGui::GetCurrentContext()->Windows;
  for (int i = 0; i < windows.Size; ++i) {
    const std::string_view name = windows[i]->Name;
    // The form must be followed directly by "###", so that a form which is merely the beginning of
    // another one's name does not match it.
    if (name.starts_with(form) && name.substr(form.size()).starts_with("###")) {
      return {windows[i], i};
    }
  }
  return {nullptr, -1};
}

Screen compact(tree::Tree t = {}) {
  return Screen{.tree = std::move(t), .compact = true};
}

// A tree of a single node, its root; the decltype names the widget variant's type.
tree::Tree one(decltype(Widget{}.value) value, std::string name) {
  tree::Node n;
  n.widget.value = std::move(value);
  n.name = std::move(name);
  return tree::Tree{.nodes = {n}};
}

StackDef stack_of(std::uint16_t material) {
  return StackDef{.material = material, .units = 27, .shape = 0, .detail = {}, .cells = {}};
}

Raised closed(const char* form) {
  return Raised{.form = form, .event = DialogEvent{DialogEvent::Closed{}}};
}

Raised dropped(const char* form, SlotClick click) {
  return Raised{.form = form, .event = DialogEvent{DialogEvent::Dropped{click}}};
}

TEST(DialogHost, DrawInFormNameOrderAndDropOnTheTopDialog) {
  Screens s;
  // Put in against name order on purpose: the map hands out "a:y" first, so "b:x" is drawn later
  // and lies on top.
  s.screens["b:x"] = compact();
  s.screens["a:y"] = compact();
  s.frame({});
  // A second frame, because ImGui finds the hovered window from the rectangles the windows had in
  // the frame before.
  s.frame({});
  const auto [a, a_at] = window_of("a:y");
  const auto [b, b_at] = window_of("b:x");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_LT(a_at, b_at);

  // Neither dialog shows this view; a stack carried in it is still enough for a click outside to
  // drop.
  s.views["v"].carried = stack_of(1);
  const ImVec2 outside(5, 5);
  EXPECT_EQ(s.click(outside), (std::vector{dropped("b:x", SlotClick::Left)}));
  // Shift changes only the right button's drop; with the left button it is still a plain Left.
  EXPECT_EQ(s.click(outside, false, true), (std::vector{dropped("b:x", SlotClick::Left)}));
  EXPECT_EQ(s.click(outside, true), (std::vector{dropped("b:x", SlotClick::Right)}));
  EXPECT_EQ(s.click(outside, true, true), (std::vector{dropped("b:x", SlotClick::ShiftRight)}));
  // Over a window nothing drops.
  const ImVec2 inside(b->Pos.x + 20, b->Pos.y + 40);
  EXPECT_TRUE(s.click(inside).empty());
  s.views["v"].carried.reset();
  // The same click outside raises nothing once no view carries a stack.
  EXPECT_TRUE(s.click(outside).empty());
}

TEST(DialogHost, ACompactEmptyDialogClosesOnceAClickAndStaysOpen) {
  Screens s;
  s.screens["m:ask"] = compact();
  s.frame({});
  s.frame({});
  const auto [w, at] = window_of("m:ask");
  ASSERT_NE(w, nullptr);
  const auto [tree_w, tree_h] = prompt_size(0, 0, 800, 600, 0);
  const ImVec2 start = w->DC.CursorStartPos;
  // The close button sits below the tree: content start, plus the height prompt_size gives an
  // empty tree, plus ImGui's item spacing. The added 10 and 6 points land inside the button rather
  // than on its edge.
  const ImVec2 button(start.x + 10,
                      start.y + static_cast<float>(tree_h) + ImGui::GetStyle().ItemSpacing.y + 6);
  EXPECT_GE(w->Size.x, static_cast<float>(tree_w));
  EXPECT_EQ(s.click(button), (std::vector{closed("m:ask")}));
  // The host only reports the wish to close. The screen stays in the map until its owner removes
  // it, so a second click raises the event again.
  EXPECT_EQ(s.click(button), (std::vector{closed("m:ask")}));
  EXPECT_NE(window_of("m:ask").first, nullptr);
  EXPECT_TRUE(s.dialogs.locals().contains("m:ask"));
}

TEST(DialogHost, ASheetClosesThroughItsBackButton) {
  Screens s;
  s.screens["m:sheet"] = Screen{.tree = {}, .compact = false};
  s.frame({});
  s.frame({});
  const auto [w, at] = window_of("m:sheet");
  ASSERT_NE(w, nullptr);
  const ImVec2 start = w->DC.CursorStartPos;
  // A sheet has its button first in the content, so no tree height enters into the position.
  EXPECT_EQ(s.click(ImVec2(start.x + 10, start.y + 6)), (std::vector{closed("m:sheet")}));
}

TEST(DialogHost, UpdatesKeepThePlayersStateAndAReopenedDialogStartsAfresh) {
  Screens s;
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", true}, "c"));
  s.frame({});
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", false}, "c"));
  s.frame({});
  // The checkbox's value in the tree is only a first value: the state set up as true outlasts an
  // update that says false.
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  // Closed and shown again between two frames: still the same dialog.
  s.screens.erase("m:f");
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", false}, "c"));
  s.frame({});
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  s.screens.erase("m:f");
  // This frame is drawn without the form, and that is what makes the host forget its state; the
  // next showing then takes the tree's false.
  s.frame({});
  EXPECT_FALSE(s.dialogs.locals().contains("m:f"));
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", false}, "c"));
  s.frame({});
  EXPECT_FALSE(s.dialogs.locals().at("m:f").checks.at("c"));
}

TEST(DialogHost, TheFirstViewCarryingAStackIsDrawnAtThePointer) {
  Screens s;
  s.screens["m:f"] = compact();
  s.views["b:v"].carried = stack_of(5);
  s.views["a:v"].carried = stack_of(9);
  s.frame({.at = ImVec2(400, 20)});
  // The draw list still holds the last frame's vertices after the frame has ended, so what was
  // painted can be read back here.
  const ImDrawList& layer = *ImGui::FindWindowByName(std::string(kCarriedLayer).c_str())->DrawList;
  const auto has = [&](ImU32 colour) {
    for (int i = 0; i < layer.VtxBuffer.Size; ++i) {
      if (layer.VtxBuffer[i].col == colour) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(flat_colour(9, 0)));
  // The second view also carries a stack; its colour must be missing, since only one stack follows
  // the pointer.
  EXPECT_FALSE(has(flat_colour(5, 0)));
}

TEST(DialogHost, TitlesWithIdentityMarksStillMakeTwoWindows) {
  Screens s;
  s.screens["m:a###same"] = compact();
  s.screens["m:b###same"] = compact();
  s.frame({});
  // ImGui takes a window's identity from "###" onwards, so these two titles, used as they are,
  // would share a single window.
  EXPECT_NE(window_of("m:a###same").first, window_of("m:b###same").first);
}

tree::Node node_of(decltype(Widget{}.value) value, std::string name = "") {
  return one(std::move(value), std::move(name)).nodes[0];
}

/// A column (padding 0, gap 0) of `children`.
tree::Tree column(std::vector<tree::Node> children) {
  tree::Tree t{
      .nodes = {node_of(Widget::Container{tree::Direction::Column, 0, 0, tree::Align::Start})}};
  // The root is node 0 and the children follow from 1: three children give {1, 3}. A caller that
  // inserts a node in front must move these indices up by one, as the scroll tests below do.
  t.nodes[0].children = {1, static_cast<std::uint32_t>(children.size())};
  for (tree::Node& child : children) t.nodes.push_back(std::move(child));
  return t;
}

TEST(DialogHost, ATreeIsLaidOutWhenItItsRoomOrTheFontsChangeNotEveryFrame) {
  Screens s;
  s.screens["m:f"] = Screen{.tree = one(Widget::Label{"hello"}, ""), .compact = false};
  // layouts() counts over the host's whole life, so each expectation below adds one to the last.
  // The paired frames further down would show a layout that was repeated on the second.
  for (int i = 0; i < 5; ++i) s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 1u);
  // An equal tree in a new object: the comparison goes by content, not by address.
  s.screens["m:f"] = Screen{.tree = one(Widget::Label{"hello"}, ""), .compact = false};
  s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 1u) << "the same tree sent again";
  s.screens["m:f"] = Screen{.tree = one(Widget::Label{"hello, world"}, ""), .compact = false};
  s.frame({});
  s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 2u) << "a changed tree";
  s.height = 700;
  s.frame({});
  s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 3u) << "a taller sheet";
  // The very same fonts, yet setting them builds a new atlas, and sizes measured with the old one
  // no longer count.
  ASSERT_TRUE(s.ui.set_fonts(s.ui.fonts()));
  s.frame({});
  s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 4u) << "a new font atlas";
  s.screens["m:g"] = compact(one(Widget::Label{"more"}, ""));
  s.frame({});
  s.frame({});
  EXPECT_EQ(s.dialogs.layouts(), 5u) << "a second dialog, laid out once";
}

TEST(DialogHost, OnlyWhatIsInSightIsPaintedYetEveryWidgetHasItsStateAsOnItsFirstFrame) {
  // A scroll over a column of a small scroll, a checkbox and 2,000 labels.
  std::vector<tree::Node> rows;
  tree::Node small = node_of(Widget::Scroll{});
  small.size = 40;
  // Points past the rows. Once the outer scroll is in front, node 0 is that scroll, 1 the column,
  // 2 this small scroll, 3 the checkbox and 4 to 2003 the labels, so the container added last is
  // 2004.
  small.children = {2004, 1};
  rows.push_back(small);                                           // 2
  rows.push_back(node_of(Widget::Checkbox{"other", false}, "c"));  // 3
  for (int i = 0; i < 2000; ++i) rows.push_back(node_of(Widget::Label{"row " + std::to_string(i)}));
  tree::Tree t = column(std::move(rows));
  t.nodes.insert(t.nodes.begin(), node_of(Widget::Scroll{}));
  t.nodes[0].children = {1, 1};
  t.nodes[1].children = {2, 2002};
  // Inside the small scroll, 500 points down: first in the walk but out of sight, it still
  // gives "c" its first value.
  t.nodes.push_back(node_of(Widget::Container{tree::Direction::Column, 0, 0, tree::Align::Start}));
  t.nodes.back().children = {2005, 2};
  tree::Node spacer = node_of(Widget::Spacer{});
  spacer.size = 500;
  t.nodes.push_back(spacer);
  t.nodes.push_back(node_of(Widget::Checkbox{"hidden", true}, "c"));
  Screens s;
  s.screens["m:long"] = Screen{.tree = t, .compact = false};
  s.frame({});
  s.frame({});
  // Both checkboxes are named "c" and share one state. True can only come from the hidden one,
  // which the walk meets before the visible one with its false.
  EXPECT_TRUE(s.dialogs.locals().at("m:long").checks.at("c"));
  // About 600 points of 2,000 rows of 13 or so points: some 50 labels' glyphs (seven
  // quads a label), not 2,000 labels'.
  const ImDrawList& list = *window_of("m:long").first->DrawList;
  // A quad has four vertices, so some 50 labels make about 1,400; the limit of 2,800 leaves room
  // for the rest of the dialog and stays far below the cost of all rows.
  EXPECT_LT(list.VtxBuffer.Size, 100 * 7 * 4);
}

TEST(DialogHost, AGridPaintsTheSlotsInSightAndAHiddenSlotStillHidesTheTooltipsAroundIt) {
  // A scroll (with a tooltip) over a column of a spacer `offset` high and the grid.
  const auto grid_dialog = [](std::uint16_t count, std::uint16_t offset) {
    tree::Node spacer = node_of(Widget::Spacer{});
    spacer.size = offset;
    tree::Tree t = column({spacer, node_of(Widget::ItemGrid{"chest", 16, 0, count})});
    t.nodes.insert(t.nodes.begin(), node_of(Widget::Scroll{}));
    t.nodes[0].tooltip = "the whole dialog";
    t.nodes[0].children = {1, 1};
    // With the scroll in front, the column is node 1, the spacer 2 and the grid 3.
    t.nodes[1].children = {2, 2};
    return Screen{.tree = t, .compact = false};
  };
  const auto vertices = [](Screens& s) {
    s.frame({});
    s.frame({});
    return window_of("m:grid").first->DrawList->VtxBuffer.Size;
  };
  Screens one_slot;
  one_slot.screens["m:grid"] = grid_dialog(1, 0);
  Screens none;
  none.screens["m:grid"] = grid_dialog(0, 0);
  // The two dialogs differ only in one slot, so the difference is what a slot costs to paint,
  // without the frame around it.
  const int per_slot = vertices(one_slot) - vertices(none);
  ASSERT_GT(per_slot, 0);
  Screens full;
  full.screens["m:grid"] = grid_dialog(1024, 0);
  // 16 columns of 36 points, and some 15 of the 64 rows in 600 points.
  EXPECT_LT(vertices(full) - vertices(none), per_slot * 16 * 17);

  // The grid far below the sheet: its named stack keeps the dialog's tooltip away.
  Screens hidden;
  hidden.screens["m:grid"] = grid_dialog(1, 5000);
  hidden.views["chest"].slots.push_back(stack_of(1));
  const std::map<std::uint16_t, std::string> names{{1, "core:stone"}};
  // Draws a frame of its own instead of calling frame(), since it has to hand over the material
  // names. The pointer rests at the middle of the sheet, over the scroll that has the tooltip.
  const auto hovered = [&](const std::map<std::uint16_t, std::string>* material_names) {
    ImGuiIO& io = hidden.ui.context()->IO;
    io.MousePos = ImVec2(400, 300);
    hidden.ui.begin_frame(800, 600, 0.2f);
    Frame f;
    f.screens = &hidden.screens;
    f.views = &hidden.views;
    f.paint.material_names = material_names;
    f.screen_width = 800;
    f.screen_height = 600;
    hidden.dialogs.draw(hidden.ui, f);
    // ImGui keeps a tooltip window once it has been made, so its existence is not enough; Active
    // tells whether this frame used it.
    const bool tooltip = ImGui::FindWindowByName("##Tooltip_00") != nullptr &&
                         ImGui::FindWindowByName("##Tooltip_00")->Active;
    hidden.ui.end_frame();
    return tooltip;
  };
  // A first frame to set up the windows; its answer is not checked.
  hovered(nullptr);
  EXPECT_TRUE(hovered(nullptr)) << "no names: the slot has no hover text";
  EXPECT_FALSE(hovered(&names));
}

TEST(DialogHost, TextSizesAreClampedAndAnUnknownFontDrawsInTheProportionalFamily) {
  gui::Toolkit ui;
  app::install_fonts(ui);
  ui.begin_frame(800, 600, 0.2f);
  tree::Tree t = column({node_of(Widget::Label{"small"}), node_of(Widget::Label{"large"})});
  t.nodes[1].style.text_size = 0;
  t.nodes[2].style.text_size = 65535;
  t.nodes[2].style.font = "nowhere:font";
  UiRuler ruler(ui, {});
  // Built straight from the tree, so look() can be asked by node index: 0 is the column, 1 and 2
  // the labels. The tree must have its final styles by now.
  Plan plan(t, ruler, ui, nullptr, ui.atlas_number());
  ImFont* proportional = ui.family(gui::kProportional);
  ASSERT_NE(proportional, nullptr);
  EXPECT_EQ(plan.look(1).size, 8.0f);
  EXPECT_EQ(plan.look(2).size, 48.0f);
  EXPECT_EQ(plan.look(2).font, proportional);
  // The text is measured at the clamped 48 points, not at the 65535 asked for, so layout and
  // drawing agree.
  EXPECT_EQ(plan.look(2).text.y, proportional->CalcTextSizeA(48.0f, FLT_MAX, 0.0f, "large").y);
  ui.end_frame();
}

}  // namespace
}  // namespace client::dialog::screen_cases

#pragma GCC diagnostic pop
