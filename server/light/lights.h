// Block light per domain on the server: `Lights` holds every domain's `Lighting` (its copy
// of the material light tables, one light layer per lit chunk); `Lit` is the neighbourhood
// through which the propagation rules read and write the resident world during one
// relighting; `Shared` is the scripts' read access. Light is never stored: a chunk is lit
// when it becomes resident and relit around every change (relight.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/poisonable.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/light/layer.h"
#include "core/world/permeability.h"
#include "core/light/propagate.h"
#include "core/light/source.h"
#include "server/light/glowing.h"
#include "server/world/world.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::light {

using orrvik_core::BlockPos;
using orrvik_core::Chunk;
using orrvik_core::light::Light;
using orrvik_core::light::LightLayer;

/// The light rules of the registered materials, by `MaterialId`; ids past the end of a
/// table count as 0 or false.
struct LightTables {
  std::vector<Light> emission;            // red, green, blue of `light_emit`; sun bits 0
  std::vector<std::uint8_t> see_through;  // 1 for `transparent` or `cutout` blocks
  std::vector<std::uint8_t> falloff;      // levels lost entering the block, 0..15
};

/// A domain's lit chunks: `Uniform` while all words are equal after an operation.
using LightLayers = std::unordered_map<ChunkPos, LightLayer, world::KeyedChunkHash>;

class Window;

/// The window a domain's relighting passes work through, kept between them so that its
/// tables and queues are allocated once; made on first use. A copy starts without one.
class KeptWindow {
 public:
  KeptWindow();
  ~KeptWindow();
  KeptWindow(const KeptWindow&);
  KeptWindow& operator=(const KeptWindow&);
  KeptWindow(KeptWindow&&) noexcept;
  KeptWindow& operator=(KeptWindow&&) noexcept;

  /// The window; one pass at a time uses it.
  Window& get();

 private:
  std::unique_ptr<Window> window_;
};

/// One domain's light.
class Lighting {
 public:
  explicit Lighting(LightTables tables);

  /// The block's light; 0 in a chunk without an entry.
  Light at(const BlockPos& pos) const;
  /// Turns each chunk of `touched` whose `Full` layer holds 4096 equal words `Uniform`.
  void compact(const Touched& touched);

  /// Lights a chunk that became resident; the answer always holds it (relight.cpp).
  Touched chunk_loaded_with_fluid(std::string_view domain, const world::World& world,
                                  const ChunkPos& chunk, const Glowing& glowing);
  /// Relights around one block whose content or fluid changed; answers the chunks whose
  /// light changed.
  Touched edited_with_fluid(std::string_view domain, const world::World& world, const BlockPos& pos,
                            const Glowing& glowing);
  /// Takes back the sky the chunk below `chunk` was lit with, now that `chunk` is lit
  /// above it; adds the changed chunks to `touched`.
  void roof_over_below(std::string_view domain, const world::World& world, const ChunkPos& chunk,
                       Touched& touched, const Glowing& glowing);

  /// Emission of a material (0 past the table).
  Light emission_of(MaterialId m) const {
    return m < tables.emission.size() ? tables.emission[m] : 0;
  }
  /// Whether a material is see-through (false past the table).
  bool see_through_of(MaterialId m) const {
    return m < tables.see_through.size() && tables.see_through[m] != 0;
  }
  /// Falloff of a material (0 past the table).
  std::uint8_t falloff_of(MaterialId m) const {
    return m < tables.falloff.size() ? tables.falloff[m] : 0;
  }

  /// The faces light passes through in a block of `entry`: every face for a whole
  /// see-through material, else the entry's own mask.
  std::uint8_t faces_of(const orrvik_core::PaletteEntry& entry) const;
  /// The light a block of `content` (of `chunk`) emits, fluid aside.
  Light emission_of(const Chunk& chunk, const orrvik_core::BlockContent& content) const;
  /// The falloff of a block of `content`, fluid aside: its material's for a whole block.
  std::uint8_t falloff_of(const orrvik_core::BlockContent& content) const;
  /// `e` raised by the emission of the material a block of fluid `value` (0: none) gives
  /// off.
  Light with_fluid_emission(Light e, std::uint8_t value, const Glowing& glowing) const;

  LightTables tables;              // the domain's copy of the tables
  LightLayers layers;              // lit chunks
  std::uint64_t solid_chunks = 0;  // chunks lit through the solid-chunk shortcut
  bool any_emission = false;       // some material emits
  bool any_see_through = false;    // some material is see-through
  bool any_falloff = false;        // some material has a falloff
  KeptWindow pass_window;          // the window of its relighting passes
};

/// The neighbourhood of one relighting operation around its chunk in hand.
class Lit final : public orrvik_core::light::propagate::Neighbourhood {
 public:
  Lit(Lighting& lighting, Touched& touched, const Glowing& glowing, const world::Space* space,
      const ChunkPos& in_hand);
  ~Lit() override = default;
  Lit(const Lit&) = delete;
  Lit& operator=(const Lit&) = delete;

  /// The resident chunk at `pos`, or null.
  const Chunk* blocks(const ChunkPos& pos);

  std::optional<std::uint8_t> faces(const BlockPos& pos) override;
  std::uint8_t falloff(const BlockPos& pos) override;
  Light emission(const BlockPos& pos) override;
  Light light(const BlockPos& pos) override;
  void set_light(const BlockPos& pos, Light word) override;

  /// Whether a whole see-through block, or a block whose face bit `face` is open.
  bool lets_through(const BlockPos& pos, unsigned face);
  /// Whether a chunk is resident in the domain.
  bool is_resident(const ChunkPos& pos) { return blocks(pos) != nullptr; }
  /// Darkens the whole chunk in hand (each block's light set to 0).
  void clear_in_hand();
  /// The light layer of the chunk in hand, or null when it has none.
  LightLayer* layer_in_hand() { return layer_; }

 private:
  /// The fluid layer of a chunk through `last_glow`.
  const orrvik_core::fluid::layer::FluidLayer* glow(const ChunkPos& pos);
  /// The fluid value of the block's word when it is wet, else 0.
  std::uint8_t fluid_value(const BlockPos& pos);

  // The chunk in hand's layer in the domain's layers, which no insertion moves; null when
  // it has none.
  LightLayer* layer_ = nullptr;
  ChunkPos in_hand_;
  Lighting& lighting_;
  Touched& touched_;
  const Glowing& glowing_;
  bool any_falloff_ = false;  // the glowing's answer, asked once
  const world::Space* space_;
  const Chunk* chunk_ = nullptr;  // resident chunk at `in_hand_`
  std::optional<std::pair<ChunkPos, const Chunk*>> last_chunk_;
  std::optional<std::pair<ChunkPos, const orrvik_core::fluid::layer::FluidLayer*>> last_glow_;
};

/// Every domain's light.
class Lights {
 public:
  Lights() = default;
  explicit Lights(LightTables from) : tables(std::move(from)) {}

  /// The domain's light, created with copies of the tables when absent.
  Lighting& of(std::string_view domain);
  /// The domain's light, or null; creates none.
  const Lighting* find(std::string_view domain) const;
  Lighting* find(std::string_view domain);
  /// Drops an unloaded chunk's light, in the domain's `Lighting` if it has one.
  void chunk_unloaded(std::string_view domain, const ChunkPos& chunk);

  LightTables tables;                                    // built at start-up
  std::map<std::string, Lighting, std::less<>> domains;  // by name
};

/// The lock around the world's `Lights`; only the simulation thread writes.
using SharedLights = std::shared_ptr<orrvik_core::PoisonableRw<Lights>>;

/// Scripts' read access to block light.
class Shared final : public orrvik_core::light::LightSource {
 public:
  explicit Shared(SharedLights lights) : lights_(std::move(lights)) {}
  /// The block's light word; 0 for a poisoned lock, a domain never lit or an unlit chunk.
  std::uint16_t light_at(std::string_view domain, BlockPos pos) override;

 private:
  SharedLights lights_;
};

}  // namespace orrvik_server::light
