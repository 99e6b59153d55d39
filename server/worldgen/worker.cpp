#include "server/worldgen/worker.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/base/panic.h"
#include "core/base/trig.h"
#include "server/world/world.h"

namespace orrvik_server::worldgen {

namespace log = orrvik_core::log;
using orrvik_core::fluid::layer::FluidLayer;
using world::GeneratedChunk;
using world::GeneratorVm;

namespace {

/// What one job made: the chunk with its fluid, tint and fog.
struct Made {
  GeneratedChunk generated;
  world::Tint tint = world::kGreyTint;
  std::optional<orrvik_core::proto::ChunkFog> fog;
};

/// The answer after a crash: the all-air chunk, dry, grey and no fog.
Made air_made(ChunkPos pos) { return {{world::air_chunk(pos), FluidLayer()}, world::kGreyTint, {}}; }

/// Marks faulted in `vm` the ids the shared set gained since this worker last applied it.
/// Comparing sizes keeps the common case to one read lock and two sizes; a set whose
/// members changed while its size matches the local copy waits for the next change.
void apply_faults(GeneratorVm& vm, FaultSet& faults, LocalFaults& local) {
  auto shared = faults.read();
  if (!shared) return;
  const auto& ids = **shared;
  if (ids.size() == local.size()) return;
  for (const std::string& id : ids) {
    if (!local.contains(id)) vm.fault(id);
  }
  local = ids;
}

/// Generation, tint and fog of one job under the crash guard: none when something threw.
/// A failed generation call gives air with its warning; tint and fog are still asked.
std::optional<Made> generate_guarded(GeneratorVm& vm, const Job& job) {
  std::optional<Made> made;
  if (orrvik_core::panic::guard([&] {
        GeneratedChunk generated = world::generate_or_air(vm, job.domain, job.pos, job.seed);
        const world::Tint tint =
            vm.chunk_tint(job.domain, job.seed, job.pos).value_or(world::kGreyTint);
        auto fog = vm.chunk_fog(job.domain, job.seed, job.pos).value_or(std::nullopt);
        made = Made{std::move(generated), tint, std::move(fog)};
      })) {
    return std::nullopt;
  }
  return made;
}

/// The summary chain of `made`; none left when even that fails (the chunk still goes).
world::SummaryChain summaries_of(const Made& made, const WorkerSpec& spec) noexcept {
  try {
    return world::World::encode_chain(made.generated.chunk, made.generated.fluid, spec.fluids,
                                      spec.material_map);
  } catch (...) {
    return {};
  }
}

/// Start-up to the report: the floating-point check first, then the VM. Errors: the
/// refusal's reason; a start-up that panicked is refused with the panic's message.
std::expected<std::unique_ptr<world::HostedVm>, std::string> start_up(const WorkerSpec& spec) {
  std::expected<std::unique_ptr<world::HostedVm>, std::string> out;
  const std::exception_ptr fault = orrvik_core::panic::guard([&] {
    if (auto fit = orrvik_core::detgen::check_float_mode(); !fit) {
      const std::string text = fit.error().message();
      log::error(text);
      out = std::unexpected(text);
      return;
    }
    out = build_vm(spec);
  });
  if (fault) {
    return std::unexpected("the worker failed while starting: " +
                           orrvik_core::panic::message_of(fault));
  }
  return out;
}

}  // namespace

std::vector<std::string> newly_faulted(const std::vector<std::string>& before,
                                       const std::vector<std::string>& after) {
  std::vector<std::string> fresh;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(fresh));
  return fresh;
}

std::expected<std::unique_ptr<world::HostedVm>, std::string> build_vm(const WorkerSpec& spec) {
  using Host = world::HostedVm::Host;
  auto loaded = Host::load_selected_with_options(spec.mods_dir, spec.memory_cap, spec.budget,
                                                 spec.selected, spec.options, spec.stop);
  if (!loaded) {
    return std::unexpected(fmt::format("could not load the mods: {}", loaded.error().message()));
  }
  auto host = std::make_unique<Host>(std::move(*loaded));
  if (auto frozen = host->vm->freeze(); !frozen) {
    return std::unexpected(
        fmt::format("could not freeze the mods: {}", frozen.error().message()));
  }
  host->frozen = true;
  // A mod that failed in the tick's VM was told there; only a failure this VM alone met is
  // news (the same files load the same way almost always).
  for (const auto& [mod_id, error] : host->failed) {
    if (spec.fault_notes && spec.fault_notes->first(mod_id)) continue;
    log::error("mod failed to load in a generation VM and is disabled",
               {{"mod_id", mod_id},
                {"error", error.message()},
                {"detail", orrvik_core::script::vm::logged_detail(error)}});
  }
  if (spec.fault_notes) host->vm->share_fault_notes(spec.fault_notes);
  const auto materials = host->vm->registered_blocks();
  if (materials != spec.materials) {
    return std::unexpected(
        fmt::format("registered {} materials where the tick registered {}, or in another order",
                    materials.size(), spec.materials.size()));
  }
  std::vector<std::pair<std::string, std::uint8_t>> fluid_ids(spec.fluid_ids.begin(),
                                                              spec.fluid_ids.end());
  host->vm->set_fluid_ids(fluid_ids);
  host->vm->load_maps(spec.maps);
  return std::make_unique<world::HostedVm>(std::move(host));
}

Done answer(GeneratorVm& vm, const Job& job, const WorkerSpec& spec, FaultSet& faults,
            LocalFaults& local, orrvik_core::Poisonable<Busy>& busy) noexcept {
  Clock::time_point start = Clock::now();
  std::optional<Made> made;
  std::vector<std::string> faulted;
  std::optional<std::vector<std::string>> before;
  if (orrvik_core::panic::guard([&] {
        apply_faults(vm, faults, local);
        start = Clock::now();
        if (auto record = busy.lock()) (*record)->since = start;
        before = vm.faulted_mods();
        vm.set_world_seed(job.seed);
        made = generate_guarded(vm, job);
      })) {
    made.reset();
  }
  if (!made) {
    // The crash's own message is dropped: it may come from anywhere in the VM.
    log::error("generation panicked; the chunk is air", {{"pos", orrvik_core::coord_field(job.pos)}});
    made = air_made(job.pos);
  }
  world::SummaryChain summaries = summaries_of(*made, spec);
  try {
    if (before) {
      faulted = newly_faulted(*before, vm.faulted_mods());
      local.insert(faulted.begin(), faulted.end());
    }
  } catch (...) {
    faulted.clear();
  }
  const std::chrono::nanoseconds took = std::max(Clock::now() - start, Clock::duration::zero());
  if (auto record = busy.lock()) {
    (*record)->total += took;
    (*record)->since.reset();
  }
  return Done{job.domain,
              job.pos,
              job.seed,
              job.seq,
              std::move(made->generated.chunk),
              std::move(made->generated.fluid),
              std::move(summaries),
              made->tint,
              made->fog,
              std::move(faulted),
              took};
}

void worker(std::uint64_t number, WorkerSpec spec, WorkerLinks links) noexcept {
  const std::exception_ptr fault = orrvik_core::panic::guard([&] {
    auto vm = start_up(spec);
    {
      runtime::ThreadSender<StartReport> reports = std::move(links.reports);
      StartReport report{number, {}};
      if (!vm) report.ready = std::unexpected(vm.error());
      (void)reports.send(std::move(report));  // a pool that stopped waiting is gone
    }
    if (!vm) return;
    LocalFaults local;
    for (;;) {
      std::optional<Job> job;
      {
        auto jobs = links.jobs->lock();
        if (!jobs) return;
        job = (*jobs)->recv();
      }
      if (!job) return;
      Done done = answer(**vm, *job, spec, *links.faults, local, *links.busy);
      // A stop may have cut the generation short: its chunk is no chunk to keep.
      if (spec.stop && spec.stop->load(std::memory_order_acquire)) return;
      if (!links.results.send(std::move(done))) return;
    }
  });
  if (fault) {
    log::error(fmt::format("generation worker {} stopped: {}", number,
                           orrvik_core::panic::message_of(fault)));
  }
}

}  // namespace orrvik_server::worldgen
