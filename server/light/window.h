// The chunks around one relighting, resolved once: the 3 × 3 × 3 chunks centred on the
// chunk in hand, each with its resident blocks, its light layer, its fluid and small
// per-palette-slot tables, found on first use and then reached by array index. A block
// outside them is read and written through the `Lit`. It answers exactly as the `Lit`
// does, without a hash-map lookup or a virtual call per block; the propagation templates
// (`flood_in`, `seed_emission_in`, `remove_in`) run over it. Its own flood works the
// centre chunk's blocks by local index over flat tables, where most of a load's work is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/light/lights.h"

namespace orrvik_server::light {

using orrvik_core::light::propagate::Queue;

class Window {
 public:
  /// The window around `lit`'s chunk in hand `centre`; `lit` must outlive it.
  Window(Lit& lit, Lighting& lighting, Touched& touched, const Glowing& glowing,
         const ChunkPos& centre);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::optional<std::uint8_t> faces(const BlockPos& pos) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_.faces(pos);
    if (s->chunk == nullptr) return std::nullopt;
    return s->faces[s->chunk->indices().get(pos.local_index())];
  }
  bool lets_through(const BlockPos& pos, unsigned face) {
    const auto mask = faces(pos);
    return mask && ((*mask >> face) & 1u) != 0;
  }
  std::uint8_t falloff(const BlockPos& pos);
  Light emission(const BlockPos& pos);
  Light light(const BlockPos& pos) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_.light(pos);
    return s->layer == nullptr ? 0 : s->layer->at(pos.local_index());
  }
  void set_light(const BlockPos& pos, Light word) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_.set_light(pos, word);
    if (s->layer == nullptr) return;
    const std::uint32_t i = pos.local_index();
    if (s->layer->at(i) == word) return;
    s->layer->set_at(i, word);
    if (!s->touched) {
      s->touched = true;
      touched_.insert(s->pos);
    }
  }
  /// Whether the chunk is resident in the domain.
  bool is_resident(const ChunkPos& pos) { return lit_.is_resident(pos); }

  /// The emission of every block of the centre chunk in block index order, as `emission`
  /// answers it block by block.
  void centre_emissions(std::span<Light, orrvik_core::kChunkBlocks> out);

  /// Full sun from the open sky above the centre chunk: each top block open upwards gets
  /// it and waits for the flood, which first carries it down each column as far as it
  /// goes: the light of `propagate::flood_in` after the same top blocks were set and queued.
  void open_sky();
  /// Spreads the light of `queue` and of the blocks `open_sky` lit until nothing changes.
  /// Light only rises, so the order of the work does not change the end: it is the light
  /// and the touched chunks of `propagate::flood_in`. The centre chunk's blocks are worked
  /// by local index over flat tables of their faces, falloff and light.
  void flood(Queue& queue);

 private:
  struct Slot {
    ChunkPos pos;
    bool resolved = false;
    bool touched = false;                // added to `touched_` already
    const Chunk* chunk = nullptr;        // null: not resident
    LightLayer* layer = nullptr;         // null: no light held
    std::vector<std::uint8_t> faces;     // per palette slot
    std::vector<std::uint8_t> falloffs;  // per palette slot, fluid aside
    std::vector<Light> emissions;        // per palette slot, fluid aside; made on first use
    bool fluid_resolved = false;
    const orrvik_core::fluid::layer::FluidLayer* fluid = nullptr;
  };

  /// The slot of the chunk holding `pos`, resolved; null outside the window.
  Slot* slot_of(const BlockPos& pos) {
    const int dx = offset(pos.x >> 4, centre_.x);
    const int dy = offset(pos.y >> 4, centre_.y);
    const int dz = offset(pos.z >> 4, centre_.z);
    if (static_cast<unsigned>(dx + 1) > 2 || static_cast<unsigned>(dy + 1) > 2 ||
        static_cast<unsigned>(dz + 1) > 2) {
      return nullptr;
    }
    Slot& s = slots_[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)];
    if (!s.resolved) resolve(s);
    return &s;
  }
  /// The chunk offset of `chunk` from `centre` along one axis: chunk coordinates wrap at
  /// 28 bits as block coordinates do at 32.
  static int offset(std::int32_t chunk, std::int32_t centre) {
    const std::uint32_t d = static_cast<std::uint32_t>(chunk) - static_cast<std::uint32_t>(centre);
    return static_cast<std::int32_t>(d << 4) >> 4;
  }
  void resolve(Slot& s);
  /// The slot's fluid layer, or null when it has none or it is dry.
  const orrvik_core::fluid::layer::FluidLayer* wet_fluid(Slot& s);
  /// The fluid value of local block `index` of the slot's chunk when wet, else 0.
  std::uint8_t fluid_value(Slot& s, std::uint32_t index);
  /// The slot's emission table.
  const std::vector<Light>& emissions(Slot& s);
  /// Builds the centre chunk's flat tables once; false when it is not resident or holds no
  /// light (the plain reads then answer for it).
  bool centre_tables();
  /// One flood step from block `i` of the centre chunk; neighbours outside it go to `queue`.
  void flood_centre(std::uint32_t i, Queue& queue);

  Lit& lit_;
  Lighting& lighting_;
  Touched& touched_;
  const Glowing& glowing_;
  bool any_falloff_ = false;  // the glowing's answer, asked once
  ChunkPos centre_;
  std::array<Slot, 27> slots_;

  // The centre chunk's flat tables, by local block index, once built: the faces light
  // passes, the levels lost entering (fluid included) and the light words themselves.
  enum class Tables : std::uint8_t { Unbuilt, Built, Absent };
  Tables tables_ = Tables::Unbuilt;
  std::array<std::uint8_t, orrvik_core::kChunkBlocks> centre_faces_{};
  std::array<std::uint8_t, orrvik_core::kChunkBlocks> centre_falloffs_{};
  std::span<Light> centre_light_;
  std::vector<std::uint16_t> centre_queue_;  // centre blocks to flood from, in order
  std::size_t centre_next_ = 0;              // the first of them not yet worked
};

}  // namespace orrvik_server::light
