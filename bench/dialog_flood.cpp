// A hostile server's dialogs against a 50 ms frame: 64 dialogs offered at once, each at the
// limits of one tree and each within one dialog message, taken in through the session's
// own path (`App::adopt_dialog`) and drawn frame after frame by `draw_dialogs`. The floods:
// item grids of 1,024 slots, labels of ill-formed UTF-8, labels in an unknown font at
// text sizes 0 and 65,535, labels of one 230-byte word (in a column, and shrunk into one
// row so that all of them are in sight), and trees 32 levels deep. Each reports the
// dialogs the session took, the allocations of a frame and the process's resident memory
// after the frames (rss_MiB) and at its peak (peak_MiB; run one benchmark per process for
// a figure of its own). With every dialog updated every frame, each frame lays them all out
// again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/client_session.h"
#include "bench/counting_new.h"
#include "bench/dialog_trees.h"
#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/gui/toolkit.h"
#include "client/net/connection.h"
#include "core/ui/limits.h"

namespace bench_dialog_flood {

namespace {

using client::app::App;
namespace tree = orrvik_core::ui::tree;
using tree::Widget;

struct Session {
  Session() {
    auto link = client::net::Connection::in_process();
    events = std::make_unique<orrvik_server::runtime::ThreadSender<client::net::Event>>(
        std::move(link.events));
    app.emplace(orrvik_bench::session(std::move(link.connection)));
    client::app::install_fonts(ui);
    // One pass takes the atlas the fonts were built into.
    ui.begin_frame(1600, 900, 1.0f / 60);
    ui.end_frame();
  }

  std::unique_ptr<orrvik_server::runtime::ThreadSender<client::net::Event>> events;
  std::optional<App> app;
  client::gui::Toolkit ui;
};

/// A column (or a row) holding `count` copies of `leaf`.
tree::Tree many(std::size_t count, const tree::Node& leaf, tree::Direction direction) {
  tree::Tree t;
  tree::Node root;
  root.widget.value = Widget::Container{direction, 2, 4, tree::Align::Start};
  root.children = {1, static_cast<std::uint32_t>(count)};
  t.nodes.push_back(root);
  t.nodes.resize(count + 1, leaf);
  return t;
}

tree::Node label(std::string text) {
  tree::Node n;
  n.widget.value = Widget::Label{std::move(text)};
  return n;
}

/// The open dialogs' share of each total (`client::dialog::kOpenLimits`) a dialog takes
/// when 64 of them fill the totals; with `fill` false, none: the tree's own limits hold.
std::size_t share(bool fill, std::size_t total, std::size_t per_leaf) {
  const std::size_t most =
      orrvik_bench::smoke() ? 40 : orrvik_core::ui::limits::kDialogLimits.widgets - 1;
  return fill ? std::min(most, total / 64 / per_leaf) : most;
}

/// The flood each benchmark offers: the tree of dialog `d`, filling the open totals or not.
using Flood = tree::Tree (*)(int d, bool fill);

tree::Tree grids(int, bool fill) {
  tree::Node grid;
  grid.widget.value = Widget::ItemGrid{.view = "chest", .columns = 16, .first = 0, .count = 1024};
  if (!fill) return many(share(false, 0, 1), grid, tree::Direction::Column);
  std::get<Widget::ItemGrid>(grid.widget.value).count =
      static_cast<std::uint16_t>(client::dialog::kOpenLimits.slots / 64);
  return many(1, grid, tree::Direction::Column);
}

// 230 bytes of 0xFF, which no UTF-8 text holds (each becomes a three-byte U+FFFD).
tree::Tree ill_formed(int, bool fill) {
  return many(share(fill, client::dialog::kOpenLimits.text, 3 * 230),
              label(std::string(230, '\xFF')), tree::Direction::Column);
}

tree::Tree unknown_font(int d, bool fill) {
  tree::Node n = label(std::string(230, 'w'));
  n.style.font = "nowhere:font";
  n.style.text_size = d % 2 == 0 ? 0 : 65535;
  return many(share(fill, client::dialog::kOpenLimits.text, 230 + 12), n, tree::Direction::Column);
}

tree::Tree word_column(int, bool fill) {
  return many(share(fill, client::dialog::kOpenLimits.text, 230), label(std::string(230, 'w')),
              tree::Direction::Column);
}

// Shrunk into one row: every label starts in sight.
tree::Tree word_row(int, bool fill) {
  return many(share(fill, client::dialog::kOpenLimits.text, 230), label(std::string(230, 'w')),
              tree::Direction::Row);
}

// Buttons shrunk into one row: every one painted and sensed.
tree::Tree buttons_row(int, bool fill) {
  tree::Node button;
  button.widget.value = Widget::Button{"Press"};
  button.name = "b";
  return many(share(fill, client::dialog::kOpenLimits.widgets, 1) - (fill ? 1 : 0), button,
              tree::Direction::Row);
}

// 31 levels of containers whose widgets make the 32nd.
tree::Tree deep(int, bool fill) {
  if (orrvik_bench::smoke()) return orrvik_bench::nested(4, 7, 0);
  return fill ? orrvik_bench::nested(31, 6, 0) : orrvik_bench::nested(31, 131, 4);
}

/// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

void flood_frames(benchmark::State& state, Flood flood) {
  Session session;
  App& app = *session.app;
  const int dialogs = orrvik_bench::smoke() ? 4 : static_cast<int>(state.range(0));
  const bool fill = state.range(1) != 0;
  const bool changing = state.range(2) != 0;
  for (std::uint16_t i = 0; i < 64; ++i) {
    app.views["chest"].slots.push_back(orrvik_core::proto::StackDef{
        .material = i, .units = 30u * i, .shape = 0, .detail = {}, .cells = {}});
  }
  app.material_names = {{1, "core:stone"}, {2, "core:dirt"}};
  // Each dialog's tree, and the same with another root name: an update every frame.
  std::vector<std::pair<std::string, client::dialog::Screen>> sent;
  std::vector<client::dialog::Screen> renamed;
  for (int d = 0; d < dialogs; ++d) {
    char form[32];
    std::snprintf(form, sizeof form, "flood:%02d", d);
    sent.emplace_back(form, client::dialog::Screen{.tree = flood(d, fill), .compact = d % 4 == 3});
    renamed.push_back(sent.back().second);
    renamed.back().tree.nodes[0].name = "again";
    app.adopt_dialog(form, sent.back().second);
  }
  const client::theme::ThemeArt art;
  bool odd = false;
  const auto frame = [&] {
    if (changing) {
      odd = !odd;
      for (std::size_t d = 0; d < sent.size(); ++d) {
        app.adopt_dialog(sent[d].first, odd ? renamed[d] : sent[d].second);
      }
    }
    session.ui.begin_frame(1600, 900, 1.0f / 60);
    client::app::draw_dialogs(app, session.ui, std::nullopt, 0, art);
    benchmark::DoNotOptimize(session.ui.end_frame());
  };
  frame();  // the first frame lays every tree out
  const std::uint64_t before = orrvik_bench::g_allocations.load();
  for (auto _ : state) frame();
  state.counters["open"] = static_cast<double>(app.screens.size());
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(orrvik_bench::g_allocations.load() - before),
                         benchmark::Counter::kAvgIterations);
  state.counters["rss_MiB"] = status_mib("VmRSS");
  state.counters["peak_MiB"] = status_mib("VmHWM");
}

void Grids(benchmark::State& state) {
  flood_frames(state, grids);
}
void IllFormedText(benchmark::State& state) {
  flood_frames(state, ill_formed);
}
void UnknownFontSizes(benchmark::State& state) {
  flood_frames(state, unknown_font);
}
void WordLabels(benchmark::State& state) {
  flood_frames(state, word_column);
}
void WordLabelsInSight(benchmark::State& state) {
  flood_frames(state, word_row);
}
void ButtonsInSight(benchmark::State& state) {
  flood_frames(state, buttons_row);
}
void Deep(benchmark::State& state) {
  flood_frames(state, deep);
}

// Arguments: the dialogs offered; whether they fill the open totals (1) or each sit at the
// limits of one tree (0); whether every dialog is updated every frame (1).
BENCHMARK(Grids)
    ->Args({1, 0, 0})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IllFormedText)->Args({64, 0, 0})->Args({64, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(UnknownFontSizes)->Args({64, 0, 0})->Args({64, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(WordLabels)
    ->Args({64, 0, 0})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(WordLabelsInSight)->Args({64, 0, 0})->Args({64, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(ButtonsInSight)
    ->Args({64, 0, 0})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Deep)
    ->Args({64, 0, 0})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_dialog_flood
