// A scripted player on a real connection, for the end-to-end test and the load program:
// it joins with its own key, keeps the chunks it receives (decoded, with the block edits
// that follow applied), its inventory and its position, and digs, places and walks as a
// client does.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/persist/codec.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/world/chunk.h"
#include "tests/server/support/serve.h"

namespace orrvik_server::testing {

class Bot {
 public:
  using ClientMessage = orrvik_core::proto::ClientMessage;
  using ServerMessage = orrvik_core::proto::ServerMessage;

  Bot(orrvik_server::runtime::Runtime& runtime, transport::quic::SocketAddr server,
      const Fingerprint& pinned)
      : client(runtime, server, pinned) {}

  /// The handshake and JoinWorld; learns the material table and the spawn.
  bool join(const orrvik_core::identity::Identity& who, std::string name) {
    if (!client.join(who, std::move(name))) return false;
    for (const auto& message : client.seen) keep(message);
    client.seen.clear();
    return joined;
  }

  /// Reads one message and keeps what it tells; false when the connection failed.
  bool step() {
    auto message = client.read();
    if (!message) return false;
    keep(*message);
    return true;
  }

  /// Keeps what `message`, read by the caller from the client's stream, tells.
  void take(const ServerMessage& message) { keep(message); }

  /// The stored id of the material named `name` ("terrain:dirt").
  std::optional<orrvik_core::MaterialId> material(std::string_view name) const {
    for (const auto& def : materials)
      if (def.name == name) return def.id;
    return std::nullopt;
  }
  std::string name_of(orrvik_core::MaterialId id) const {
    for (const auto& def : materials)
      if (def.id == id) return def.name;
    return fmt::format("#{}", id);
  }

  /// The 27 cells of block `at` as stored ids, once its chunk has come.
  std::optional<orrvik_core::CellMaterials> cells(const orrvik_core::BlockPos& at) const {
    const auto chunk = chunks_.find(at.chunk());
    if (chunk == chunks_.end()) return std::nullopt;
    return chunk->second.block_cells(at.local());
  }
  /// This player's copy of chunk `pos`; none before it came.
  const orrvik_core::Chunk* chunk(const orrvik_core::ChunkPos& pos) const {
    const auto found = chunks_.find(pos);
    return found == chunks_.end() ? nullptr : &found->second;
  }
  /// The material of block `at` when all its cells hold it (0: air), none for a mixed
  /// block or a chunk that has not come.
  std::optional<orrvik_core::MaterialId> block(const orrvik_core::BlockPos& at) const {
    const auto all = cells(at);
    if (!all) return std::nullopt;
    for (auto id : *all)
      if (id != (*all)[0]) return std::nullopt;
    return (*all)[0];
  }

  /// The ground materials of the example terrain this table names.
  std::vector<orrvik_core::MaterialId> terrain_ground() const {
    std::vector<orrvik_core::MaterialId> out;
    for (const char* name : {"terrain:grass", "terrain:dirt", "terrain:sand", "terrain:gravel",
                             "terrain:stone", "terrain:snow"})
      if (auto id = material(name)) out.push_back(*id);
    return out;
  }

  /// Whether block `at` is a whole block of one of `ground`.
  bool is_ground(const orrvik_core::BlockPos& at,
                 const std::vector<orrvik_core::MaterialId>& ground) const {
    const auto here = block(at);
    return here && std::find(ground.begin(), ground.end(), *here) != ground.end();
  }

  /// The blocks around `centre` for which `want` holds, in the rings 2 and 3 blocks away
  /// (the player's own column and its neighbours are left alone: the body stands there),
  /// from 2 blocks below to 2 above `centre`, nearest ring first; at most `most`.
  template <class Want>
  std::vector<orrvik_core::BlockPos> blocks_near(const orrvik_core::BlockPos& centre,
                                                 std::size_t most, Want want) const {
    std::vector<orrvik_core::BlockPos> out;
    for (int r = 2; r <= 3; ++r)
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          for (int dz = -r; dz <= r; ++dz) {
            if (std::max(std::abs(dx), std::abs(dz)) != r) continue;
            const orrvik_core::BlockPos at{centre.x + dx, centre.y + dy, centre.z + dz};
            if (!want(at)) continue;
            out.push_back(at);
            if (out.size() == most) return out;
          }
    return out;
  }
  /// The block the feet are in.
  orrvik_core::BlockPos feet_block() const {
    return {static_cast<std::int32_t>(std::floor(feet[0])),
            static_cast<std::int32_t>(std::floor(feet[1])),
            static_cast<std::int32_t>(std::floor(feet[2]))};
  }

  /// Starts digging block `at` from its top centre cell.
  bool dig(const orrvik_core::BlockPos& at) {
    const auto top = at.cell(1 + 3 * 2 + 9 * 1);
    return client.write(ClientMessage{ClientMessage::StartDig{top}});
  }
  /// Places `stack` on the top face of block `ground`, into the block above it.
  bool place_on(const orrvik_core::BlockPos& ground, const orrvik_core::proto::StackDef& stack) {
    const orrvik_core::BlockPos above{ground.x, ground.y + 1, ground.z};
    ClientMessage::Place place;
    place.at = above.cell(1 + 9 * 1);  // the bottom centre cell
    place.material = stack.material;
    place.shape = stack.shape;
    place.face = {0, 1, 0};
    place.detail = stack.detail;
    place.cells = stack.cells;
    return client.write(ClientMessage{place});
  }
  /// One tick of walking input towards `yaw` (turns).
  bool walk(std::uint64_t seq, float yaw, bool jump) {
    ClientMessage::PlayerInput input;
    input.seq = seq;
    input.movement = {0, 0, 1};
    input.yaw = yaw;
    input.flags = jump ? orrvik_core::proto::kInputJump : 0;
    return client.write(ClientMessage{input});
  }

  /// A main-inventory stack of one material with at least `units`, if any.
  std::optional<orrvik_core::proto::StackDef> stack_of_at_least(std::uint32_t units) const {
    for (const auto& stack : inventory)
      if (stack.units >= units && stack.cells.empty()) return stack;
    return std::nullopt;
  }

  /// The feet position in blocks, from the latest PlayerState (the spawn before one came).
  std::array<double, 3> position() const { return feet; }

  WireClient client;
  std::vector<orrvik_core::proto::MaterialDef> materials;
  bool joined = false;
  orrvik_core::identity::PlayerUuid uuid{};
  orrvik_core::BlockPos spawn{};
  std::array<double, 3> feet{};
  std::vector<orrvik_core::proto::StackDef> inventory;
  std::vector<std::string> told;               // chat lines and notices, for diagnosis
  std::vector<orrvik_core::proto::Edit> mine;  // block edits made by this player
  std::vector<orrvik_core::proto::Edit> edits;  // every block edit, in arrival order
  std::vector<orrvik_core::ChunkPos> fluid_chunks;  // the chunk of every ChunkFluid, in order
  std::map<std::string, ServerMessage::ViewContents> views;  // the last contents of each view
  std::optional<std::vector<orrvik_core::proto::SoundBinding>> sound_bindings;  // once it came
  std::vector<ServerMessage> sounds;  // every PlaySound, StartLoop, StopLoop and TimeOfDay
  /// Every HudValues, SkyModifier, CloudMap, Clouds, Rainbow, Precipitation, Flash and
  /// Lightning, in arrival order.
  std::vector<ServerMessage> weather;
  std::uint64_t chunks_received = 0;
  std::uint64_t undecodable = 0;  // chunk blobs this client could not decode
  /// Every content hash the content tables named, and the slices received, by hash.
  std::set<orrvik_core::proto::Bytes32> content_hashes;
  std::map<orrvik_core::proto::Bytes32, std::vector<ServerMessage::ContentSlice>> slices;

 private:
  void keep(const ServerMessage& message) {
    namespace sm = orrvik_core::proto::server_message;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          const auto note = [&](const std::optional<orrvik_core::proto::Bytes32>& hash) {
            if (hash) content_hashes.insert(*hash);
          };
          if constexpr (std::is_same_v<M, sm::MaterialTable>) {
            materials = m.materials;
            for (const auto& def : m.materials) note(def.texture);
          } else if constexpr (std::is_same_v<M, sm::ModelTable>) {
            for (const auto& def : m.models) note(def.model), note(def.texture);
          } else if constexpr (std::is_same_v<M, sm::SoundTable>) {
            for (const auto& def : m.sounds) note(def.hash);
          } else if constexpr (std::is_same_v<M, sm::HudScriptTable>) {
            for (const auto& def : m.scripts) note(def.hash);
          } else if constexpr (std::is_same_v<M, sm::FontTable>) {
            for (const auto& def : m.fonts) note(def.hash);
          } else if constexpr (std::is_same_v<M, sm::PictureTable>) {
            for (const auto& def : m.pictures) note(def.hash);
          } else if constexpr (std::is_same_v<M, sm::ContentSlice>) {
            slices[m.hash].push_back(m);
          } else if constexpr (std::is_same_v<M, sm::Joined>) {
            joined = true;
            uuid = m.player;
            spawn = m.spawn;
            feet = {double(m.spawn.x), double(m.spawn.y), double(m.spawn.z)};
          } else if constexpr (std::is_same_v<M, sm::Chunk>) {
            ++chunks_received;
            // The blob carries stored ids; the identity map keeps them.
            auto chunk = orrvik_core::persist::codec::decode_chunk(
                m.pos, m.blob, orrvik_core::persist::MaterialMap::identity(), {});
            if (!chunk) {
              ++undecodable;
              return;
            }
            chunks_.insert_or_assign(m.pos, std::move(*chunk));
          } else if constexpr (std::is_same_v<M, sm::ForgetChunk>) {
            chunks_.erase(m.pos);
          } else if constexpr (std::is_same_v<M, sm::BlockEdit>) {
            apply(m.edit);
            if (m.by && *m.by == uuid) mine.push_back(m.edit);
            edits.push_back(m.edit);
          } else if constexpr (std::is_same_v<M, sm::SoundBindings>) {
            sound_bindings = m.bindings;
          } else if constexpr (std::is_same_v<M, sm::PlaySound> ||
                               std::is_same_v<M, sm::StartLoop> ||
                               std::is_same_v<M, sm::StopLoop> ||
                               std::is_same_v<M, sm::TimeOfDay>) {
            sounds.push_back(message);
          } else if constexpr (std::is_same_v<M, sm::HudValues> ||
                               std::is_same_v<M, sm::SkyModifier> ||
                               std::is_same_v<M, sm::CloudMap> || std::is_same_v<M, sm::Clouds> ||
                               std::is_same_v<M, sm::Rainbow> ||
                               std::is_same_v<M, sm::Precipitation> ||
                               std::is_same_v<M, sm::Flash> || std::is_same_v<M, sm::Lightning>) {
            weather.push_back(message);
          } else if constexpr (std::is_same_v<M, sm::ChunkFluid>) {
            fluid_chunks.push_back(m.pos);
          } else if constexpr (std::is_same_v<M, sm::ViewContents>) {
            views.insert_or_assign(m.view, m);
          } else if constexpr (std::is_same_v<M, sm::Inventory>) {
            inventory = m.stacks;
          } else if constexpr (std::is_same_v<M, sm::Chat>) {
            told.push_back(m.text);
          } else if constexpr (std::is_same_v<M, sm::PlayerState>) {
            for (int i = 0; i < 3; ++i) {
              const std::int32_t chunk = i == 0 ? m.chunk.x : i == 1 ? m.chunk.y : m.chunk.z;
              feet[i] = double(chunk) * 16 + double(m.pos[i]) / 3;
            }
          }
        },
        message.value);
  }

  void set_cell(const orrvik_core::SubNodePos& cell, orrvik_core::MaterialId material) {
    const auto chunk = chunks_.find(cell.chunk());
    if (chunk != chunks_.end()) (void)chunk->second.set_subnode(cell, material);
  }

  void set_block(const orrvik_core::BlockPos& at, const orrvik_core::BlockValue& value) {
    const auto chunk = chunks_.find(at.chunk());
    if (chunk != chunks_.end()) chunk->second.set_block_local(at.local(), value);
  }

  // A whole or partial block is written as one value: cell by cell, each of its 26
  // in-between mixed forms would take and free a palette entry, and a palette whose size
  // sits at a power of two widens and narrows (two passes over all 4,096 blocks) for every
  // cell, which under a loaded machine left the player minutes behind its stream.
  void apply(const orrvik_core::proto::Edit& edit) {
    namespace pe = orrvik_core::proto::edit;
    using orrvik_core::BlockValue;
    if (const auto* block = std::get_if<pe::Block>(&edit.value)) {
      set_block(block->at, BlockValue::Full{block->material});
    } else if (const auto* cell = std::get_if<pe::SubNode>(&edit.value)) {
      set_cell(cell->at, cell->material);
    } else if (const auto* partial = std::get_if<pe::Partial>(&edit.value)) {
      set_block(partial->at, BlockValue::Partial{partial->material, partial->mask});
    }
  }

  std::map<orrvik_core::ChunkPos, orrvik_core::Chunk> chunks_;
};

}  // namespace orrvik_server::testing
