/*
 * Answers the console through atomics in the simulation's control block: figures are read relaxed,
 * flags are stored with release and read with acquire.
 */
#include "server/handle/control_engine.h"

#include <atomic>

namespace orrvik_server::rcon {

TickFigures ControlEngine::tick_figures() const {
  return {control_->ticks.load(std::memory_order_relaxed),
          control_->dropped_ticks.load(std::memory_order_relaxed),
          control_->worst_tick_micros.load(std::memory_order_relaxed)};
}

void ControlEngine::request_save() { control_->save_requested.store(true, std::memory_order_release); }

void ControlEngine::request_stop() {
  // `stop` goes last: a thread that sees it true through an acquire load also sees the two stores
  // before it.
  control_->stop_asked.store(true, std::memory_order_release);
  control_->stop_scripts->store(true, std::memory_order_release);
  control_->stop.store(true, std::memory_order_release);
}

bool ControlEngine::stop_requested() const { return control_->stop.load(std::memory_order_acquire); }

}  // namespace orrvik_server::rcon
