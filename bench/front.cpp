// The front menu's files and frame: loading and saving a world list of 1,000 entries
// (goal at most 20 ms each) and one menu frame over 100 worlds (goal at most 1 ms of CPU).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/front/front.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/launcher/library.h"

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

}  // namespace
