// The console's whole view of a running server: the endpoint's part from `Shared`, the tick
// figures and the save and stop flags from the simulation's control block. It lives with the
// engine's start so that the console itself needs nothing of the simulation.
#pragma once

#include <memory>
#include <utility>

#include "server/rcon/engine.h"
#include "server/tick/control.h"

namespace orrvik_server::rcon {

/// The whole `Engine` of a running server: the endpoint's part from `Shared`, the tick
/// figures and the save and stop flags from the simulation's control block.
class ControlEngine : public SharedEngine {
 public:
  ControlEngine(std::shared_ptr<transport::endpoint::Shared> shared, sim::Control control)
      : SharedEngine(std::move(shared)), control_(std::move(control)) {}

  TickFigures tick_figures() const override;
  void request_save() override;
  void request_stop() override;
  bool stop_requested() const override;

 private:
  sim::Control control_;
};

}  // namespace orrvik_server::rcon
