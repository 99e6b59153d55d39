// A session for tests: an in-process connection whose far ends the test holds, a
// recording renderer, no HUD VM and a clock the test moves.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "tests/client/support/recording_renderer.h"

namespace client::test {

struct AppSession {
  using Clock = std::chrono::steady_clock;

  explicit AppSession(config::Config config = {}) {
    auto link = net::Connection::in_process();
    events =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    auto owned = std::make_unique<RecordingRenderer>();
    renderer = owned.get();
    app::Seams seams;
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
      return std::unexpected("no runtime here");
    };
    seams.now = [this] { return now; };
    app.emplace(app::App::with_seams(std::move(config), std::move(link.connection),
                                     std::move(owned), input::Bindings{}, std::move(seams)));
  }

  /// Every command the session sent since the last call.
  std::vector<net::Command> sent() {
    std::vector<net::Command> out;
    while (auto command = commands->try_recv()) out.push_back(std::move(*command));
    return out;
  }

  /// The commands of type `C` the session sent since the last call (others are dropped).
  template <class C>
  std::vector<C> sent_of() {
    std::vector<C> out;
    for (net::Command& command : sent()) {
      if (auto* c = std::get_if<C>(&command.value)) out.push_back(std::move(*c));
    }
    return out;
  }

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  RecordingRenderer* renderer = nullptr;  // owned by the session until it ends
  std::optional<app::App> app;
};

}  // namespace client::test
