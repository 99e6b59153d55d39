// An in-memory lighting neighbourhood for tests and benchmarks: held chunks in a map, each
// a `Chunk` with its light layer, and per-material tables of emission, falloff and
// "lets light through whole blocks", as the server's lighting keeps them.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "core/world/chunk.h"
#include "core/light/layer.h"
#include "core/world/permeability.h"
#include "core/light/propagate.h"

namespace orrvik_core::testing {

class LitWorld : public light::propagate::Neighbourhood {
 public:
  /// One held chunk: its blocks and its light.
  struct Held {
    Chunk blocks;
    light::LightLayer light;
  };

  std::map<ChunkPos, Held> chunks;              // held chunks; only ever added to
  std::map<MaterialId, light::Light> emits;     // light each material emits
  std::map<MaterialId, std::uint8_t> falloffs;  // levels each material takes out
  std::set<MaterialId> clear;                   // materials light passes through whole
  std::size_t writes = 0;                       // set_light calls that changed a word

  LitWorld() = default;
  // Copies start with an empty cache: the cached chunk belongs to the original's map.
  LitWorld(const LitWorld& other)
      : chunks(other.chunks),
        emits(other.emits),
        falloffs(other.falloffs),
        clear(other.clear),
        writes(other.writes) {}
  LitWorld& operator=(const LitWorld&) = delete;

  /// Holds the chunks of the box from `low` to `high` (chunk coordinates), all air and dark.
  void hold(const ChunkPos& low, const ChunkPos& high) {
    for (std::int32_t z = low.z; z <= high.z; ++z)
      for (std::int32_t y = low.y; y <= high.y; ++y)
        for (std::int32_t x = low.x; x <= high.x; ++x) {
          chunks.emplace(ChunkPos{x, y, z}, Held{Chunk::filled({x, y, z}, material::kAir), {}});
        }
  }
  void place(const BlockPos& pos, const BlockValue& block) {
    chunks.at(pos.chunk()).blocks.set_block_local(pos.local(), block);
  }
  void place(const BlockPos& pos, MaterialId m) { place(pos, block::Full{m}); }

  /// The palette entry of a held block, or null.
  const PaletteEntry* entry_at(const BlockPos& pos) {
    const Held* held = find(pos.chunk());
    if (held == nullptr) return nullptr;
    return &held->blocks.palette()[held->blocks.indices().get(pos.local_index())];
  }
  /// The material of a whole or partial block; air for a mixed or unheld one.
  MaterialId material_at(const BlockPos& pos) {
    const PaletteEntry* e = entry_at(pos);
    if (e == nullptr) return material::kAir;
    if (const auto* f = std::get_if<block::Full>(&e->content.kind)) return f->material;
    if (const auto* p = std::get_if<block::Partial>(&e->content.kind)) return p->material;
    return material::kAir;
  }

  // Whole blocks of a clear material are open on every face; everything else has the
  // palette's cached mask.
  std::optional<std::uint8_t> faces(const BlockPos& pos) override {
    const PaletteEntry* e = entry_at(pos);
    if (e == nullptr) return std::nullopt;
    const auto* f = std::get_if<block::Full>(&e->content.kind);
    if (f != nullptr && clear.contains(f->material)) return light::kAllFaces;
    return e->permeability;
  }
  // Only whole blocks take light out by their material.
  std::uint8_t falloff(const BlockPos& pos) override {
    const PaletteEntry* e = entry_at(pos);
    const auto* f = e == nullptr ? nullptr : std::get_if<block::Full>(&e->content.kind);
    if (f == nullptr) return 0;
    const auto it = falloffs.find(f->material);
    return it == falloffs.end() ? 0 : it->second;
  }
  light::Light emission(const BlockPos& pos) override {
    const auto it = emits.find(material_at(pos));
    return it == emits.end() ? 0 : it->second;
  }
  light::Light light(const BlockPos& pos) override {
    const Held* held = find(pos.chunk());
    return held == nullptr ? 0 : held->light.at(pos.local_index());
  }
  void set_light(const BlockPos& pos, light::Light word) override {
    Held* held = find(pos.chunk());
    if (held == nullptr || held->light.at(pos.local_index()) == word) return;
    held->light.set_at(pos.local_index(), word);
    ++writes;
  }

  /// Every held block's light, in chunk order then block index order.
  std::vector<std::pair<BlockPos, light::Light>> lit_blocks() const {
    std::vector<std::pair<BlockPos, light::Light>> out;
    for (const auto& [c, held] : chunks) {
      for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
        const light::Light w = held.light.at(i);
        if (w != 0) out.emplace_back(c.block_at(BlockPos::from_local_index(i)), w);
      }
    }
    return out;
  }

 private:
  // The held chunk at `pos`, or null; the chunk answered last is checked first, as the
  // server's lighting does. Chunks are only ever added, so the cached node stays valid.
  Held* find(const ChunkPos& pos) {
    if (last_ != nullptr && last_pos_ == pos) return last_;
    const auto it = chunks.find(pos);
    if (it == chunks.end()) return nullptr;
    last_pos_ = pos;
    last_ = &it->second;
    return last_;
  }

  ChunkPos last_pos_;
  Held* last_ = nullptr;
};

}  // namespace orrvik_core::testing
