// The interface's look: installing eight mod fonts (one atlas rebuild; goal at most 30 ms),
// the front menu's `Local::wear` with an unchanged key (goal at most 50 µs), and one frame
// of the sheet panel with its art, back button and heading (goal at most 0.2 ms of CPU).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/looks/fonts.h"
#include "client/looks/panel.h"
#include "client/looks/theme.h"
#include "client/looks/widget.h"

namespace bench_look {

namespace {

/// Eight different real fonts: the Go family the client's own font comes from.
std::vector<std::vector<std::uint8_t>> eight_fonts() {
  // Each entry is a file name joined to the font directory below. Adding or removing one changes
  // how many fonts the benchmark offers, since its loop runs over the returned vector's size.
  const char* names[] = {"Go-Regular.ttf",   "Go-Bold.ttf",       "Go-Italic.ttf",
                         "Go-Medium.ttf",    "Go-Mono.ttf",       "Go-Mono-Bold.ttf",
                         "Go-Smallcaps.ttf", "Go-Bold-Italic.ttf"};
  std::vector<std::vector<std::uint8_t>> fonts;
  for (const char* name : names) {
    std::ifstream in(std::filesystem::path("/usr/share/fonts/fonts-go") / name, std::ios::binary);
    // A file that can't be opened gives an empty vector here, not an exception, so the result
    // still has one entry per name and the caller can detect the gap.
    fonts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return fonts;
}

void InstallEightModFonts(benchmark::State& state) {
  const auto fonts = eight_fonts();
  for (const auto& bytes : fonts) {
    // One missing font is enough to skip the run, because a smaller set would give a time that
    // can't be compared with the goal for eight.
    if (bytes.empty()) {
      state.SkipWithError("the Go fonts are not installed");
      return;
    }
  }
  client::gui::Toolkit ui;
  for (auto _ : state) {
    // Building a new `Fonts` and offering it "font-0" to "font-7" is kept off the clock. The
    // toolkit, in contrast, is shared by all iterations.
    state.PauseTiming();
    client::fonts::Fonts mods;
    for (std::size_t i = 0; i < fonts.size(); ++i) {
      mods.offer("font-" + std::to_string(i), fonts[i]);
    }
    state.ResumeTiming();
    auto failed = mods.install(ui, client::gui::go_mono());
    benchmark::DoNotOptimize(failed);
  }
}
BENCHMARK(InstallEightModFonts)->Unit(benchmark::kMillisecond);

void LocalWearUnchangedKey(benchmark::State& state) {
  client::gui::Toolkit ui;
  client::theme::Local local;
  orrvik_core::modload::manifest::Theme declared;
  declared.colours.text = "#e0e0ff";
  declared.colours.accent = "#ff8000";
  declared.colours.background = "#202030c0";
  std::vector<client::launcher::Listing> listings;
  for (int i = 0; i < 40; ++i) {
    // Only index 20 declares a theme, so 20 listings without one come before it and 19 after.
    listings.push_back(
        client::launcher::Listing{.id = "mod" + std::to_string(i),
                                  .name = "a mod",
                                  .dir = "/nonexistent",
                                  .theme = i == 20 ? std::optional(declared) : std::nullopt,
                                  .on = true});
  }
  // This untimed call takes the cost of the first wear. The loop then passes the same toolkit,
  // listings and font, so changing any of them between iterations would measure something else.
  local.wear(ui, listings, client::gui::go_mono());
  for (auto _ : state) {
    auto art = local.wear(ui, listings, client::gui::go_mono());
    benchmark::DoNotOptimize(art);
  }
}
BENCHMARK(LocalWearUnchangedKey)->Unit(benchmark::kMicrosecond);

void SheetFrame(benchmark::State& state) {
  client::gui::Toolkit ui;
  client::theme::ThemeArt art;
  // The texture numbers are set by hand; this function loads no image for them.
  art.sheet = client::pictures::Drawable{.texture = 5, .width = 48, .height = 48};
  art.button = client::pictures::Drawable{.texture = 6, .width = 24, .height = 24};
  art.heading = IM_COL32(255, 220, 160, 255);
  // `sheet` keeps a pointer to `art`, so `art` has to outlive it.
  const client::panel::Sheet sheet{.title = "Paused",
                                   .reserve = 130,
                                   .art = &art,
                                   .back = "Resume",
                                   .heading = "Paused",
                                   .fixed = false};
  for (auto _ : state) {
    // The fixed step of 1/60 s, about 16.7 ms, gives each iteration the same frame input however
    // long the last one took.
    ui.begin_frame(1920, 1080, 1.0f / 60);
    const bool back = client::panel::sheet_with(ui, sheet, [&] {
      for (int i = 0; i < 8; ++i) ImGui::TextUnformatted("A line of the page's content");
      (void)client::widget::button(ui, art.button, "Settings");
    });
    benchmark::DoNotOptimize(back);
    // Ending the frame inside the loop pairs it with `begin_frame` and counts its cost in the
    // result.
    benchmark::DoNotOptimize(ui.end_frame());
  }
}
BENCHMARK(SheetFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_look
