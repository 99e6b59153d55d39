// For the benchmarks that adopt and light generated chunks: the light tables of a mod host's
// registered blocks, built as the server builds them from the rules, and a fresh world with
// its lighting per pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "bench/bench_world.h"
#include "server/light/lights.h"
#include "server/world/hosted_vm.h"

namespace orrvik_bench {

inline orrvik_server::light::LightTables light_tables(orrvik_server::world::HostedVm& vm) {
  orrvik_server::light::LightTables tables;
  const auto ids = vm.vm().block_ids();
  for (const auto& rule : vm.vm().registered_block_rules()) {
    const auto found = ids.find(rule.id);
    if (found == ids.end()) continue;
    const std::size_t id = found->second;
    const auto channel = [](std::uint8_t level) {
      return static_cast<std::uint16_t>(std::min<std::uint8_t>(level, 15));
    };
    if (tables.emission.size() <= id) {
      tables.emission.resize(id + 1, 0);
      tables.see_through.resize(id + 1, 0);
      tables.falloff.resize(id + 1, 0);
    }
    tables.emission[id] =
        static_cast<std::uint16_t>(channel(rule.light_emit[0]) << 8 |
                                   channel(rule.light_emit[1]) << 4 | channel(rule.light_emit[2]));
    tables.see_through[id] = rule.transparent || rule.cutout ? 1 : 0;
    tables.falloff[id] = rule.light_falloff;
  }
  return tables;
}

/// A world on a fresh database and its domain's lighting, made anew for each pass.
struct LitWorld {
  /// Drops the last pass's world and lighting and opens new ones.
  void renew(const orrvik_server::light::LightTables& tables, std::uint64_t seed) {
    lighting.reset();
    world.reset();
    files.reset();
    files.emplace();
    auto made = orrvik_server::world::World::open(files->open(), seed);
    if (!made) std::abort();
    world.emplace(std::move(*made));
    lighting.emplace(tables);
  }

  std::optional<orrvik_server::light::Lighting> lighting;
  std::optional<orrvik_server::world::World> world;
  std::optional<BenchWorld> files;
};

}  // namespace orrvik_bench
