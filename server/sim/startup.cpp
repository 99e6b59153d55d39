// Start-up reads of the simulation thread.
#include "server/sim/startup.h"

#include <fmt/format.h>

#include <bit>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/persist/world_db.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::sim {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;

namespace {

// Carries what the world database kept over a restart into the running simulation: options into
// the log, the time of day into the endpoint's shared state, domains into a registry handed back
// by value. A failed read or write ends as a log line under this target, so the caller gets no
// error to handle. The last two functions touch no database: one works out a set of fluid ids from
// tables, the other tests the arithmetic of the thread it is called on.
constexpr log::Target kStartupTarget{"orrvik_server::handle"};

// Anything that is not a toggle is taken as a choice; `std::get` throws if the variant ever holds
// a third kind.
std::string option_text(const orrvik_core::modload::manifest::WorldOptionValue& value) {
  using Value = orrvik_core::modload::manifest::WorldOptionValue;
  if (const auto* toggle = std::get_if<Value::Toggle>(&value.value)) return toggle->on ? "true" : "false";
  return std::get<Value::Choice>(value.value).text;
}

void log_options(const persist::TextPairs& options) {
  for (const auto& [key, value] : options)
    log::info(kStartupTarget, "world option", {{"option", key}, {"value", value}});
}

}  // namespace

void settle_world_options(persist::WorldDb& db, const ResolvedOptions& resolved) {
  auto stored = db.world_options();
  // A failed read is not treated as an empty world, so the resolved values are not written over
  // options that may exist.
  if (!stored) {
    log::error(kStartupTarget, "could not read the world options: " + stored.error().message());
    return;
  }
  // Stored options win as a whole and are not merged: a resolved key missing from a non-empty
  // stored set is neither added nor logged.
  if (!stored->empty()) {
    log_options(*stored);
    return;
  }
  persist::TextPairs fresh;
  for (const auto& [key, value] : resolved) fresh.emplace_back(key, option_text(value));
  if (fresh.empty()) return;
  // A failed write does not stop the logging below, so the log shows the values even when they
  // were not kept.
  if (auto saved = db.set_world_options(fresh); !saved)
    log::error(kStartupTarget, "could not store the world options: " + saved.error().message());
  log_options(fresh);
}

void restore_time_of_day(persist::WorldDb& db, transport::endpoint::Shared& shared) {
  auto stored = db.meta(persist::meta_key::kTimeOfDay);
  if (!stored) {
    log::error(kStartupTarget, "could not read the time of day: " + stored.error().message());
    return;
  }
  // The size is checked before eight bytes are decoded, and a day length of 0 would make the
  // modulo below undefined.
  if (!stored->has_value() || (*stored)->size() != 8 || shared.day_length_ticks == 0) return;
  const auto ticks = orrvik_core::load_le<std::uint64_t>(**stored);
  // The remainder brings a count that has passed the day's end back into range: 50000 stored ticks
  // with a day of 24000 give 2000. Relaxed order is enough for the value itself but publishes no
  // other data with it.
  shared.time_of_day.store(ticks % shared.day_length_ticks, std::memory_order_relaxed);
}

orrvik_core::domain::Registry restore_domains(
    persist::WorldDb& db,
    std::span<const std::pair<std::string, orrvik_core::domain::Spec>> registered) {
  orrvik_core::domain::Registry registry;
  for (const auto& [id, spec] : registered) {
    if (auto done = registry.register_domain(id, spec); !done)
      log::error(kStartupTarget, "a mod's domain was refused", {{"err", done.error().message()}});
  }
  if (auto instances = db.domain_instances())
    registry.restore(*instances);
  else
    log::error(kStartupTarget, "could not read the world's domain instances",
               {{"err", instances.error().message()}});
  if (auto positions = db.domain_positions()) {
    std::vector<std::pair<std::string, orrvik_core::sky::UniversalPos>> placed;
    placed.reserve(positions->size());
    // The database gives each position as three indexed coordinates; they are repacked in the same
    // order, 0 to 2.
    for (const auto& [id, at] : *positions) placed.push_back({id, {at[0], at[1], at[2]}});
    registry.restore_positions(placed);
  } else {
    log::error(kStartupTarget, "could not read where the world's instances sit",
               {{"err", positions.error().message()}});
  }
  if (auto skies = db.domain_skies())
    registry.restore_skies(std::move(*skies));
  else
    log::error(kStartupTarget, "could not read the world's domain skies",
               {{"err", skies.error().message()}});
  return registry;
}

std::set<orrvik_core::fluid::FluidId> light_fluids(const orrvik_core::fluid::Fluids& fluids,
                                                   std::span<const std::uint16_t> emission) {
  std::set<orrvik_core::fluid::FluidId> lit;
  for (std::size_t i = 0; i < fluids.registered.size(); ++i) {
    // Fluid ids start at 1, so index 0 of `registered` is fluid 1 and id 0 is never put in the
    // set.
    const auto id = static_cast<orrvik_core::fluid::FluidId>(i + 1);
    if (fluids.is_placeholder(id)) continue;
    const orrvik_core::fluid::Registered& fluid = fluids.registered[i];
    // The bounds test must come first: a material past the end of the table counts as dark, such
    // as material 5 with a table of 3 entries.
    const bool emits = fluid.material < emission.size() && emission[fluid.material] != 0;
    if (emits || fluid.light_falloff != 0) lit.insert(id);
  }
  return lit;
}

std::optional<std::string> float_mode_fault() {
  // 0x00800000 is 2^-126, the smallest normal float; its half, 2^-127, is subnormal and has only
  // the top fraction bit set, which is 0x00400000. A thread that flushes results gets 0x00000000
  // instead.
  constexpr std::uint32_t kExpected = 0x00400000;
  // Volatile: the halving must happen on this thread at run time, not in the compiler.
  volatile float smallest_normal = std::bit_cast<float>(std::uint32_t{0x00800000});
  volatile float half = smallest_normal * 0.5f;
  // Comparing bits as integers keeps the floating-point mode under test out of the comparison
  // itself.
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(half));
  if (bits == kExpected) return std::nullopt;
  return fmt::format(
      "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the smallest "
      "normal f32 gave {:#010x}, expected {:#010x}. Subnormal results are being silently "
      "replaced with zero, so simulation on this thread will NOT match other machines. Audio "
      "backends and GPU drivers set this mode process-wide; simulation must never run on a "
      "thread owned by one. See docs/float-determinism.md.",
      bits, kExpected);
}

}  // namespace orrvik_server::sim
