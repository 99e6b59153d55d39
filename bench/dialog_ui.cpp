// Dialog layout and item icons against a 60 Hz frame: laying out the largest tree the
// limits allow (4,096 widgets, 32 levels deep) with the client's ruler and the frame's memo
// of natural sizes (goal: 2 ms), beside the walk without the memo; painting 1,000 block
// icons (goal: 1 ms); building the icon of a 65,536-vertex model, once per model (goal:
// 20 ms); and a frame of ten open dialogs of 400 widgets each, laid out and painted by the
// dialog host (goal: 4 ms of CPU time).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/dialog_trees.h"
#include "bench/smoke.h"
#include "client/app/interface.h"
#include "client/dialog/dialog_host.h"
#include "client/dialog/dialog_ruler.h"
#include "client/gui/toolkit.h"
#include "client/looks/icons.h"
#include "client/texture/atlas.h"
#include "core/model/model.h"
#include "core/ui/layout.h"
#include "core/ui/limits.h"

namespace bench_dialog_ui {

namespace {

namespace layout = orrvik_core::ui::layout;
namespace tree = orrvik_core::ui::tree;
using tree::Widget;

// 31 levels of columns whose widgets make the 32nd: 4,096 nodes, as deep and as large as a
// dialog may be.
tree::Tree largest() {
  return orrvik_bench::smoke() ? orrvik_bench::nested(4, 7, 0) : orrvik_bench::nested(31, 131, 4);
}

bool allowed(const tree::Tree& t) {
  return orrvik_core::ui::limits::check(t, orrvik_core::ui::limits::kDialogLimits).has_value();
}

struct Fonted {
  Fonted() {
    client::app::install_fonts(ui);
    // One pass takes the atlas the fonts were built into.
    ui.begin_frame(800, 600, 0.016f);
    ui.end_frame();
  }
  client::gui::Toolkit ui;
};

void BM_LayoutWithMemo(benchmark::State& state) {
  Fonted f;
  const tree::Tree t = largest();
  client::dialog::UiRuler ruler(f.ui, {});
  if (!allowed(t)) state.SkipWithError("the tree breaks the dialog limits");
  for (auto _ : state) {
    layout::Naturals memo(t, ruler);
    benchmark::DoNotOptimize(memo.place(0, {0, 0, 1600, 900}, 0));
  }
  state.counters["nodes"] = static_cast<double>(t.nodes.size());
}
BENCHMARK(BM_LayoutWithMemo)->Unit(benchmark::kMillisecond);

void BM_LayoutWithoutMemo(benchmark::State& state) {
  Fonted f;
  const tree::Tree t = largest();
  client::dialog::UiRuler ruler(f.ui, {});
  if (!allowed(t)) state.SkipWithError("the tree breaks the dialog limits");
  for (auto _ : state) {
    benchmark::DoNotOptimize(layout::place(t, 0, {0, 0, 1600, 900}, ruler, 0));
  }
  state.counters["nodes"] = static_cast<double>(t.nodes.size());
}
BENCHMARK(BM_LayoutWithoutMemo)->Unit(benchmark::kMillisecond);

void BM_PaintBlockIcons(benchmark::State& state) {
  client::gui::Toolkit ui;
  ui.begin_frame(1920, 1080, 1.0f / 60);
  ImDrawList list(ImGui::GetDrawListSharedData());
  client::texture::TileMap tiles;
  for (std::uint32_t m = 0; m < 256; ++m) tiles.tiles.push_back(m);
  tiles.per_row = 16;
  const client::icons::Icons icons{.atlas = 7, .tiles = &tiles};
  const int count = orrvik_bench::smoke_sized(1000, 10);
  for (auto _ : state) {
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(client::gui::to_imgui(ui.atlas_texture()));
    for (int i = 0; i < count; ++i) {
      const float x = static_cast<float>(i % 40) * 40;
      const float y = static_cast<float>(i / 40) * 40;
      icons.paint_stack(list, {x, y, x + 36, y + 36}, static_cast<std::uint16_t>(i % 256), 0, {});
    }
    benchmark::DoNotOptimize(list.VtxBuffer.Data);
  }
  ui.end_frame();
  state.counters["icons"] = count;
}
BENCHMARK(BM_PaintBlockIcons)->Unit(benchmark::kMicrosecond);

// `vertices` random points in the block's box, joined into as many random triangles.
orrvik_core::model::Model random_model(std::uint32_t vertices) {
  std::mt19937 rng(65536);
  std::uniform_real_distribution<float> across(-1.5f, 1.5f);
  std::uniform_real_distribution<float> up(0.0f, 3.0f);
  orrvik_core::model::Model m;
  m.vertices.resize(vertices);
  for (auto& v : m.vertices) {
    v.position = {across(rng), up(rng), across(rng)};
    v.uv = {across(rng), up(rng)};
  }
  for (std::uint32_t i = 0; i < 3 * vertices; ++i) m.indices.push_back(rng() % vertices);
  return m;
}

void BM_ModelIcon(benchmark::State& state) {
  const auto model = random_model(orrvik_bench::smoke_sized(65536u, 300u));
  for (auto _ : state) {
    benchmark::DoNotOptimize(client::icons::model_icon(model, 3));
  }
  state.counters["vertices"] = static_cast<double>(model.vertices.size());
}
BENCHMARK(BM_ModelIcon)->Unit(benchmark::kMillisecond);

// A dialog of `total` nodes: a column of rows, each row nine widgets of the common kinds.
tree::Tree everyday_dialog(int total) {
  tree::Build root;
  root.node.widget.value = Widget::Container{tree::Direction::Column, 2, 4, tree::Align::Start};
  int made = 1;
  while (made < total) {
    tree::Build line;
    line.node.widget.value = Widget::Container{tree::Direction::Row, 2, 0, tree::Align::Center};
    ++made;
    for (int k = 0; k < 9 && made < total; ++k, ++made) {
      tree::Build leaf;
      leaf.node.name = std::to_string(made);
      switch (k) {
        case 0:
        case 1:
          leaf.node.widget.value = Widget::Label{std::to_string(made)};
          break;
        case 2:
          leaf.node.widget.value = Widget::Button{"Press"};
          leaf.node.tooltip = "Presses it";
          break;
        case 3:
          leaf.node.widget.value = Widget::Checkbox{"Keep", made % 2 == 0};
          break;
        case 4:
          leaf.node.widget.value = Widget::Slider{0, 100, made % 100};
          break;
        case 5:
          leaf.node.widget.value = Widget::Dropdown{{"one", "two", "three"}, 1};
          break;
        case 6:
          leaf.node.widget.value = Widget::Progress{static_cast<std::uint16_t>(made % 1001)};
          break;
        default:
          leaf.node.widget.value = Widget::ItemSlot{"chest", static_cast<std::uint16_t>(made % 27)};
          break;
      }
      line.children.push_back(std::move(leaf));
    }
    root.children.push_back(std::move(line));
  }
  return root.flatten();
}

void BM_TenDialogsFrame(benchmark::State& state) {
  Fonted f;
  std::map<std::string, client::dialog::Screen> screens;
  const tree::Tree t = everyday_dialog(orrvik_bench::smoke_sized(400, 40));
  for (int d = 0; d < 10; ++d) {
    std::string form = "bench:dialog";
    form += std::to_string(d);
    screens[form] = {.tree = t, .compact = d % 2 == 0};
  }
  client::dialog::Views views;
  for (std::uint16_t i = 0; i < 27; ++i) {
    views["chest"].slots.push_back(orrvik_core::proto::StackDef{
        .material = i, .units = 30u * i, .shape = 0, .detail = {}, .cells = {}});
  }
  const std::map<std::uint16_t, std::string> names{{1, "core:stone"}, {2, "core:dirt"}};
  client::dialog::Dialogs dialogs;
  client::dialog::Frame frame;
  frame.screens = &screens;
  frame.views = &views;
  frame.paint.material_names = &names;
  frame.screen_width = 1600;
  frame.screen_height = 900;
  std::size_t events = 0;
  for (auto _ : state) {
    f.ui.begin_frame(1600, 900, 1.0f / 60);
    events += dialogs.draw(f.ui, frame).size();
    benchmark::DoNotOptimize(f.ui.end_frame());
  }
  state.counters["nodes"] = static_cast<double>(t.nodes.size() * screens.size());
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_TenDialogsFrame)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_dialog_ui
