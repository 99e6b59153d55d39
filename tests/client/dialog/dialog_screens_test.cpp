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
  ImVec2 at{-FLT_MAX, -FLT_MAX};
  bool left = false;
  bool right = false;
  bool shift = false;
};

/// The dialog host over a headless toolkit, frame by frame.
class Screens {
 public:
  Screens() { app::install_fonts(ui); }

  std::vector<Raised> frame(const Pointer& p) {
    ImGuiIO& io = ui.context()->IO;
    io.MousePos = p.at;
    io.MouseDown[0] = p.left;
    io.MouseDown[1] = p.right;
    io.KeyShift = p.shift;
    ui.begin_frame(800, 600, 0.2f);
    Frame f;
    f.screens = &screens;
    f.views = &views;
    f.screen_width = 800;
    f.screen_height = 600;
    auto raised = dialogs.draw(ui, f);
    ui.end_frame();
    return raised;
  }

  /// Moves to `at`, presses and releases there; every event raised meanwhile.
  std::vector<Raised> click(ImVec2 at, bool right = false, bool shift = false) {
    std::vector<Raised> all;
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
};

/// The toolkit window of dialog `form`, and its position among the windows (back first).
std::pair<ImGuiWindow*, int> window_of(std::string_view form) {
  const ImVector<ImGuiWindow*>& windows = ImGui::GetCurrentContext()->Windows;
  for (int i = 0; i < windows.Size; ++i) {
    const std::string_view name = windows[i]->Name;
    if (name.starts_with(form) && name.substr(form.size()).starts_with("###")) {
      return {windows[i], i};
    }
  }
  return {nullptr, -1};
}

Screen compact(tree::Tree t = {}) {
  return Screen{.tree = std::move(t), .compact = true};
}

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
  s.screens["b:x"] = compact();
  s.screens["a:y"] = compact();
  s.frame({});
  s.frame({});
  const auto [a, a_at] = window_of("a:y");
  const auto [b, b_at] = window_of("b:x");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_LT(a_at, b_at);

  s.views["v"].carried = stack_of(1);
  const ImVec2 outside(5, 5);
  EXPECT_EQ(s.click(outside), (std::vector{dropped("b:x", SlotClick::Left)}));
  EXPECT_EQ(s.click(outside, false, true), (std::vector{dropped("b:x", SlotClick::Left)}));
  EXPECT_EQ(s.click(outside, true), (std::vector{dropped("b:x", SlotClick::Right)}));
  EXPECT_EQ(s.click(outside, true, true), (std::vector{dropped("b:x", SlotClick::ShiftRight)}));
  // Over a window nothing drops.
  const ImVec2 inside(b->Pos.x + 20, b->Pos.y + 40);
  EXPECT_TRUE(s.click(inside).empty());
  s.views["v"].carried.reset();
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
  const ImVec2 button(start.x + 10, start.y + static_cast<float>(tree_h) +
                                        ImGui::GetStyle().ItemSpacing.y + 6);
  EXPECT_GE(w->Size.x, static_cast<float>(tree_w));
  EXPECT_EQ(s.click(button), (std::vector{closed("m:ask")}));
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
  EXPECT_EQ(s.click(ImVec2(start.x + 10, start.y + 6)), (std::vector{closed("m:sheet")}));
}

TEST(DialogHost, UpdatesKeepThePlayersStateAndAReopenedDialogStartsAfresh) {
  Screens s;
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", true}, "c"));
  s.frame({});
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", false}, "c"));
  s.frame({});
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  // Closed and shown again between two frames: still the same dialog.
  s.screens.erase("m:f");
  s.screens["m:f"] = compact(one(Widget::Checkbox{"keep", false}, "c"));
  s.frame({});
  EXPECT_TRUE(s.dialogs.locals().at("m:f").checks.at("c"));
  s.screens.erase("m:f");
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
  const ImDrawList& layer = *ImGui::FindWindowByName(std::string(kCarriedLayer).c_str())->DrawList;
  const auto has = [&](ImU32 colour) {
    for (int i = 0; i < layer.VtxBuffer.Size; ++i) {
      if (layer.VtxBuffer[i].col == colour) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(flat_colour(9, 0)));
  EXPECT_FALSE(has(flat_colour(5, 0)));
}

TEST(DialogHost, TitlesWithIdentityMarksStillMakeTwoWindows) {
  Screens s;
  s.screens["m:a###same"] = compact();
  s.screens["m:b###same"] = compact();
  s.frame({});
  EXPECT_NE(window_of("m:a###same").first, window_of("m:b###same").first);
}

}  // namespace
}  // namespace client::dialog::screen_cases

#pragma GCC diagnostic pop
