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
    return faces_in(*s, pos.local_index());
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
    return light_in(*s, pos.local_index());
  }
  void set_light(const BlockPos& pos, Light word) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_.set_light(pos, word);
    set_in(*s, pos.local_index(), word);
  }
  /// Whether the chunk is resident in the domain.
  bool is_resident(const ChunkPos& pos) { return lit_.is_resident(pos); }

  /// The emission of every block of the centre chunk in block index order, as `emission`
  /// answers it block by block.
  void centre_emissions(std::span<Light, orrvik_core::kChunkBlocks> out);

  // A chunk load's own steps (the centre chunk is in hand and counts as touched).

  /// Queues, for `flood`, each lit block of the one-block shell around the centre chunk.
  void queue_shell();
  /// Full sun from the open sky above the centre chunk: each top block open upwards gets
  /// it and waits for the flood, which first carries it down each column as far as it
  /// goes: the light of `propagate::flood_in` after the same top blocks were set and queued.
  void open_sky();
  /// Spreads the light of `queue` and of the blocks `queue_shell` and `open_sky` queued
  /// until nothing changes. Light only rises, so the order of the work does not change the
  /// end: it is the light and the touched chunks of `propagate::flood_in`. Blocks of the
  /// window are worked by slot and local index, the centre chunk's over flat tables of its
  /// faces, falloff and light; others through the `Lit`.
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

  /// A block of the window: its slot's index (0 to 26) above its local index (12 bits).
  using At = std::uint32_t;
  static constexpr unsigned kCentre = 13;  // the centre chunk's slot

  /// The slot at index `k`, resolved.
  Slot& slot_at(unsigned k) {
    Slot& s = slots_[k];
    if (!s.resolved) resolve(s);
    return s;
  }
  static std::optional<std::uint8_t> faces_in(const Slot& s, std::uint32_t index) {
    if (s.chunk == nullptr) return std::nullopt;
    return s.faces[s.chunk->indices().get(index)];
  }
  static Light light_in(const Slot& s, std::uint32_t index) {
    return s.layer == nullptr ? 0 : s.layer->at(index);
  }
  void set_in(Slot& s, std::uint32_t index, Light word) {
    if (s.layer == nullptr || s.layer->at(index) == word) return;
    s.layer->set_at(index, word);
    if (!s.touched) {
      s.touched = true;
      touched_.insert(s.pos);
    }
  }
  std::uint8_t falloff_in(Slot& s, std::uint32_t index);
  /// The block one step from `at` in direction `direction`, or none outside the window.
  static std::optional<At> step(At at, unsigned direction);
  /// The window block of `pos`, or none outside the window.
  std::optional<At> at_of(const BlockPos& pos) const;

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
  /// Marks each block of the centre chunk whose word differs from a neighbour's that the
  /// flood could raise (the neighbours across a face read through the window).
  void mark_differing(std::span<std::uint8_t, orrvik_core::kChunkBlocks> differs);
  /// One flood step from block `i` of the centre chunk (whose neighbours are all in the
  /// window).
  void flood_centre(std::uint32_t i);
  /// One flood step from window block `at` outside the centre chunk.
  void flood_at(At at, Queue& queue);
  /// Raises window block `n`, reached in `direction`, from light `source` and queues it
  /// when it changed; a block outside the window (`from` is the block left) through the
  /// `Lit`, onto `queue`.
  void raise(std::optional<At> n, const BlockPos& from, unsigned direction, Light source,
             Queue& queue);
  /// `raise` of block `j` of slot `k`.
  void raise_in(unsigned k, std::uint32_t j, unsigned direction, Light source);
  /// The world position of window block `at`.
  BlockPos position(At at) const {
    return slots_[at >> 12].pos.block_at(BlockPos::from_local_index(at & 4095u));
  }
  /// Queues window block `at` for the flood.
  void enqueue(At at);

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
  std::vector<At> window_queue_;             // other window blocks to flood from, in order
  std::size_t window_next_ = 0;              // the first of them not yet worked
};

}  // namespace orrvik_server::light
