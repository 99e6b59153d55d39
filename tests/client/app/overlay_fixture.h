// A session placed in a small world for the overlay and HUD script tests: an in-process
// connection, a recording renderer, a clock the test moves, and a player whose body stands
// in chunk (0, 0, 0) at local cells (24.5, 10, 0.5), eye in cell (24, 14, 0), looking along
// +z at a stone wall whose near face is cell row z = 3.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/recording_renderer.h"

namespace client::overlay_fixture {

inline constexpr orrvik_core::MaterialId kStone = 5;

/// Which HUD VM the session gets.
enum class Vm { None, Real };

struct PlacedSession {
  using Clock = std::chrono::steady_clock;

  explicit PlacedSession(Vm vm = Vm::None) {
    auto link = net::Connection::in_process();
    events =
        std::make_unique<orrvik_server::runtime::ThreadSender<net::Event>>(std::move(link.events));
    commands = std::make_unique<orrvik_server::runtime::ThreadReceiver<net::Command>>(
        std::move(link.commands));
    auto owned = std::make_unique<client::test::RecordingRenderer>();
    renderer = owned.get();
    app::Seams seams;
    seams.now = [this] { return now; };
    if (vm == Vm::None) {
      seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<app::HudVm>, std::string> {
        return std::unexpected("none in this test");
      };
    }
    app.emplace(app::App::with_seams({}, std::move(link.connection), std::move(owned),
                                     input::Bindings{}, std::move(seams)));
  }

  /// Places the player and builds the wall: blocks x 0..15, y 3..5, z 1 of chunk (0, 0, 0).
  void place() {
    app::App& a = *app;
    for (const orrvik_core::ChunkPos pos :
         {orrvik_core::ChunkPos{0, 0, 0}, orrvik_core::ChunkPos{0, 0, -1}}) {
      a.chunks.insert(pos, orrvik_core::Chunk::filled(pos, orrvik_core::material::kAir));
    }
    for (std::int32_t x = 0; x < 16; ++x) {
      for (std::int32_t y = 3; y <= 5; ++y) {
        (void)a.chunks.write_block({x, y, 1}, orrvik_core::BlockValue::Full{kStone});
      }
    }
    predict::Predictor body;
    body.position = {24.5f, 10.0f, 0.5f};
    a.predictor = body;
  }

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  std::unique_ptr<orrvik_server::runtime::ThreadSender<net::Event>> events;
  std::unique_ptr<orrvik_server::runtime::ThreadReceiver<net::Command>> commands;
  client::test::RecordingRenderer* renderer = nullptr;  // owned by the session
  std::optional<app::App> app;
};

/// A stack of `units` cells of `material`.
inline orrvik_core::proto::StackDef stack(orrvik_core::MaterialId material, std::uint32_t units,
                                          std::uint32_t shape = 0,
                                          std::optional<std::string> detail = std::nullopt) {
  orrvik_core::proto::StackDef out;
  out.material = material;
  out.units = units;
  out.shape = shape;
  out.detail = std::move(detail);
  return out;
}

/// A tool of the server's table.
inline orrvik_core::proto::ToolDef tool(std::string id, std::string name, std::string brush) {
  orrvik_core::proto::ToolDef out;
  out.id = std::move(id);
  out.name = std::move(name);
  out.brush = std::move(brush);
  return out;
}

/// A fresh path in the test's temporary folder.
inline std::filesystem::path temp_path(const std::string& name) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(path);
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace client::overlay_fixture
