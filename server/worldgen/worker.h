// The body of one generation worker thread: checks the thread's floating-point mode,
// builds a script VM of its own the way the simulation built its VM, proves it registered
// the same materials, reports to the pool, then answers jobs from the shared queue until
// the pool goes away. Every accepted job is answered, with an all-air chunk when
// generation fails or crashes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/poisonable.h"
#include "net/runtime/thread_channel.h"
#include "server/world/hosted_vm.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::worldgen {

/// What `Pool::start` hands one worker besides its number and spec.
struct WorkerLinks {
  std::shared_ptr<SharedJobs> jobs;                      // the job queue, shared by all
  runtime::ThreadSender<Done> results;                   // to the pool
  std::shared_ptr<FaultSet> faults;                      // the shared fault set
  runtime::ThreadSender<StartReport> reports;            // the one start report
  std::shared_ptr<orrvik_core::Poisonable<Busy>> busy;   // this worker's record
};

/// A worker's copy of the shared fault set as it last applied it, plus the mods its own
/// VM faulted since.
using LocalFaults = std::set<std::string, std::less<>>;

/// The thread body of worker `number`. Sends exactly one start report, whichever way
/// start-up ends (a failed floating-point check and an unexpected failure included), and
/// ends when the pool goes away. Never throws.
void worker(std::uint64_t number, WorkerSpec spec, WorkerLinks links) noexcept;

/// Start-up steps after the floating-point check: the mod host from the `WorkerSpec`, the freeze,
/// the material check, then the fluid ids and maps. Errors: the refusal's reason, "could
/// not load the mods: {}", "could not freeze the mods: {}" or "registered {} materials
/// where the tick registered {}, or in another order".
[[nodiscard]] std::expected<std::unique_ptr<world::HostedVm>, std::string> build_vm(
    const WorkerSpec& spec);

/// The ids in `after` and not in `before` (both ascending): the mods a VM disabled in
/// between two looks at its faulted set.
std::vector<std::string> newly_faulted(const std::vector<std::string>& before,
                                       const std::vector<std::string>& after);

/// One job on `vm`: applies the faults others published, generates, tints and fogs the
/// chunk and computes its summaries, keeping `busy` up to date. Never throws: a crash
/// anywhere is logged "generation panicked; the chunk is air" and answered with the
/// all-air chunk, grey and no fog.
Done answer(world::GeneratorVm& vm, const Job& job, const WorkerSpec& spec, FaultSet& faults,
            LocalFaults& local, orrvik_core::Poisonable<Busy>& busy) noexcept;

}  // namespace orrvik_server::worldgen
