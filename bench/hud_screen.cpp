// The in-world screen against a 60 Hz frame: one frame of `draw_hud` with a HUD script
// drawing the most commands a frame holds (512: texts, rectangles, bars, images without
// their pictures and icons), three open dialogs and the chat open on 12 lines (goal: 3 ms
// of CPU time a frame); and `ChatLog::say` on a full log of 200 lines (goal: 5 µs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "bench/smoke.h"
#include "client/app/app.h"
#include "client/gui/toolkit.h"
#include "client/looks/chat.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "client/screens/hud.h"
#include "core/script/hud_vm/hud_vm.h"

namespace bench_hud_screen {

namespace {

namespace tree = orrvik_core::ui::tree;

/// 512 commands a frame, a fifth of each kind.
constexpr const char* kScript = R"lua(
hud.on_draw(function(state)
  for i = 0, 101 do
    local x, y = (i % 16) * 60, (i // 16) * 60
    hud.text{x = x, y = y, size = 18, text = "line " .. i}
    hud.rect{x = x, y = y + 20, w = 50, h = 8}
    hud.bar{x = x, y = y + 30, w = 50, h = 6, fill = (i % 10) / 10}
    hud.image{x = x, y = y + 40, w = 16, h = 16, hash = string.rep("ab", 32)}
    hud.icon{x = x + 20, y = y + 40, size = 16, material = 2}
  end
  hud.text{text = "a"}
  hud.text{text = "b"}
end)
)lua";

/// A compact dialog of a column of `buttons` buttons.
client::dialog::Screen dialog(int buttons) {
  tree::Build root;
  root.node.widget.value = tree::Widget::Container{tree::Direction::Column, 2, 4, {}};
  for (int i = 0; i < buttons; ++i) {
    tree::Build button;
    button.node.name = fmt::format("b{}", i);
    button.node.widget.value = tree::Widget::Button{fmt::format("Press {}", i)};
    root.children.push_back(std::move(button));
  }
  return client::dialog::Screen{.tree = root.flatten(), .compact = true};
}

void BM_DrawHud(benchmark::State& state) {
  auto link = client::net::Connection::in_process();
  client::app::App app = client::app::App::with_seams(
      {}, std::move(link.connection), std::make_unique<client::render::NullRenderer>(),
      client::input::Bindings{}, client::app::Seams{});
  if (!app.hud_vm || !app.hud_vm->load("bench", kScript)) {
    state.SkipWithError("the HUD script would not load");
    return;
  }
  app.predictor.emplace();
  app.joined = true;
  for (const char* form : {"bench:a", "bench:b", "bench:c"}) app.adopt_dialog(form, dialog(8));
  for (int i = 0; i < 12; ++i) app.chat.say(fmt::format("a line of chat number {}", i), app.now());
  app.chat_open = true;

  client::gui::Toolkit ui;
  client::HudFrame frame;
  frame.screen = {1280, 720};
  frame.joined = true;
  const auto one = [&] {
    ui.begin_frame(1280, 720, 1.0f / 60);
    client::draw_hud(ui, app, frame);
    ui.end_frame();
  };
  one();
  if (app.hud_vm->frame().commands.size() != 512) {
    state.SkipWithError("the script did not draw 512 commands");
    return;
  }
  for (auto _ : state) one();
}
BENCHMARK(BM_DrawHud)->Unit(benchmark::kMillisecond);

void BM_SayOnAFullLog(benchmark::State& state) {
  client::chat::ChatLog log;
  auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < client::chat::kMaxLines; ++i) log.say("a line of chat", now);
  const std::string text = "one more line of chat";
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    log.say(text, now);
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_SayOnAFullLog)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace bench_hud_screen
