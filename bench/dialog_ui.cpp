// Dialog layout and item icons against a 60 Hz frame: laying out the largest tree the
// limits allow (4,096 widgets, 32 levels deep) with the client's ruler and the frame's memo
// of natural sizes (goal: 2 ms), beside the walk without the memo; painting 1,000 block
// icons (goal: 1 ms); and building the icon of a 65,536-vertex model, once per model
// (goal: 20 ms).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "client/app/interface.h"
#include "client/dialog_ruler.h"
#include "client/gui/toolkit.h"
#include "client/icons.h"
#include "client/texture/atlas.h"
#include "core/model/model.h"
#include "core/ui/layout.h"
#include "core/ui/limits.h"

namespace {

namespace layout = orrvik_core::ui::layout;
namespace tree = orrvik_core::ui::tree;
using tree::Widget;

// A chain of `levels` columns, each holding the next column and `leaves` widgets beside it
// (the outermost `extra` more).
tree::Tree nested(int levels, int leaves, int extra) {
  tree::Build root;
  tree::Build* at = &root;
  for (int level = 0; level < levels; ++level) {
    at->node.widget.value = Widget::Container{static_cast<tree::Direction>(level % 2), 2, 4,
                                              static_cast<tree::Align>(level % 4)};
    at->node.grow = 1;
    for (int k = 0; k < leaves + (level == 0 ? extra : 0); ++k) {
      tree::Build leaf;
      switch (k % 4) {
        case 0:
          leaf.node.widget.value = Widget::Label{"Label " + std::to_string(k)};
          break;
        case 1:
          leaf.node.widget.value = Widget::Button{"Press"};
          break;
        case 2:
          leaf.node.widget.value = Widget::Checkbox{"Keep it", true};
          break;
        default:
          leaf.node.widget.value = Widget::ItemGrid{"chest", 9, 0, 27};
          break;
      }
      leaf.node.grow = static_cast<std::uint16_t>(k % 3);
      at->children.push_back(std::move(leaf));
    }
    if (level + 1 < levels) {
      at->children.emplace_back();
      at = &at->children.back();
    }
  }
  return root.flatten();
}

// 31 levels of columns whose widgets make the 32nd: 4,096 nodes, as deep and as large as a
// dialog may be.
tree::Tree largest() {
  return orrvik_bench::smoke() ? nested(4, 7, 0) : nested(31, 131, 4);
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

}  // namespace
