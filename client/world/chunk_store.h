// The client's copy of the world around the player: the chunks the server sent, their light
// and fluid layers, the distant summaries, and which of them wait to be meshed again. Physics
// reads it through the same chunk source the server's bodies read.
//
// Marks: a change goes into `dirty` (meshed nearest first, a few a frame) or, while a server
// edit is being applied, into `edited` (meshed in the same frame whatever the budget). Only
// positions that hold a chunk are marked; summaries whose horizon mesh is out of date go into
// `stale`. Everything runs on the main thread: no locks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/mesher/neighbours.h"
#include "client/mesher/open_sky.h"
#include "core/fluid/layer.h"
#include "core/light/layer.h"
#include "core/phys/chunk_source.h"
#include "core/rules/lod.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/world/records.h"

namespace client::world {

/// The six face neighbours of a chunk, numbered 0 to 5 in this order: −x, +x, −y, +y, −z, +z.
/// Neighbour k lies on axis k / 2, on the positive side when k is odd.
inline constexpr std::array<orrvik_core::ChunkPos, 6> kFaceOffsets{{
    {-1, 0, 0},
    {1, 0, 0},
    {0, -1, 0},
    {0, 1, 0},
    {0, 0, -1},
    {0, 0, 1},
}};

/// The chunk position `offset` away from `pos` (wrapping at the i32 limits).
constexpr orrvik_core::ChunkPos offset_by(orrvik_core::ChunkPos pos, orrvik_core::ChunkPos offset) {
  return {orrvik_core::wrapping_add(pos.x, offset.x), orrvik_core::wrapping_add(pos.y, offset.y),
          orrvik_core::wrapping_add(pos.z, offset.z)};
}

using mesher::Neighbours;

/// One frame's meshing work list.
struct DirtyTake {
  std::vector<orrvik_core::ChunkPos> positions;
  std::size_t urgent = 0;  // the leading entries that came from `edited`
};

/// Squared distance between chunk positions. Three squares of differences up to 2³² − 1
/// overflow 64 bits, so the sum is taken in 128.
__extension__ using Distance = unsigned __int128;
Distance distance_squared(orrvik_core::ChunkPos a, orrvik_core::ChunkPos b);

/// `v` floored to a block row, saturating at the i32 limits (NaN reads as 0).
std::int32_t block_row(double v);

/// Four light channels as fractions of 15: sun, red, green, blue.
using Channels = std::array<float, 4>;

/// Fluid ids the tables below cover (the fluid word's four id bits).
inline constexpr std::size_t kFluidIds = 16;

/// Most positions each map of the store holds (chunks, light layers, fluid layers, summaries,
/// column tints): every position within 32 chunks of the player on each axis, the widest
/// view and horizon a server grants. The backstop under the reach of the granted view below.
inline constexpr std::size_t kMaxHeldPositions = 65 * 65 * 65;

/// Chunks kept past the horizon the granted view gives, each way: the predicted camera runs
/// ahead of the centre the server streams around.
inline constexpr std::int32_t kReachMargin = 2;

/// Where the store keeps what it holds: the cylinder around the player's chunk that a server
/// streams to (full chunks within the view, summaries out to the horizon, and full chunks
/// the player walked away from until they leave the horizon), widened by `kReachMargin`.
struct Reach {
  orrvik_core::ChunkPos centre;
  std::int32_t horizontal = 0;  // chunks, on the ground plane
  std::int32_t vertical = 0;    // chunk layers up and down

  /// The reach of a granted view (`view`, `vertical` as the server granted them): the
  /// horizon, min(4 × view, 32) chunks, and its layers, min(vertical, 16), each widened.
  static constexpr Reach of_view(orrvik_core::ChunkPos centre, std::uint8_t view,
                                 std::uint8_t vertical) {
    const std::int32_t horizon = view == 0 ? 1 : std::min<std::int32_t>(4 * view, 32);
    const std::int32_t layers = vertical == 0 ? 1 : std::min<std::int32_t>(vertical, 16);
    return Reach{centre, horizon + kReachMargin, layers + kReachMargin};
  }
  /// The granted view's own cylinder (`view` chunks on the ground, `vertical` layers), where
  /// a server streams full chunks, widened by `kReachMargin`.
  static constexpr Reach view_cylinder(orrvik_core::ChunkPos centre, std::uint8_t view,
                                       std::uint8_t vertical) {
    return Reach{centre, view + kReachMargin, vertical + kReachMargin};
  }
  bool contains(orrvik_core::ChunkPos pos) const;
  bool operator==(const Reach&) const = default;
  /// Positions in the cylinder.
  constexpr std::size_t positions() const {
    const std::int64_t r = horizontal;
    std::size_t columns = 0;
    for (std::int64_t x = -r; x <= r; ++x) {
      for (std::int64_t z = -r; z <= r; ++z) columns += x * x + z * z <= r * r ? 1 : 0;
    }
    return columns * static_cast<std::size_t>(2 * vertical + 1);
  }
};

/// Most positions each map holds under a granted view: twice its reach, as a teleport's
/// chunks arrive before the player moves there, capped at `kMaxHeldPositions`.
constexpr std::size_t held_limit(std::uint8_t view, std::uint8_t vertical) {
  return std::min(kMaxHeldPositions, 2 * Reach::of_view({}, view, vertical).positions());
}

/// Most bytes the store holds beyond the granted view's cylinder (`Reach::view_cylinder`):
/// chunks with their light and fluid layers, and summaries. At view 8 / vertical 12 honest
/// play leaves there the horizon's summaries (about 60 MiB) and the full chunks 5 to 12
/// layers above and below that stay streamed after the player walks on: at most 95 MiB
/// walking straight on (7,000 chunks of at most 14 KiB with their light), about 180 MiB
/// having roamed the whole horizon (48,000 chunks, a quarter of them surface or cave chunks,
/// the rest uniform at a few hundred bytes). A flood of dense chunks reaches tens of
/// gigabytes. Past it the places received longest ago go first.
inline constexpr std::size_t kFarBytesBudget = std::size_t{320} << 20;
/// Most bytes the store holds in all, the view's cylinder included: one chunk can hold half
/// a megabyte (4,096 distinct mixed blocks), so the count within the view is no bound.
/// Honest terrain at the widest view (32 / 16, about 106,000 places within it) holds about
/// 400 MiB there. Past it the places farthest from the player go first.
inline constexpr std::size_t kMostHeldBytes = std::size_t{1} << 30;

/// The store's byte budgets. A trim leaves an eighth under the budget it keeps, so that a
/// flood walks the store once per eighth received (40 MiB beyond the view), not per chunk.
struct ByteBudgets {
  std::size_t far = kFarBytesBudget;
  std::size_t most = kMostHeldBytes;
};

/// What the first trim to the byte budgets dropped.
struct FarTrim {
  std::size_t places = 0;
  std::size_t bytes = 0;
};

class ChunkStore final : public orrvik_core::phys::ChunkSource {
 public:
  // The fluid table, indexed by fluid id; the session fills it from the server's fluid
  // registry. A fluid whose material entry is 0 (entry 0 and unregistered ids) is not drawn.
  std::array<orrvik_core::MaterialId, kFluidIds> fluid_materials{};
  std::array<std::array<float, 3>, kFluidIds> fluid_colours = filled_colours();
  std::array<float, kFluidIds> fluid_opacity = filled_opacity();
  /// What the store holds in bytes, beyond the view and in all (smaller in tests).
  ByteBudgets budgets;

  /// Keeps what the store holds to the reach of a view granted around `centre` (the
  /// player's chunk): a map holds at most `held_limit` positions; a new position within the
  /// reach that finds it full first drops every position beyond the reach (see
  /// `take_dropped`), and one beyond the reach is refused. What lies beyond the view's own
  /// cylinder is held to `budgets.far`, trimmed, least recently received first, after a
  /// store that may pass it; everything to `budgets.most`, trimmed farthest first.
  /// Before the first call only `kMaxHeldPositions` bounds the maps.
  void keep_within(orrvik_core::ChunkPos centre, std::uint8_t view, std::uint8_t vertical);
  /// The positions dropped beyond the reach since the last call, for the meshes drawn there.
  std::vector<orrvik_core::ChunkPos> take_dropped() { return std::exchange(dropped_, {}); }
  /// The first position refused for want of room, if any was.
  const std::optional<orrvik_core::ChunkPos>& first_refused() const { return first_refused_; }
  /// What the first trim to a byte budget dropped, if one did.
  const std::optional<FarTrim>& first_trim() const { return first_trim_; }
  /// The bytes held at `pos` (chunk, light, fluid and summary, with their map entries).
  std::size_t held_bytes(orrvik_core::ChunkPos pos) const;
  /// The bytes held at every position, and those of the column tints.
  std::size_t held_bytes() const;
  /// The bytes held beyond the view's cylinder; everything before the first `keep_within`.
  std::size_t far_bytes() const;
  /// Most positions each map holds now.
  std::size_t limit() const { return limit_; }

  /// Stores `chunk` at `pos` (a summary there is dropped and its position goes stale) and
  /// marks it and its held neighbours. A new position past the limit is ignored, as it is
  /// by the other setters below.
  void insert(orrvik_core::ChunkPos pos, orrvik_core::Chunk chunk);
  /// Stores the light layer of `pos` and marks the chunk and its held neighbours.
  void set_light(orrvik_core::ChunkPos pos, orrvik_core::light::LightLayer layer);
  /// Stores the fluid layer of `pos` (a dry layer removes the stored one) and marks the chunk
  /// and its held neighbours.
  void set_fluid(orrvik_core::ChunkPos pos, orrvik_core::fluid::layer::FluidLayer layer);
  /// Stores a distant summary at `pos`. A chunk held there is dropped with its light layer
  /// (its fluid layer stays) and its neighbours are marked; `pos` and every face neighbour
  /// holding a summary go stale.
  void set_summary(orrvik_core::ChunkPos pos, orrvik_core::lod::Summary summary);
  /// Drops the chunk, summary, light and fluid at `pos`; `pos` goes stale in every case. True
  /// (the held neighbours marked) when a chunk or a summary was held.
  bool remove(orrvik_core::ChunkPos pos);
  /// Drops every chunk, light layer, fluid layer, summary, column tint and mark (a domain
  /// change). The fluid table stays: it belongs to the server, not to the domain.
  void clear();

  /// Applies one server edit to the held chunk; its marks go into `edited`. False (nothing
  /// marked) when the chunk is not held or refuses the cell as outside.
  bool apply(const orrvik_core::proto::Edit& edit);
  /// Writes one block of a held chunk and marks it and the held chunks touching the block.
  /// False when the block's chunk is not held.
  bool write_block(orrvik_core::BlockPos block, const orrvik_core::BlockValue& value);

  /// Marks the held chunks around `pos`.
  void mark_neighbours(orrvik_core::ChunkPos pos);
  /// Marks the held chunks that a change at `local` (a block when `size` is 16, a cell when
  /// it is 48) of chunk `pos` touches: those across each border the position lies on.
  void mark_touched_neighbours(orrvik_core::ChunkPos pos, orrvik_core::BlockPos local,
                               std::int32_t size);
  /// Marks `pos` to be meshed again when a chunk is held there.
  void mark_dirty(orrvik_core::ChunkPos pos);

  /// The six face neighbours of `pos`: held chunks (borrowed) and summary flags.
  Neighbours neighbours(orrvik_core::ChunkPos pos) const;
  /// This frame's work list: every edited position that holds a chunk (in position order),
  /// then up to `limit` dirty ones nearest `centre` (ties in position order); the other dirty
  /// positions stay. Positions without a chunk are dropped.
  DirtyTake take_dirty(orrvik_core::ChunkPos centre, std::size_t limit);
  /// Takes the dirty chunk nearest to `centre` (squared chunk distance, then position order).
  std::optional<orrvik_core::ChunkPos> take_nearest_dirty(orrvik_core::ChunkPos centre);
  /// Removes and returns the first `max` stale summary positions in position order.
  std::vector<orrvik_core::ChunkPos> take_stale(std::size_t max);
  /// Marks the horizon mesh at `pos` for building again (the horizon puts back what its
  /// budget did not reach, and what the fog review brings back).
  void mark_stale(orrvik_core::ChunkPos pos) { stale_.insert(pos); }
  /// The drawn fluids' materials (the non-zero entries of `fluid_materials`), by fluid id.
  std::vector<orrvik_core::MaterialId> fluid_material_ids() const;

  /// The block's 16-bit light word, 0 where no light is held.
  orrvik_core::light::Light light_at(orrvik_core::BlockPos block) const;
  /// The sun channel of the block's light word over 15; 1.0 where no light layer is held
  /// (a place without light data counts as open sky).
  float fog_sky_at(orrvik_core::BlockPos block) const;
  /// The light to shade a body standing at `position` (blocks) that is `height` cells tall:
  /// per channel the brightest of three samples up its block column.
  Channels light_on_body(std::array<double, 3> position, float height) const;
  /// The light to shade a block preview with: per channel the brightest of the block and
  /// its six face neighbours.
  Channels light_around_block(orrvik_core::BlockPos block) const;
  /// Which sides of the chunk at `pos` lack light (see `OpenSky`).
  mesher::OpenSky open_sky(orrvik_core::ChunkPos pos) const;

  /// The tint the server gave the column (x, z) of chunks.
  void set_tint(std::int32_t x, std::int32_t z, std::array<std::uint8_t, 3> tint);
  std::optional<std::array<std::uint8_t, 3>> tint_at(std::int32_t x, std::int32_t z) const;
  /// How many columns have a tint.
  std::size_t tint_count() const { return tints_.size(); }

  const std::set<orrvik_core::ChunkPos>& dirty() const { return dirty_; }
  const std::set<orrvik_core::ChunkPos>& edited() const { return edited_; }
  const std::set<orrvik_core::ChunkPos>& stale() const { return stale_; }
  /// Chunks that hold a fluid layer.
  std::size_t fluid_chunks() const { return fluids_.size(); }
  const std::map<orrvik_core::ChunkPos, orrvik_core::Chunk>& chunks() const { return chunks_; }
  const std::map<orrvik_core::ChunkPos, orrvik_core::lod::Summary>& summaries() const {
    return summaries_;
  }

  const orrvik_core::Chunk* chunk(const orrvik_core::ChunkPos& pos) const override;
  const orrvik_core::fluid::layer::FluidLayer* fluid_layer(
      const orrvik_core::ChunkPos& pos) const override;
  const orrvik_core::light::LightLayer* light_layer(const orrvik_core::ChunkPos& pos) const;
  const orrvik_core::lod::Summary* summary(const orrvik_core::ChunkPos& pos) const;

 private:
  static std::array<std::array<float, 3>, kFluidIds> filled_colours();
  static std::array<float, kFluidIds> filled_opacity();

  /// True when `map` holds `key` or has room for it, after dropping what lies beyond the
  /// reach if needed; else records and logs the first refusal.
  template <class Map>
  bool room_for(const Map& map, const orrvik_core::ChunkPos& key);
  /// Drops every position held beyond the reach, when one may be there.
  void drop_beyond_reach();
  /// Drops the tints of columns that hold neither a chunk nor a summary.
  void prune_tints();
  /// Counts again what `pos` holds into its footprint and the total; `received` stamps it
  /// as the newest arrival.
  void account(orrvik_core::ChunkPos pos, bool received);
  /// After a store: when the bytes beyond the view may have passed `budgets.far`, walks the
  /// footprints and drops the least recently received beyond the view to an eighth under
  /// it; when all held passed `budgets.most`, drops the farthest from the player to an
  /// eighth under that (see `take_dropped`).
  void keep_far_bytes();
  /// Drops `pos` for a byte budget (see `take_dropped`), counting it into `trim`.
  void trim_away(orrvik_core::ChunkPos pos, FarTrim& trim);

  /// The set marks go into now: `edited` while an edit is applied, else `dirty`.
  std::set<orrvik_core::ChunkPos>& mark_set() { return applying_ ? edited_ : dirty_; }
  /// Per channel, the brightest of the words of `blocks`, over 15.
  Channels brightest(std::span<const orrvik_core::BlockPos> blocks) const;

  std::map<orrvik_core::ChunkPos, orrvik_core::Chunk> chunks_;
  std::set<orrvik_core::ChunkPos> dirty_;   // to mesh again, nearest first
  std::set<orrvik_core::ChunkPos> edited_;  // to mesh again this frame (server edits)
  std::map<orrvik_core::ChunkPos, orrvik_core::light::LightLayer> lights_;
  std::map<orrvik_core::ChunkPos, orrvik_core::fluid::layer::FluidLayer> fluids_;  // wet only
  std::map<orrvik_core::ChunkPos, orrvik_core::lod::Summary> summaries_;
  std::set<orrvik_core::ChunkPos> stale_;  // summaries whose horizon mesh is out of date
  std::map<std::pair<std::int32_t, std::int32_t>, std::array<std::uint8_t, 3>> tints_;
  bool applying_ = false;       // true only while `apply` runs
  std::optional<Reach> reach_;  // from `keep_within`
  std::size_t limit_ = kMaxHeldPositions;
  std::vector<orrvik_core::ChunkPos> dropped_;          // beyond the reach, not yet taken
  std::optional<orrvik_core::ChunkPos> first_refused_;  // logged when set
  // A position beyond the reach may be held: the reach moved, or one was let in while there
  // was room. Without it a full map refuses at once, so a flood does not sweep every time.
  bool sweep_due_ = false;
  bool tint_refusal_logged_ = false;  // a column's tint was refused at kMaxHeldPositions

  /// The bytes held at one position and when it last received something.
  struct Footprint {
    std::size_t bytes = 0;
    std::uint64_t received = 0;  // arrival stamp: larger is newer
  };
  std::map<orrvik_core::ChunkPos, Footprint> footprints_;  // positions that hold anything
  std::size_t bytes_ = 0;                                  // the footprints' sum
  std::uint64_t arrivals_ = 0;                             // the last stamp given
  std::optional<Reach> view_;                              // from `keep_within`
  // Held bytes past which the next store walks the footprints: those within the view at the
  // last walk plus the budget. Bytes within the view only grow by stores, so below it
  // nothing beyond the view can be over budget, unless the view moved (`view_moved_`).
  std::size_t trim_above_ = 0;
  bool view_moved_ = false;
  std::optional<FarTrim> first_trim_;  // logged when set
};

}  // namespace client::world
