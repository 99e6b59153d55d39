// The front menu's files and frames: loading and saving a world list of 1,000 entries
// (goal at most 20 ms each), one menu frame over 100 worlds (goal at most 1 ms of CPU) and
// one Mods tab frame over 100 mods of 5 world options and 5 settings each, every header
// open (goal at most 2 ms of CPU).
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/front/front.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/launcher/library.h"
#include "core/modload/manifest.h"

namespace bench_front {

namespace {

namespace fs = std::filesystem;

/// `count` entries, every third a server, each with a few mods and settings.
client::launcher::Library library_of(std::size_t count) {
  client::launcher::Library library;
  for (std::size_t i = 0; i < count; ++i) {
    client::launcher::Entry entry;
    entry.name = "World number " + std::to_string(i);
    if (i % 3 == 0) {
      entry.kind = client::launcher::Remote{"server" + std::to_string(i) + ".example.org:4433"};
    } else {
      entry.kind = client::launcher::Local{"worlds/world-" + std::to_string(i)};
      entry.mods = {"base", "trees", "weather"};
      entry.settings = {{"trees:density", 2}, {"weather:rain", 1}};
    }
    entry.last_played = 1'700'000'000 + i;
    library.world.push_back(std::move(entry));
  }
  library.order();
  return library;
}

/// A scratch folder of the benchmark's own, removed at the end.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("orrvik-bench-front-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void LibrarySave1000(benchmark::State& state) {
  const Scratch scratch;
  const auto library = library_of(1000);
  for (auto _ : state) {
    auto saved = library.save(scratch.path / "worlds.toml");
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(LibrarySave1000)->Unit(benchmark::kMillisecond);

void LibraryLoad1000(benchmark::State& state) {
  const Scratch scratch;
  if (!library_of(1000).save(scratch.path / "worlds.toml")) {
    state.SkipWithError("could not write the list");
    return;
  }
  for (auto _ : state) {
    auto loaded = client::launcher::Library::load(scratch.path / "worlds.toml");
    if (!loaded || loaded->world.size() != 1000) state.SkipWithError("the list did not load");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(LibraryLoad1000)->Unit(benchmark::kMillisecond);

void MenuFrame100Worlds(benchmark::State& state) {
  client::gui::Toolkit ui;
  client::config::Config config;
  client::front::Front menu(library_of(100).world, {}, std::nullopt);
  for (auto _ : state) {
    ui.begin_frame(1920, 1080, 1.0f / 60);
    auto action = menu.draw(ui, config, client::gui::go_mono());
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(ui.end_frame());
  }
}
BENCHMARK(MenuFrame100Worlds)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

/// `count` mods, each with 5 world options and 5 settings, toggles and choices mixed.
client::launcher::Catalogue catalogue_of(std::size_t count) {
  client::launcher::Catalogue catalogue;
  for (std::size_t i = 0; i < count; ++i) {
    client::launcher::Listing listing{.id = "mod" + std::to_string(i),
                                      .name = "Mod number " + std::to_string(i),
                                      .description = "Adds a few things to the world."};
    const auto fill = [](auto& entry, const std::string& id, bool choice) {
      entry.id = id;
      entry.name = "The " + id;
      entry.description = "What this changes.";
      if (choice) entry.options = {"few", "some", "many"};
    };
    for (int k = 0; k < 5; ++k) {
      fill(listing.world_options.emplace_back(), "option" + std::to_string(k), k % 2 == 0);
      fill(listing.settings.emplace_back(), "setting" + std::to_string(k), k % 2 == 1);
    }
    catalogue.listings.push_back(std::move(listing));
  }
  return catalogue;
}

void ModsTabFrame100Mods(benchmark::State& state) {
  client::gui::Toolkit ui;
  client::config::Config config;
  client::front::Front menu({}, catalogue_of(100), std::nullopt);
  menu.tab = client::front::Tab::Mods;
  const auto frame = [&] {
    ui.begin_frame(1920, 1080, 1.0f / 60);
    auto action = menu.draw(ui, config, client::gui::go_mono());
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(ui.end_frame());
  };
  frame();
  // Open every mod's two headers, as a player who looked at everything left them.
  ImGuiWindow* body = nullptr;
  for (ImGuiWindow* window : ui.context()->Windows) {
    if (window->ParentWindow != nullptr && std::string_view(window->Name).starts_with("Orrvik/")) {
      body = window;
    }
  }
  if (body == nullptr) {
    state.SkipWithError("the menu's scroll area was not found");
    return;
  }
  for (const auto& listing : menu.catalogue.listings) {
    const ImGuiID mod = ImHashStr(listing.id.data(), listing.id.size(), body->ID);
    body->StateStorage.SetInt(ImHashStr("###world-options", 0, mod), 1);
    body->StateStorage.SetInt(ImHashStr("###settings", 0, mod), 1);
  }
  frame();
  if (menu.option_values.size() != 500) {
    state.SkipWithError("the world options were not all shown");
    return;
  }
  for (auto _ : state) frame();
}
BENCHMARK(ModsTabFrame100Mods)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

}  // namespace bench_front
