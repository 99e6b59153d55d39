/*
 * Drives the dialog widgets through a real toolkit context and checks what comes out: the events
 * raised, the player's local state, and the vertices left in ImGui's draw list. Most cases build a
 * small tree, hand it to a `Rig`, and script input frame by frame; the rig paints the tree in each
 * frame and keeps local state between frames, so a case can replace the tree to act as a server
 * update. Positions are given in tree coordinates and converted by the rig. A few slot cases skip
 * painting and call the layout and hover text functions directly.
 */
#include "client/dialog/dialog_host.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <map>
#include <string>
#include <vector>

#include "client/app/interface.h"
#include "client/gui/toolkit.h"
#include "client/looks/dialog_paint.h"

// Frames are scripted with designated initialisers that name only what a frame changes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace client::dialog::host_cases {
namespace {

namespace tree = orrvik_core::ui::tree;
using orrvik_core::proto::DialogEvent;
using orrvik_core::proto::PressKind;
using orrvik_core::proto::SlotClick;
using orrvik_core::proto::StackDef;
using tree::Widget;

// ImGui reads a mouse position of -FLT_MAX on both axes as no mouse at all, so a default `Input`
// hovers nothing.
constexpr float kAway = -FLT_MAX;

// The whole input state of one frame, not a change to the last one. A field left out means
// released or away, so a button held over several frames has to be named in each of them.
struct Input {
  ImVec2 at{kAway, kAway};
  bool left = false;
  bool right = false;
  float wheel = 0;
  bool shift = false;
  bool enter = false;
  std::string typed;
};

/// Sets the toolkit's input for the next frame.
void feed(gui::Toolkit& ui, const Input& in) {
  ImGuiIO& io = ui.context()->IO;
  io.MousePos = in.at;
  io.MouseDown[0] = in.left;
  io.MouseDown[1] = in.right;
  io.MouseWheel = in.wheel;
  io.KeyShift = in.shift;
  // ImGui looks Enter up through `KeyMap`, so the slot set here has to be the one written in
  // `KeysDown` below.
  io.KeyMap[ImGuiKey_Enter] = 13;
  io.KeysDown[13] = in.enter;
  if (!in.typed.empty()) io.AddInputCharactersUTF8(in.typed.c_str());
}

// The window must have been begun at least once in the current context, since the lookup result is
// dereferenced unchecked. The list holds the last frame's drawing until the next one starts.
ImDrawList& list_of(const char* window) {
  return *ImGui::FindWindowByName(window)->DrawList;
}

std::vector<ImDrawVert> vertices_of(const ImDrawList& list) {
  return {list.VtxBuffer.Data, list.VtxBuffer.Data + list.VtxBuffer.Size};
}

/// The first vertex of `colour` in `list`, or -1.
int first_of(const ImDrawList& list, ImU32 colour) {
  // Vertices are appended as shapes are drawn, so a lower index means painted earlier. The
  // painting order case relies on this.
  for (int i = 0; i < list.VtxBuffer.Size; ++i) {
    if (list.VtxBuffer[i].col == colour) return i;
  }
  return -1;
}

tree::Node node_of(decltype(Widget{}.value) value, std::string name = "") {
  tree::Node n;
  n.widget.value = std::move(value);
  n.name = std::move(name);
  return n;
}

/// One tree painted with `paint_tree` into a fixed window at the top left, frame by frame.
class Rig {
 public:
  // Anti-aliasing is off so that shapes have no blended fringe: edges then lie on exact
  // coordinates and colours can be matched exactly. One frame with an empty tree creates the
  // window, whose content start, inside the padding, becomes the origin for `on`.
  Rig() {
    app::install_fonts(ui);
    ui.style().AntiAliasedFill = false;
    ui.style().AntiAliasedLines = false;
    frame({});
    origin_ = ImGui::FindWindowByName("rig")->DC.CursorStartPos;
  }

  // Paints one complete frame. `events` is appended to and not cleared here, so a case that calls
  // this directly sees everything raised since the last `click`.
  void frame(const Input& in) {
    feed(ui, in);
    ui.begin_frame(800, 600, seconds);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(780, 580));
    // The window must leave the wheel alone, or it could take the scrolling meant for the tree's
    // scroll nodes. It is larger than the default tree, so points just outside a node still fall
    // inside the window.
    ImGui::Begin("rig", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse);
    Paint paint;
    paint.icons.names = &names;
    paint.material_names = &names;
    paint.hover_lines = &lines;
    paint.form = "m:f";
    paint.long_name_logged = &local.long_name_logged;
    const Scope scope{.form = "m:f",
                      .local = local,
                      .views = views,
                      .pictures = pictures,
                      .fonts = nullptr,
                      .events = events};
    UiRuler ruler(ui, {});
    paint_tree(ui, width, height, tree, ruler, scope, paint);
    ImGui::End();
    ui.end_frame();
  }

  /// Moves to `at` (tree coordinates), presses and releases there; the events raised.
  std::vector<Raised> click(ImVec2 at, bool right = false, bool shift = false) {
    // Drops anything left from earlier frames, so the result belongs to this click alone.
    events.clear();
    const ImVec2 p = on(at);
    // The first frame hovers with the buttons up, because ImGui sees a press only as a change from
    // up to down. The press and the release then take one frame each.
    frame({.at = p, .shift = shift});
    frame({.at = p, .left = !right, .right = right, .shift = shift});
    frame({.at = p, .shift = shift});
    // Leaves `events` empty, so frames scripted after a click start from a clean list.
    return std::exchange(events, {});
  }

  ImVec2 on(ImVec2 at) const { return ImVec2(origin_.x + at.x, origin_.y + at.y); }
  ImDrawList& list() { return list_of("rig"); }

  gui::Toolkit ui;
  // Frames far enough apart that two clicks are never taken for a double click.
  float seconds = 0.2f;
  tree::Tree tree;
  std::int32_t width = 400;
  std::int32_t height = 300;
  // Lives as long as the rig and is handed to each frame by reference. Choices, texts and offsets
  // therefore survive when a case replaces `tree`.
  Local local;
  Views views;
  std::map<std::uint16_t, std::string> names;
  std::map<std::uint16_t, std::string> lines;
  pictures::Resolved pictures;
  std::vector<Raised> events;

 private:
  ImVec2 origin_;
};

/// A row with the widgets given, each `size` points along it.
tree::Tree row(std::vector<tree::Node> children, std::uint16_t size, std::uint16_t cross) {
  // A default container lays its children out from left to right, so child i covers x from i *
  // size to (i + 1) * size. Flattening puts the root at index 0 and the children from 1 on. Sizes
  // already set on the nodes are overwritten.
  tree::Build root;
  root.node.widget.value = Widget::Container{};
  for (tree::Node& child : children) {
    child.size = size;
    child.cross_size = cross;
    root.children.push_back(tree::Build{.node = std::move(child), .children = {}});
  }
  return root.flatten();
}

// The form name has to match the one `Rig::frame` puts in its scope, or no comparison would
// succeed.
Raised raised(decltype(DialogEvent{}.value) event) {
  return Raised{.form = "m:f", .event = DialogEvent{std::move(event)}};
}

// The first button spans x 0 to 100 and has a label but no name, so neither mouse button gets an
// event out of it. The second, from 100 to 200, reports its name and not its label.
TEST(DialogWidgets, ButtonsRaiseOnlyWhenNamedWithTheirClickCode) {
  Rig r;
  r.tree = row({node_of(Widget::Button{"no name"}), node_of(Widget::Button{"go"}, "go")}, 100, 30);
  EXPECT_TRUE(r.click({50, 15}).empty());
  EXPECT_TRUE(r.click({50, 15}, true).empty());
  EXPECT_EQ(r.click({150, 15}), (std::vector{raised(DialogEvent::Pressed{"go", PressKind::Left})}));
  EXPECT_EQ(r.click({150, 15}, true),
            (std::vector{raised(DialogEvent::Pressed{"go", PressKind::Right})}));
  // The second click of a double click.
  r.seconds = 1.0f / 60;
  // Presses of two successive clicks are three frames apart: 0.6 s at the rig's usual step, but
  // 0.05 s at this one, well within ImGui's default double click time of 0.3 s. This first click
  // still counts as single and its result is not checked.
  r.click({150, 15});
  EXPECT_EQ(r.click({150, 15}), (std::vector{raised(DialogEvent::Pressed{"go", PressKind::Double})}));
}

// State is kept by name, so both boxes share one entry and a click on either flips it. The event
// carries the new state, not the old one.
TEST(DialogWidgets, CheckboxesOfOneNameToggleTogetherAndUpdatesLeaveThemAlone) {
  Rig r;
  r.tree = row({node_of(Widget::Checkbox{"one", true}, "c"), node_of(Widget::Checkbox{"two", true}, "c")},
               100, 20);
  r.frame({});
  EXPECT_TRUE(r.local.checks.at("c"));
  EXPECT_EQ(r.click({5, 5}), (std::vector{raised(DialogEvent::Toggled{"c", false})}));
  EXPECT_FALSE(r.local.checks.at("c"));
  // The same checkbox from the server, checked again: the player's choice stays.
  r.tree = row({node_of(Widget::Checkbox{"one", true}, "c")}, 100, 20);
  r.frame({});
  EXPECT_FALSE(r.local.checks.at("c"));
  EXPECT_EQ(r.click({5, 5}), (std::vector{raised(DialogEvent::Toggled{"c", true})}));
}

TEST(DialogWidgets, SliderClickMovesWithoutEventAndADragReportsWhereItEnded) {
  Rig r;
  tree::Node gap = node_of(Widget::Spacer{});
  // The sizes passed here are replaced below: a gap of 10 points, then a slider from x 10 to 210.
  // The offset shows that values are measured from the slider's own left edge.
  r.tree = row({gap, node_of(Widget::Slider{0, 100, 20}, "s")}, 0, 20);
  r.tree.nodes[1].size = 10;
  r.tree.nodes[2].size = 200;
  // (110 - 10) / 200 is half the range, so the value goes from 20 to 50. The move shows in local
  // state alone.
  EXPECT_TRUE(r.click({110, 10}).empty());
  EXPECT_EQ(r.local.slider_values.at("s"), 50);

  r.frame({.at = r.on({110, 10})});
  r.frame({.at = r.on({110, 10}), .left = true});
  r.frame({.at = r.on({160, 10}), .left = true});
  // (209 - 10) / 200 is 99.5 percent, which becomes 99. The button is still down, so no event may
  // exist yet; the release in the next frame raises the single one, with the final value.
  r.frame({.at = r.on({209, 10}), .left = true});
  EXPECT_TRUE(r.events.empty());
  r.frame({.at = r.on({209, 10})});
  EXPECT_EQ(r.events, (std::vector{raised(DialogEvent::Slid{"s", 99})}));
  EXPECT_EQ(r.local.slider_values.at("s"), 99);
}

// The span from INT32_MIN to INT32_MAX does not fit in 32 signed bits. Worked out wider, 0 lies
// 2147483648 / 4294967295 of the way along, which is 100 of the 200 points.
TEST(DialogWidgets, SliderOverTheWholeRangeDrawsHalfABar) {
  Rig r;
  r.tree = row({node_of(Widget::Slider{INT32_MIN, INT32_MAX, 0}, "s")}, 200, 20);
  r.frame({});
  float right = 0;
  for (const ImDrawVert& v : vertices_of(r.list())) {
    // The bar is recognised by its exact colour, and its rightmost vertex gives its length.
    if (v.col == IM_COL32(120, 120, 120, 255)) right = std::max(right, v.pos.x);
  }
  EXPECT_NEAR(right - r.on({0, 0}).x, 100.0f, 0.5f);
}

TEST(DialogWidgets, DropdownCyclesAndWithoutOptionsIgnoresClicks) {
  Rig r;
  r.tree = row({node_of(Widget::Dropdown{{"a", "b", "c"}, 2}, "d"), node_of(Widget::Dropdown{{}, 0}, "e")},
               100, 20);
  // Index 2 is the last of three options, so the next one wraps round to 0. A dropdown with no
  // options has no next index: it stays at 0 and stays silent.
  EXPECT_EQ(r.click({50, 10}), (std::vector{raised(DialogEvent::Chose{"d", 0})}));
  EXPECT_EQ(r.local.choices.at("d"), 0);
  EXPECT_TRUE(r.click({150, 10}).empty());
  EXPECT_EQ(r.local.choices.at("e"), 0);
}

TEST(DialogWidgets, TextInputSubmitsOnEnterOnlyAndKeepsTheText) {
  Rig r;
  r.tree = row({node_of(Widget::TextInput{"", "say"}, "t"), node_of(Widget::Spacer{})}, 150, 24);
  // This click gives the field the keyboard focus; without it the typed characters would go
  // nowhere.
  r.click({20, 10});
  r.frame({.at = r.on({20, 10}), .typed = "hi"});
  r.frame({.at = r.on({20, 10}), .enter = true});
  // The list covers the typing frame as well as the Enter frame, so an exact match also shows that
  // typing raised nothing.
  EXPECT_EQ(r.events, (std::vector{raised(DialogEvent::Submitted{"t", "hi"})}));
  EXPECT_EQ(r.local.texts.at("t"), "hi");

  r.click({20, 10});
  r.frame({.at = r.on({20, 10}), .typed = "!"});
  // x 200 is over the spacer, which starts at 150. Losing the focus submits nothing, yet the local
  // text keeps the added character.
  EXPECT_TRUE(r.click({200, 10}).empty());  // leaving by a click elsewhere
  EXPECT_EQ(r.local.texts.at("t"), "hi!");
}

TEST(DialogWidgets, TextInputKeepsAtMost512BytesCutOnACharacter) {
  Rig r;
  std::string long_initial(600, 'x');
  r.tree = row({node_of(Widget::TextInput{long_initial, ""}, "t"), node_of(Widget::TextInput{"", ""}, "u"),
                node_of(Widget::TextInput{"", ""}, "v")},
               120, 24);
  r.frame({});
  // An initial text from the tree is cut as well, on the first paint and without any input.
  EXPECT_EQ(r.local.texts.at("t"), std::string(512, 'x'));
  // 600 bytes arriving at once: two-byte characters keep 512 bytes, three-byte ones 510.
  std::string two;
  for (int i = 0; i < 300; ++i) two += "\xC3\xA9";
  r.click({140, 10});
  r.frame({.at = r.on({140, 10}), .typed = two});
  r.frame({.at = r.on({140, 10})});
  EXPECT_EQ(r.local.texts.at("u"), two.substr(0, 512));
  std::string three;
  // 170 characters of three bytes make 510 bytes and one more would need 513. Cutting at 512 would
  // leave two bytes of a broken character.
  for (int i = 0; i < 200; ++i) three += "\xE2\x82\xAC";
  r.click({260, 10});
  r.frame({.at = r.on({260, 10}), .typed = three});
  r.frame({.at = r.on({260, 10})});
  EXPECT_EQ(r.local.texts.at("v"), three.substr(0, 510));
}

TEST(DialogWidgets, NamesTooLongToSendRaiseNothing) {
  Rig r;
  // 128 bytes is the longest name that still raises events. The first button has 129: its click is
  // dropped and the drop is noted in local state, while the second goes through.
  const std::string longest(128, 'n');
  r.tree = row({node_of(Widget::Button{"a"}, longest + "n"), node_of(Widget::Button{"b"}, longest)}, 100,
               30);
  EXPECT_TRUE(r.click({50, 15}).empty());
  EXPECT_TRUE(r.local.long_name_logged);
  EXPECT_EQ(r.click({150, 15}), (std::vector{raised(DialogEvent::Pressed{longest, PressKind::Left})}));
}

// In ImGui "###" makes the rest of a label its whole identity and "##" hides what follows it.
// Labels used directly as ids would make the two buttons one, and "%s%s%n" used as a format would
// read and write through arguments that were not passed.
TEST(DialogWidgets, ModTextIsNeitherAFormatNorAnIdentity) {
  // Two buttons whose labels would share one identity, and a label that would be a format.
  Rig r;
  r.tree = row({node_of(Widget::Button{"###same"}, "a"), node_of(Widget::Button{"###same"}, "b"),
                node_of(Widget::Label{"%s%s%n"}), node_of(Widget::Checkbox{"##hidden", false}, "c")},
               100, 30);
  EXPECT_EQ(r.click({50, 15}), (std::vector{raised(DialogEvent::Pressed{"a", PressKind::Left})}));
  EXPECT_EQ(r.click({150, 15}), (std::vector{raised(DialogEvent::Pressed{"b", PressKind::Left})}));
  EXPECT_EQ(r.click({305, 5}), (std::vector{raised(DialogEvent::Toggled{"c", true})}));
}

TEST(DialogWidgets, ProgressFillsItsShare) {
  // The -1 for 0 permille means that no vertex of the bar's colour is drawn at all, since `right`
  // starts there; 500 permille of 100 points ends at 50.
  for (const auto& [permille, filled] : {std::pair{0, -1.0f}, {500, 50.0f}, {1000, 100.0f}}) {
    Rig r;
    r.tree = row({node_of(Widget::Progress{static_cast<std::uint16_t>(permille)})}, 100, 10);
    r.frame({});
    float right = -1;
    for (const ImDrawVert& v : vertices_of(r.list())) {
      if (v.col == IM_COL32(90, 160, 90, 255)) right = std::max(right, v.pos.x - r.on({0, 0}).x);
    }
    EXPECT_NEAR(right, filled, 0.01f) << permille;
  }
}

TEST(DialogWalk, ArtFillAndBorderPaintInThatOrder) {
  Rig r;
  tree::Node n = node_of(Widget::Spacer{});
  n.style.nine_slice = tree::PictureHash{1};
  n.style.background = tree::Rgba{10, 20, 30, 255};
  n.style.border = tree::Rgba{200, 100, 50, 255};
  r.tree = row({n}, 100, 100);
  r.pictures.entries[pictures::Hash{1}] = pictures::Drawable{77, 30, 30};
  r.frame({});
  const ImDrawList& list = r.list();
  int art = -1;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.TextureId == gui::to_imgui(77) && cmd.ElemCount > 0) {
      // ImGui adds a command's vertex offset to each of its indices, so the sum is a position in
      // the whole vertex buffer and can be compared with `first_of`.
      art = static_cast<int>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset)] + cmd.VtxOffset);
      break;
    }
  }
  const int fill = first_of(list, IM_COL32(10, 20, 30, 255));
  const int border = first_of(list, IM_COL32(200, 100, 50, 255));
  // With the art known to be at 0 or later, a missing fill or border, reported as -1, fails the
  // comparisons below too.
  ASSERT_GE(art, 0);
  EXPECT_LT(art, fill);
  EXPECT_LT(fill, border);
}

TEST(DialogWalk, ScrollNodesScrollTheirRangeUnderThePointerOnly) {
  Rig r;
  r.width = 200;
  r.height = 100;
  tree::Build root;
  root.node.widget.value = Widget::Scroll{};
  // A column holding one spacer 300 points high.
  tree::Build column;
  column.node.widget.value = Widget::Container{.direction = tree::Direction::Column};
  tree::Node tall = node_of(Widget::Spacer{});
  tall.size = 300;
  tall.cross_size = 50;
  column.children.push_back({tall, {}});
  root.children.push_back(column);
  r.tree = root.flatten();
  // y 150 is outside the 100 point high node but still inside the window, so the wheel must not
  // reach the node.
  r.frame({.at = r.on({50, 150}), .wheel = -100});  // below the node
  EXPECT_EQ(r.local.scroll_offsets.at(0), 0.0f);
  r.frame({.at = r.on({50, 50}), .wheel = -100});
  // 300 points of content in a view of 100 leave a range of 200, where the far too large wheel
  // step stops.
  EXPECT_EQ(r.local.scroll_offsets.at(0), 200.0f);
  r.frame({.at = r.on({50, 50}), .wheel = 1});
  const float back = r.local.scroll_offsets.at(0);
  EXPECT_GT(back, 0.0f);
  EXPECT_LT(back, 200.0f);
  // The children shrink: the stored offset is clamped in the same frame.
  r.tree.nodes[2].size = 150;
  r.frame({});
  EXPECT_EQ(r.local.scroll_offsets.at(0), 50.0f);
}

/// The width of the text of the tooltip shown in the last frame; 0 without one.
float tooltip_width() {
  // Tooltip windows stay in the context after they disappear, so `Active` is needed to pick the
  // one shown in the last frame.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && std::string(w->Name).starts_with("##Tooltip")) {
      return w->DC.CursorMaxPos.x - w->DC.CursorStartPos.x;
    }
  }
  return 0;
}

TEST(DialogWalk, TheInnermostTooltipWins) {
  Rig r;
  tree::Build root;
  root.node.widget.value = Widget::Container{};
  root.node.tooltip = "the container's long tooltip";
  root.node.size = 300;
  tree::Node button = node_of(Widget::Button{"b"});
  button.tooltip = "button";
  button.size = 100;
  button.cross_size = 30;
  root.children.push_back({button, {}});
  tree::Build outer;
  outer.node.widget.value = Widget::Container{};
  outer.children.push_back(root);
  r.tree = outer.flatten();
  const auto width = [&](const char* text) { return ImGui::CalcTextSize(text).x; };
  // Text can be measured only once a frame has set the current font, so this empty frame exists
  // just for the two widths. They differ, which lets a width tell which tooltip was shown.
  r.ui.begin_frame(800, 600, 1.0f / 60);
  const float button_width = width("button");
  const float container_width = width("the container's long tooltip");
  r.ui.end_frame();
  // Held for several frames because a tooltip window fits itself to its content, and that size may
  // settle only after its first frame. At x 50 the pointer is over both button and container; at
  // 200 it is over the container alone.
  r.frame({.at = r.on({50, 15})});
  r.frame({.at = r.on({50, 15})});
  r.frame({.at = r.on({50, 15})});
  EXPECT_FLOAT_EQ(tooltip_width(), button_width);
  r.frame({.at = r.on({200, 15})});
  r.frame({.at = r.on({200, 15})});
  EXPECT_FLOAT_EQ(tooltip_width(), container_width);
}

TEST(DialogSlots, CellsGiveTheirFrameIconAndCountSizes) {
  const SlotLayout grid = slot_layout({0, 0, 36, 36});
  EXPECT_EQ(grid.frame.x1 - grid.frame.x0, 32.0f);
  EXPECT_EQ(grid.icon.x1 - grid.icon.x0, 20.0f);
  EXPECT_EQ(grid.text_size, 11.0f);
  // The text is not a fixed share of the cell: scaling 16.8 from 60 points down to 36 would give
  // 10.08, but the smaller cell gets 11.
  EXPECT_FLOAT_EQ(slot_layout({0, 0, 60, 60}).text_size, 16.8f);
}

TEST(DialogSlots, HoverTextNamesTheStackAndCountsBlocksAndNodes) {
  const std::map<std::uint16_t, std::string> names{{1, "core:stone"}, {2, "core:oak"}};
  std::map<std::uint16_t, std::string> lines;
  const StackDef stone{.material = 1, .units = 30, .shape = 0, .detail = {}, .cells = {}};
  // A block is 27 nodes, so 30 units are one block and 3 nodes over. With no hover line for the
  // material there is no third line.
  EXPECT_EQ(slot_hover_text(stone, &names, &lines), "core:stone\n1 blocks + 3 nodes");
  lines[1] = "heavy";
  EXPECT_EQ(slot_hover_text(stone, &names, &lines), "core:stone\n1 blocks + 3 nodes\nheavy");
  StackDef mixed{.material = 2, .units = 1, .shape = 0, .detail = {}, .cells = std::vector<std::uint16_t>(27, 0)};
  mixed.cells[0] = 2;
  mixed.cells[5] = 1;
  // Stone, material 1, comes before oak, material 2, although the oak cell comes first and oak
  // sorts first by name. The zero cells are empty and add no name.
  EXPECT_EQ(slot_hover_text(mixed, &names, nullptr), "core:stone + core:oak\n0 blocks + 1 nodes");
  mixed.cells[6] = 3;
  // One material without a name withdraws the whole text instead of giving a partial one. A
  // missing name table does the same, while a missing line table is accepted.
  EXPECT_EQ(slot_hover_text(mixed, &names, nullptr), std::nullopt);
  EXPECT_EQ(slot_hover_text(stone, nullptr, nullptr), std::nullopt);
}

TEST(DialogSlots, ClicksCarryShiftAndEvenUnknownSlotsReport) {
  Rig r;
  r.views["chest"].slots = {StackDef{.material = 1, .units = 27, .shape = 0, .detail = {}, .cells = {}}};
  tree::Node slot = node_of(Widget::ItemSlot{"chest", 0});
  // No view called "nowhere" is ever added to the rig. The click is still reported with the view
  // and index the tree gave.
  tree::Node unknown = node_of(Widget::ItemSlot{"nowhere", 4});
  r.tree = row({slot, unknown}, 36, 36);
  const auto clicked = [](const char* view, std::uint16_t index, SlotClick click) {
    return std::vector{raised(DialogEvent::Clicked{view, index, click})};
  };
  EXPECT_EQ(r.click({18, 18}), clicked("chest", 0, SlotClick::Left));
  EXPECT_EQ(r.click({18, 18}, true), clicked("chest", 0, SlotClick::Right));
  EXPECT_EQ(r.click({18, 18}, false, true), clicked("chest", 0, SlotClick::ShiftLeft));
  EXPECT_EQ(r.click({18, 18}, true, true), clicked("chest", 0, SlotClick::ShiftRight));
  EXPECT_EQ(r.click({54, 18}), clicked("nowhere", 4, SlotClick::Left));
}

TEST(DialogSlots, GridsStopAtTheLastSlotNumber) {
  Rig r;
  r.tree = row({node_of(Widget::ItemGrid{"v", 2, 65534, 3})}, 72, 72);
  const auto slot_at = [&](ImVec2 at) {
    const auto events = r.click(at);
    EXPECT_EQ(events.size(), 1u);
    // The -1 stands for no event, a value no slot number can have, so a missing click fails the
    // comparison instead of reading an empty list.
    return events.empty() ? -1 : std::get<DialogEvent::Clicked>(events[0].event.value).slot;
  };
  EXPECT_EQ(slot_at({18, 18}), 65534);
  EXPECT_EQ(slot_at({54, 18}), 65535);
  // The third cell would be 65534 + 2 = 65536, past the 16-bit range; it repeats 65535 and does
  // not wrap to 0. The fourth position holds no cell.
  EXPECT_EQ(slot_at({18, 54}), 65535);
  EXPECT_TRUE(r.click({54, 54}).empty());
}


// The shape editor fills a 192-point square: its centre at (96, 96), a cell 32 points.
const ImVec2 kTopOfNearest{96, 80};  // the top face of cell (2, 2, 2)
const ImVec2 kLeftArrow{15, 15};
const ImVec2 kRightArrow{177, 15};
// One set bit for each of the 27 cells of a 3 by 3 by 3 block. Cell (2, 2, 2) is bit 2 + 3 * 2 + 9
// * 2 = 26, and clearing it leaves 0x3FFFFFF.
constexpr std::uint32_t kFull = 0x7FFFFFF;

tree::Tree editor(std::uint32_t shape, std::vector<std::uint16_t> cells = {}, std::string name = "e") {
  return row({node_of(Widget::ShapeEditor{shape, 4, std::move(cells)}, std::move(name))}, 192, 192);
}

Raised chiselled(std::string name, std::uint32_t shape, std::vector<std::uint16_t> cells = {}) {
  return raised(DialogEvent::Chiselled{std::move(name), shape, std::move(cells)});
}

TEST(DialogShapeEditor, APrimaryClickTakesTheCellUnderThePointerEvenWithoutAName) {
  Rig r;
  r.tree = editor(kFull, {}, "");
  EXPECT_EQ(r.click(kTopOfNearest), (std::vector{chiselled("", 0x3FFFFFF)}));
  EXPECT_EQ(r.local.chisel_masks.at(""), 0x3FFFFFFu);
}

TEST(DialogShapeEditor, ATurnedViewClearsTheUnturnedCell) {
  Rig r;
  r.tree = editor(kFull);
  EXPECT_TRUE(r.click(kRightArrow).empty());
  EXPECT_EQ(r.local.turns.at("e"), 1u);
  // Seen at (2, 2, 2) a quarter turn on, the cell is (0, 2, 2) of the block: bit 24.
  EXPECT_EQ(r.click(kTopOfNearest), (std::vector{chiselled("e", kFull & ~(1u << 24))}));
}

TEST(DialogShapeEditor, AnEmptyBlockTakesBackItsCentreOnASecondaryClickOnly) {
  Rig r;
  r.tree = editor(0);
  EXPECT_TRUE(r.click({96, 170}).empty());
  // With no cell there is no face to build against, so the centre cell (1, 1, 1) is put back: bit
  // 1 + 3 + 9 = 13, which is 0x2000.
  EXPECT_EQ(r.click({96, 170}, true), (std::vector{chiselled("e", 0x2000)}));
}

// A secondary click adds a cell against the face under the pointer. On top of the highest layer
// that cell would lie outside the block, so the mask stays full and no event is raised.
TEST(DialogShapeEditor, NothingIsAddedAboveTheTopLayer) {
  Rig r;
  r.tree = editor(kFull);
  EXPECT_TRUE(r.click(kTopOfNearest, true).empty());
  EXPECT_EQ(r.local.chisel_masks.at("e"), kFull);
}

TEST(DialogShapeEditor, FourLeftTurnsComeBackAndTheOtherArrowIsNotDrawnOnTheClick) {
  Rig r;
  r.tree = editor(kFull);
  r.frame({.at = r.on(kLeftArrow)});
  // The hovered arrow is drawn in another colour, so vertices in this one belong to an arrow at
  // rest.
  const ImU32 resting = ImGui::GetColorU32(ImGuiCol_Button);
  const auto resting_bodies = [&] {
    int n = 0;
    for (const ImDrawVert& v : vertices_of(r.list())) n += v.col == resting;
    return n;
  };
  // Shows that the count does see a resting arrow, which gives the zeros in the loop their
  // meaning.
  EXPECT_GT(resting_bodies(), 0);  // "►" rests while "◄" is hovered
  // Turns count modulo 4, so one step left from 0 gives 3. `click` ends on the release frame, and
  // that is the frame whose drawing is counted.
  for (const std::uint32_t turn : {3u, 2u, 1u, 0u}) {
    r.click(kLeftArrow);
    EXPECT_EQ(resting_bodies(), 0);
    EXPECT_EQ(r.local.turns.at("e"), turn);
  }
}

TEST(DialogShapeEditor, MixedBlocksChiselAndRestoreCellsWithTheirMaterials) {
  Rig r;
  std::vector<std::uint16_t> cells(27, 7);
  r.tree = editor(kFull, cells);
  std::vector<std::uint16_t> taken = cells;
  // The mask and the material list change together: clearing bit 26 also zeroes entry 26.
  taken[26] = 0;
  EXPECT_EQ(r.click(kTopOfNearest), (std::vector{chiselled("e", 0x3FFFFFF, taken)}));
  // Put back through the top face of the cell below, in the editor's material.
  r.seconds = 0.2f;
  std::vector<std::uint16_t> back = taken;
  back[26] = 4;
  // 32 points below the first click is the top face one cell down, exposed now that bit 26 is
  // gone. The restored cell takes material 4 from the editor, not the 7 it had before.
  EXPECT_EQ(r.click({96, 112}, true), (std::vector{chiselled("e", kFull, back)}));
}

// An update equal to the last shape the server sent is no news, so the carving stays. 0x1FF
// differs from that shape and replaces the local mask, but the player's view keeps its quarter
// turn.
TEST(DialogShapeEditor, OnlyAChangedShapeFromTheServerReplacesTheLocalOne) {
  Rig r;
  r.tree = editor(kFull);
  r.click(kRightArrow);
  r.click(kTopOfNearest);
  const std::uint32_t carved = r.local.chisel_masks.at("e");
  r.tree = editor(kFull);
  r.frame({});
  EXPECT_EQ(r.local.chisel_masks.at("e"), carved);
  r.tree = editor(0x1FF);
  r.frame({});
  EXPECT_EQ(r.local.chisel_masks.at("e"), 0x1FFu);
  EXPECT_EQ(r.local.turns.at("e"), 1u);
}

}  // namespace
}  // namespace client::dialog::host_cases

#pragma GCC diagnostic pop
