// A session fed through an in-process connection: tests queue network events, pump them
// and read back the session, the commands it sent and the recording renderer's calls.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/recording_renderer.h"

namespace client::app::event_test {

struct EventSession {
  using Clock = std::chrono::steady_clock;

  /// With `hud_vm` set, the session gets a real HUD VM; else it has none.
  explicit EventSession(config::Config config = {}, bool hud_vm = false) {
    auto link = net::Connection::in_process();
    events =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    auto owned = std::make_unique<client::test::RecordingRenderer>();
    renderer = owned.get();
    Seams seams;
    if (!hud_vm) {
      seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
        return std::unexpected("no runtime here");
      };
    }
    seams.now = [this] {
      now += tick;
      return now;
    };
    app.emplace(App::with_seams(std::move(config), std::move(link.connection), std::move(owned),
                                input::Bindings{}, std::move(seams)));
  }

  /// Queues `event` for the next pump.
  template <class E>
  void queue(E&& event) {
    events->send(net::Event{std::forward<E>(event)});
  }

  /// Queues each event, then pumps once.
  template <class... E>
  bool pump(E&&... event) {
    (queue(std::forward<E>(event)), ...);
    return app->pump_network();
  }

  /// Every command the session sent since the last call.
  std::vector<net::Command> sent() {
    std::vector<net::Command> out;
    while (auto command = commands->try_recv()) out.push_back(std::move(*command));
    return out;
  }

  /// The commands of kind `C` the session sent since the last call to `sent`.
  template <class C>
  std::vector<C> sent_of() {
    std::vector<C> out;
    for (auto& command : sent()) {
      if (auto* c = std::get_if<C>(&command.value)) out.push_back(std::move(*c));
    }
    return out;
  }

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  Clock::duration tick{};  // how far the session's clock moves on every reading
  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  client::test::RecordingRenderer* renderer = nullptr;  // owned by the session
  std::optional<App> app;
};

}  // namespace client::app::event_test
