// What a hostile server's tables cost the interface thread: a HUD script drawing the icons
// of 1,000 materials that all show one model at the caps (goal: 50 ms a frame, the first
// one included, and every one after it far less), and font tables of fresh names for
// fonts (one file again and again; new files past the most the client takes; the atlas
// rebuilt for a new file). Each reports the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/client_session.h"
#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/looks/fonts.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/null_renderer.h"
#include "client/screens/hud.h"
#include "core/model/model.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_ui_flood {

namespace {

using client::app::App;

constexpr std::uint16_t kMaterials = 1000;

/// 512 icons a frame (all a frame may hold), of the next 512 of the 1,000 materials.
constexpr const char* kIconScript = R"lua(
local first = 0
hud.on_draw(function(state)
  for i = 0, 511 do
    local material = 1 + (first + i) % 1000
    hud.icon{x = (i % 32) * 40, y = (i // 32) * 40, size = 36, material = material}
  end
  first = (first + 512) % 1000
end)
)lua";

/// A model at the caps: 65,536 vertices on a bumpy 256 × 256 grid over the block's top
/// and 65,536 triangles (196,608 indices), every one facing the viewer.
orrvik_core::model::Model model_at_the_caps() {
  constexpr int kSide = 256;
  orrvik_core::model::Model model;
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      const float x = -1.5f + 3.0f * static_cast<float>(i) / (kSide - 1);
      const float z = -1.5f + 3.0f * static_cast<float>(j) / (kSide - 1);
      model.vertices.push_back(orrvik_core::model::Vertex{
          .position = {x, 1.5f + 0.1f * static_cast<float>((i * 7 + j * 3) % 5), z},
          .uv = {static_cast<float>(i) / kSide, static_cast<float>(j) / kSide}});
    }
  }
  const auto at = [](int i, int j) { return static_cast<std::uint32_t>(i * kSide + j); };
  for (int i = 0; i + 1 < kSide && model.indices.size() < 196'608; ++i) {
    for (int j = 0; j + 1 < kSide && model.indices.size() < 196'608; ++j) {
      model.indices.insert(model.indices.end(), {at(i, j), at(i, j + 1), at(i + 1, j)});
      model.indices.insert(model.indices.end(), {at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)});
    }
  }
  return model;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

/// A session fed through an in-process connection; with `hud`, a real HUD script runtime.
struct Session {
  explicit Session(bool hud) {
    auto link = client::net::Connection::in_process();
    events = std::make_unique<orrvik_server::runtime::ThreadSender<client::net::Event>>(
        std::move(link.events));
    if (!hud) {
      app.emplace(orrvik_bench::session(std::move(link.connection)));
      return;
    }
    app.emplace(App::with_seams({}, std::move(link.connection),
                                std::make_unique<client::render::NullRenderer>(),
                                client::input::Bindings{}, client::app::Seams{}));
  }

  std::unique_ptr<orrvik_server::runtime::ThreadSender<client::net::Event>> events;
  std::optional<App> app;
};

/// A session whose HUD script draws the icons of 1,000 materials of one model at the caps.
struct IconFlood {
  IconFlood() : session(true) {
    App& app = *session.app;
    if (!app.hud_vm || !app.hud_vm->load("bench", kIconScript)) return;
    app.predictor.emplace();
    app.joined = true;
    app.icon_art.models.emplace(
        "tree", std::make_shared<const orrvik_core::model::Model>(model_at_the_caps()));
    app.icon_art.skins.emplace("tree",
                               std::make_shared<const client::texture::Image>(
                                   client::texture::Image::solid(256, 256, {40, 160, 60, 255})));
    for (std::uint16_t m = 1; m <= kMaterials; ++m) app.block_models.models.emplace(m, "tree");
    frame.screen = {1280, 720};
    frame.joined = true;
    ready = true;
  }

  void one() {
    ui.begin_frame(1280, 720, 1.0f / 60);
    client::draw_hud(ui, *session.app, frame);
    ui.end_frame();
  }

  Session session;
  client::gui::Toolkit ui;
  client::HudFrame frame;
  bool ready = false;
};

// The first frame the script draws in: the icon is built (and baked) in it.
void BM_HudIconsFirstFrame(benchmark::State& state) {
  IconFlood flood;
  if (!flood.ready) return state.SkipWithError("the HUD script would not load");
  for (auto _ : state) {
    state.PauseTiming();
    flood.session.app->forget_model_icons("tree");
    state.ResumeTiming();
    flood.one();
  }
  if (flood.session.app->model_icons(flood.ui)->size() != kMaterials) {
    state.SkipWithError("not every material has its icon");
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_HudIconsFirstFrame)->Unit(benchmark::kMillisecond);

// Every frame after it.
void BM_HudIconsEveryFrame(benchmark::State& state) {
  IconFlood flood;
  if (!flood.ready) return state.SkipWithError("the HUD script would not load");
  flood.one();
  if (flood.session.app->hud_vm->frame().commands.size() != 512) {
    return state.SkipWithError("the script did not draw 512 icons");
  }
  for (auto _ : state) flood.one();
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_HudIconsEveryFrame)->Unit(benchmark::kMillisecond);

/// The client's own font with `n` bytes of `n` behind it: a font file of its own content.
std::vector<std::uint8_t> font_file(int n) {
  std::vector<std::uint8_t> bytes(client::gui::go_mono().begin(), client::gui::go_mono().end());
  bytes.insert(bytes.end(), static_cast<std::size_t>(n), static_cast<std::uint8_t>(n));
  return bytes;
}

/// A session that takes font tables through its network events, one frame each.
struct FontFlood {
  FontFlood() : session(false) { client::app::install_fonts(ui); }

  /// A table of eight fresh names for `file`, and the frame that installs it.
  void table(const std::vector<std::uint8_t>& file) {
    for (int k = 0; k < 8; ++k) {
      session.events->send(client::net::Event{client::net::Event::FontReady{
          .font_id = fmt::format("font-{}", names++), .bytes = file}});
    }
    (void)session.app->pump_network();
    ui.begin_frame(1280, 720, 1.0f / 60);
    client::app::install_mod_fonts(*session.app, ui);
    ui.end_frame();
  }

  Session session;
  client::gui::Toolkit ui;
  int names = 0;
};

// A font-table flood: every table eight fresh names for the one file; the first installed it.
void BM_FontTableSameFile(benchmark::State& state) {
  FontFlood flood;
  const std::vector<std::uint8_t> file = font_file(0);
  flood.table(file);
  for (auto _ : state) flood.table(file);
  if (flood.session.app->fonts.families().size() != 1) state.SkipWithError("not one family");
  state.counters["names"] = flood.names;
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_FontTableSameFile)->Unit(benchmark::kMillisecond);

// Every table a new file, once the most the client takes are installed: refused.
void BM_FontTableNewFilePastTheMost(benchmark::State& state) {
  FontFlood flood;
  for (int n = 0; n < static_cast<int>(client::fonts::kMostFontFiles); ++n) {
    flood.table(font_file(n));
  }
  int next = 1000;
  std::vector<std::uint8_t> file;
  for (auto _ : state) {
    state.PauseTiming();
    file = font_file(next++ % 251);
    state.ResumeTiming();
    flood.table(file);
  }
  if (flood.session.app->fonts.families().size() != client::fonts::kMostFontFiles) {
    state.SkipWithError("a file past the most was installed");
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_FontTableNewFilePastTheMost)->Unit(benchmark::kMillisecond);

// The atlas built again for `n` font files beside the client's own: what a table with a
// new file costs when n − 1 are installed.
void BM_FontAtlasOfFiles(benchmark::State& state) {
  std::map<std::string, client::fonts::FontBytes, std::less<>> families;
  for (int n = 0; n < state.range(0); ++n) {
    families.emplace(client::fonts::family_of(std::to_string(n)),
                     std::make_shared<const std::vector<std::uint8_t>>(font_file(n)));
  }
  client::gui::Toolkit ui;
  for (auto _ : state) {
    if (!client::fonts::apply(ui, client::gui::go_mono(), families)) {
      return state.SkipWithError("the atlas was not built");
    }
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_FontAtlasOfFiles)
    ->Arg(1)
    ->Arg(orrvik_bench::smoke_sized<int>(client::fonts::kMostFontFiles, 1))
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_ui_flood
