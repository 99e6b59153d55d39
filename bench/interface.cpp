// The session's per-frame interface calls: `App::model_icons` once every modelled material
// has its icon (it must not allocate), and `client::app::install_mod_fonts` with nothing
// waiting.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "bench/counting_new.h"
#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/app/interface.h"
#include "client/gui/toolkit.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "core/model/model.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_interface {

namespace {

using client::app::App;

// A cube, enough triangles for a realistic icon.
orrvik_core::model::Model cube() {
  orrvik_core::model::Model model;
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of the corner's number are its x, y and z, so corner 6 (binary 110) sits at
    // (0, 1, 1).
    model.vertices.push_back(orrvik_core::model::Vertex{
        .position = {static_cast<float>(i & 1), static_cast<float>(i >> 1 & 1),
                     static_cast<float>(i >> 2 & 1)}});
  }
  // Twelve triangles, two to a face. The first six indices use corners 0 to 3, the face at z = 0.
  // The numbers rely on the corner order of the loop above.
  model.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                   2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  return model;
}

// An app without a window or a server behind it: an in-process connection, a renderer that draws
// nothing and no HUD VM.
struct Session {
  Session() {
    auto link = client::net::Connection::in_process();
    // The link is local to the constructor, so its event sender is moved into the session to
    // outlive it and keep that end of the connection alive.
    events = std::make_unique<orrvik_server::runtime::ThreadSender<client::net::Event>>(
        std::move(link.events));
    client::app::Seams seams;
    seams.hud_vm =
        [](const auto&) -> std::expected<std::unique_ptr<client::app::HudVm>, std::string> {
      return std::unexpected("not measured");
    };
    app.emplace(App::with_seams({}, std::move(link.connection),
                                std::make_unique<client::render::NullRenderer>(),
                                client::input::Bindings{}, std::move(seams)));
  }

  // Declared before the app so that it is destroyed after it: members go in reverse order.
  std::unique_ptr<orrvik_server::runtime::ThreadSender<client::net::Event>> events;
  std::optional<App> app;
};

// `materials` modelled materials over 16 models, every icon already built.
void ModelIconsComplete(benchmark::State& state) {
  // The argument has to stay below 65,535: the 16-bit counter of the filling loop would wrap to 0
  // there and never pass the limit.
  const auto materials = static_cast<std::uint16_t>(state.range(0));
  Session session;
  client::gui::Toolkit ui;
  App& app = *session.app;
  for (int m = 0; m < 16; ++m) {
    const std::string id = "model-" + std::to_string(m);
    // A model and its skin share one id, and the material table below names models by that same
    // id.
    app.icon_art.models.emplace(id, std::make_shared<const orrvik_core::model::Model>(cube()));
    app.icon_art.skins.emplace(id, std::make_shared<const client::texture::Image>(
                                       client::texture::Image::solid(16, 16, {9, 9, 9, 255})));
  }
  for (std::uint16_t material = 1; material <= materials; ++material) {
    // Material numbers start at 1 and share the models in turn: 1 uses model-1, 16 uses model-0
    // and 17 uses model-1 again.
    app.block_models.models.emplace(material, "model-" + std::to_string(material % 16));
  }
  // This first call builds the icons. It has to come before the allocation counter is read, or the
  // building would be counted against the steady calls.
  if (app.model_icons(ui)->size() != materials) state.SkipWithError("icons were not all built");

  const std::uint64_t before = orrvik_bench::g_allocations.load();
  for (auto _ : state) {
    auto icons = app.model_icons(ui);
    benchmark::DoNotOptimize(icons.get());
  }
  const std::uint64_t allocations = orrvik_bench::g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  // A single allocation marks the whole benchmark as failed, so a regression shows as an error and
  // not just as a larger counter.
  if (allocations != 0) state.SkipWithError("model_icons allocated once complete");
  state.SetItemsProcessed(state.iterations() * materials);
}
BENCHMARK(ModelIconsComplete)->Arg(16)->Arg(256)->Arg(4096);

// The session is new and is handed no font, so this is the price of asking on a frame with nothing
// to do.
void ModFontsNoneWaiting(benchmark::State& state) {
  Session session;
  client::gui::Toolkit ui;
  for (auto _ : state) client::app::install_mod_fonts(*session.app, ui);
}
BENCHMARK(ModFontsNoneWaiting);

}  // namespace

}  // namespace bench_interface
