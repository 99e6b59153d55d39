// A session for the client's benchmarks: the stand-in renderer, no HUD script runtime, the
// system clock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"

namespace orrvik_bench {

inline client::app::App session(client::net::Connection connection) {
  client::app::Seams seams;
  seams.hud_vm =
      [](const auto&) -> std::expected<std::unique_ptr<client::app::HudVm>, std::string> {
    return std::unexpected("not measured here");
  };
  return client::app::App::with_seams({}, std::move(connection),
                                      std::make_unique<client::render::NullRenderer>(),
                                      client::input::Bindings{}, std::move(seams));
}

}  // namespace orrvik_bench
