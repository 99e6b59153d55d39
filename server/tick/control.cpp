// The control block's locked parts.
#include "server/tick/control.h"

#include <limits>

namespace orrvik_server::sim {

void Control::note_phases(const Phases& tick) const {
  if (auto ledger = inner_->phase_ledger.lock()) (*ledger)->add(tick);
}

PhaseLedger Control::phase_ledger() const {
  // The ledger is copied while the guard is held, so the caller reads its copy without the lock.
  if (auto ledger = inner_->phase_ledger.lock()) return **ledger;
  return {};
}

void Control::note_tick_phases(std::uint64_t micros, const std::string& text) const {
  // A tie keeps the earlier report. The load and the store below are separate steps, so the
  // comparison holds for one calling thread at a time.
  if (micros <= inner_->slowest_report_micros.load(std::memory_order_relaxed)) return;
  inner_->slowest_report_micros.store(micros, std::memory_order_relaxed);
  if (auto report = inner_->slowest_report.lock()) **report = text;
}

void Control::note_tick_micros(std::uint64_t micros) const {
  auto list = inner_->tick_micros.lock();
  // A full list drops the new duration, so the earliest ones stay.
  if (!list || (*list)->size() >= kMaxTickMicros) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  (*list)->push_back(static_cast<std::uint32_t>(micros > kMax ? kMax : micros));
}

}  // namespace orrvik_server::sim
