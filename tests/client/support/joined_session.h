// A session for tests of the in-world operations: an in-process connection whose commands
// the test reads back, a recording renderer, a clock the test moves, and a body standing in
// held chunks of air that the test builds on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/recording_renderer.h"

namespace client::test {

class JoinedSession {
 public:
  using Clock = std::chrono::steady_clock;

  JoinedSession() {
    auto link = net::Connection::in_process();
    events_ =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands_ = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    auto owned = std::make_unique<RecordingRenderer>();
    renderer = owned.get();
    app::Seams seams;
    seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
      return std::unexpected("not in these tests");
    };
    seams.now = [this] { return now; };
    app.emplace(app::App::with_seams({}, std::move(link.connection), std::move(owned),
                                     input::Bindings{}, std::move(seams)));
  }

  /// Places the body with its feet at `feet` (cells) in chunk `chunk`, and holds air
  /// chunks on every side of it.
  void place_body(orrvik_core::ChunkPos chunk, std::array<float, 3> feet) {
    app->predictor.emplace();
    app->predictor->chunk = chunk;
    app->predictor->position = feet;
    for (int x = -1; x <= 1; ++x) {
      for (int y = -1; y <= 1; ++y) {
        for (int z = -1; z <= 1; ++z) {
          const orrvik_core::ChunkPos pos{chunk.x + x, chunk.y + y, chunk.z + z};
          app->chunks.insert(pos, orrvik_core::Chunk::filled(pos, orrvik_core::material::kAir));
        }
      }
    }
  }

  /// Writes material `m` into world cell `cell` of a held chunk.
  void set(orrvik_core::SubNodePos cell, orrvik_core::MaterialId m) {
    orrvik_core::Chunk copy = *app->chunks.chunk(cell.chunk());
    (void)copy.set_subnode(cell, m);
    app->chunks.insert(cell.chunk(), std::move(copy));
  }
  /// Fills the block holding world cell `cell`.
  void fill_block(orrvik_core::SubNodePos cell, orrvik_core::MaterialId m) {
    const orrvik_core::SubNodePos first{cell.x - orrvik_core::floor_mod(cell.x, 3),
                                        cell.y - orrvik_core::floor_mod(cell.y, 3),
                                        cell.z - orrvik_core::floor_mod(cell.z, 3)};
    orrvik_core::Chunk copy = *app->chunks.chunk(first.chunk());
    for (int i = 0; i < 27; ++i) {
      (void)copy.set_subnode({first.x + i % 3, first.y + i / 3 % 3, first.z + i / 9}, m);
    }
    app->chunks.insert(first.chunk(), std::move(copy));
  }

  /// Moves the clock on.
  void wait(Clock::duration d) { now += d; }

  /// Every command the session sent since the last call.
  std::vector<net::Command> sent() {
    std::vector<net::Command> out;
    while (auto command = commands_->try_recv()) out.push_back(std::move(*command));
    return out;
  }

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  RecordingRenderer* renderer = nullptr;  // owned by the session
  std::optional<app::App> app;

 private:
  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events_;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands_;
};

}  // namespace client::test
