// An in-memory fluid neighbourhood for tests and benchmarks: fluid layers kept per chunk
// in a map, with the same entry rules as the server's (a dry write to a chunk without an
// entry adds nothing; an entry that dries out is removed).
#pragma once

#include <map>
#include <set>

#include "core/fluid/layer.h"
#include "core/fluid/solver.h"

namespace orrvik_core::testing {

class FluidWorld : public fluid::solver::Neighbourhood {
 public:
  std::map<ChunkPos, fluid::layer::FluidLayer> layers;  // chunks with fluid
  std::set<BlockPos> washable;                          // blocks that flow washes away
  std::map<BlockPos, std::uint32_t> sponges;            // absorbency of absorbent blocks
  std::set<ChunkPos> absent;                            // chunks that are not available

  std::uint32_t absorbency(const BlockPos& pos, fluid::FluidId) override {
    const auto it = sponges.find(pos);
    return it == sponges.end() ? 0 : it->second;
  }
  bool washes_away(const BlockPos& pos) override { return washable.contains(pos); }
  fluid::Fluid fluid(const BlockPos& pos) override {
    const auto it = layers.find(pos.chunk());
    return it == layers.end() ? 0 : it->second.at(pos.local_index());
  }
  std::optional<std::uint32_t> occupancy(const BlockPos& pos) override {
    if (absent.contains(pos.chunk())) return std::nullopt;
    return washable.contains(pos) ? 27u : 0u;
  }
  void set_fluid(const BlockPos& pos, fluid::Fluid word) override {
    const ChunkPos chunk = pos.chunk();
    auto it = layers.find(chunk);
    if (it == layers.end()) {
      if (!fluid::is_wet(word)) return;
      it = layers.emplace(chunk, fluid::layer::FluidLayer{}).first;
    }
    const BlockPos l = pos.local();
    it->second.set(static_cast<std::uint32_t>(l.x), static_cast<std::uint32_t>(l.y),
                   static_cast<std::uint32_t>(l.z), word);
    if (it->second.is_dry()) layers.erase(it);
  }

  /// Total cells of fluid held anywhere.
  std::uint64_t total_cells() const {
    std::uint64_t sum = 0;
    for (const auto& [pos, layer] : layers) {
      for (const fluid::Fluid w : layer.wet()->words)
        sum += fluid::is_wet(w) ? fluid::amount_of(w) : 0;
    }
    return sum;
  }
};

}  // namespace orrvik_core::testing
