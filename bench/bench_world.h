// A world database in a fresh temporary directory for benchmarks, with eight registered
// materials ("bench:m0" to "bench:m7", runtime ids 2 to 9); removed when done.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "core/world/chunk.h"
#include "core/world/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"

namespace orrvik_bench {

/// A terrain-like chunk at `pos`: layers of six materials with partial blocks and a few
/// mixed blocks (material ids 2 to 9, all registered in a `BenchWorld`). `mixed_per_mille`
/// of the blocks are mixed: 5 for terrain, 50 for a heavily cut chunk.
inline orrvik_core::Chunk terrain_chunk(orrvik_core::ChunkPos pos,
                                        std::uint32_t mixed_per_mille = 5) {
  using namespace orrvik_core;
  Chunk chunk = Chunk::filled(pos, 2);
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const BlockPos local = BlockPos::from_local_index(i);
    const auto layer = static_cast<MaterialId>(2 + local.y / 3);
    const std::uint32_t roll = rng() % 1000;
    if (roll < 850) {
      chunk.set_block_local(local, BlockValue::Full{layer});
    } else if (roll < 1000 - mixed_per_mille) {
      chunk.set_block_local(local, BlockValue::Partial{8, 0x1FF});
    } else {
      CellMaterials cells{};
      for (auto& c : cells) c = static_cast<MaterialId>(rng() % 3 == 0 ? 0 : 2 + rng() % 8);
      cells[0] = 8;
      cells[1] = 9;
      chunk.set_block_local(local, BlockValue::Mixed{cells});
    }
  }
  return chunk;
}

class BenchWorld {
 public:
  BenchWorld() {
    dir_ = std::filesystem::temp_directory_path() /
           ("orrvik_bench_world_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < 8; ++i) (void)registry_.register_name("bench:m" + std::to_string(i));
  }
  ~BenchWorld() { std::filesystem::remove_all(dir_); }
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  /// Opens the world as the engine start-up does; aborts when it cannot.
  orrvik_core::persist::WorldDb open() {
    namespace persist = orrvik_core::persist;
    const auto path = dir_ / "world.sqlite";
    auto db =
        persist::WorldDb::from_connection(*persist::schema::open_connection(path), path, registry_);
    if (!db) std::abort();
    return std::move(*db);
  }

 private:
  std::filesystem::path dir_;
  orrvik_core::material::Registry registry_;
};

}  // namespace orrvik_bench
