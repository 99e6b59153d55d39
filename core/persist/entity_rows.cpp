// Entity rows: the entities standing in a chunk, one `entities` row each, keyed by the
// domain and chunk they were saved under. `data` is the entity record (format 4, written
// by `ent::encode_stored`; formats 1 to 3 are read by `migrate::migrate_entity`); its
// format lives only in the `version` column. Stack materials are stored as world ids.
#include <string>

#include "core/base/coord_text.h"
#include "core/base/log.h"
#include "core/persist/cutcells.h"
#include "core/persist/migrate.h"
#include "core/persist/world_db.h"

namespace orrvik_core::persist {

namespace {

constexpr std::string_view kSelectEntities =
    "SELECT version, data FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4\n"
    "ORDER BY id";
constexpr std::string_view kDeleteEntities =
    "DELETE FROM entities\n"
    "WHERE domain = ?1 AND chunk_x = ?2 AND chunk_y = ?3 AND chunk_z = ?4";
constexpr std::string_view kInsertEntity =
    "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

WorldError entity_error(std::string_view domain, const ChunkPos& pos, std::string reason) {
  return WorldError(world_error::Entity{pos, std::string(domain), std::move(reason)});
}

/// Binds ?1 to ?4: the domain and the chunk's x, y, z.
sqlite::Result<void> bind_entity_chunk(sqlite::Statement& st, std::string_view domain,
                                       const ChunkPos& pos) {
  return st.bind_all(domain, pos.x, pos.y, pos.z);
}

}  // namespace

WorldResult<ent::Entity> WorldDb::stored(const ent::Entity& entity, std::string_view domain,
                                         const ChunkPos& pos) const {
  if (!entity.item) return entity;
  ent::Entity out = entity;
  ORRVIK_TRY(item_to_world(*out.item, domain, pos));
  return out;
}

WorldResult<void> WorldDb::item_to_world(inventory::Stack& item, std::string_view domain,
                                         const ChunkPos& pos) const {
  auto material = materials_.to_world(item.material);
  if (!material) {
    return std::unexpected(entity_error(
        domain, pos, "the stack it is cannot be named on disk: " + material.error().message()));
  }
  if (item.cells) {
    const auto cells = cutcells::to_world(*item.cells, materials_);
    if (!cells) {
      return std::unexpected(
          entity_error(domain, pos, "a cell of the stack it is cannot be named on disk"));
    }
    CellMaterials world{};
    std::copy(cells->begin(), cells->end(), world.begin());
    item.cells = std::make_shared<const CellMaterials>(world);
  }
  item.material = *material;
  return {};
}

WorldResult<void> WorldDb::item_to_runtime(std::optional<inventory::Stack>& item,
                                           std::string_view domain, const ChunkPos& pos) const {
  auto material = materials_.to_runtime(item->material);
  if (!material) {
    return std::unexpected(entity_error(
        domain, pos,
        "the stack it is names no material of this world: " + material.error().message()));
  }
  item->material = *material;
  if (!item->cells) return {};
  const auto cells = cutcells::to_runtime(*item->cells, materials_);
  if (!cells) {
    return std::unexpected(
        entity_error(domain, pos, "a cell of the stack it is names no material of this world"));
  }
  item->cells = std::make_shared<const CellMaterials>(*cells);
  // Material and shape follow from the translated cells.
  item = inventory::Stack::canonical(std::move(*item));
  return {};
}

WorldResult<std::vector<ent::Entity>> WorldDb::load_chunk_entities_in(std::string_view domain,
                                                                      const ChunkPos& pos) {
  auto loaded = read_chunk_entities(domain, pos);
  std::pair<std::string, ChunkPos> key{std::string(domain), pos};
  if (loaded) {
    held_entity_chunks_.release(key);
  } else {
    // The chunk goes on without these entities; its rows must outlive this run's saves.
    held_entity_chunks_.hold(key);
  }
  return loaded;
}

WorldResult<std::vector<ent::Entity>> WorldDb::read_chunk_entities(std::string_view domain,
                                                                   const ChunkPos& pos) {
  auto select = ORRVIK_TRY(conn_.prepare(kSelectEntities));
  ORRVIK_TRY(bind_entity_chunk(select, domain, pos));
  std::vector<ent::Entity> out;
  while (ORRVIK_TRY(select.step())) {
    const std::int64_t version = ORRVIK_TRY(select.column_int64(0));
    const auto data = ORRVIK_TRY(select.column_blob_view(1));
    if (version < 0 || version > 255) {
      return std::unexpected(entity_error(domain, pos,
                                          "stored in format version " + std::to_string(version) +
                                              ", this build writes " +
                                              std::to_string(kEntityFormat)));
    }
    ent::Entity entity;
    if (version == kEntityFormat) {
      auto read = ent::decode_stored(data);
      if (!read) return std::unexpected(entity_error(domain, pos, read.error().message()));
      entity = std::move(*read);
    } else {
      auto read = migrate::migrate_entity(static_cast<std::uint8_t>(version), data);
      if (!read) return std::unexpected(entity_error(domain, pos, read.error().message()));
      entity = std::move(*read);
    }
    if (entity.item) ORRVIK_TRY(item_to_runtime(entity.item, domain, pos));
    out.push_back(std::move(entity));
  }
  return out;
}

WorldResult<void> WorldDb::save_chunk_entities_batch_in(std::string_view domain,
                                                        std::span<const ChunkEntities> chunks) {
  // Encode everything first: the transaction then holds only the deletes and inserts,
  // and a stack that cannot be named fails the batch before anything is written.
  std::vector<const ChunkEntities*> listed;
  std::vector<std::vector<std::uint8_t>> records;
  listed.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    if (held_entity_chunks_.skip(std::pair{std::string(domain), chunk.pos}, [&] {
          log::warn(
              "the stored entities of a chunk could not be read and are kept; its entities "
              "are not saved until they load",
              {{"domain", domain}, {"chunk", coord_field(chunk.pos)}});
        })) {
      continue;
    }
    listed.push_back(&chunk);
    for (const auto& entity : chunk.entities) {
      if (!entity.item) {
        records.push_back(ent::encode_stored(entity));
        continue;
      }
      records.push_back(ent::encode_stored(ORRVIK_TRY(stored(entity, domain, chunk.pos))));
    }
  }

  if (listed.empty()) return {};
  auto tx = ORRVIK_TRY(sqlite::Transaction::begin(conn_));
  sqlite::CachedStatement remove = ORRVIK_TRY(conn_.prepare_cached(kDeleteEntities));
  sqlite::CachedStatement insert = ORRVIK_TRY(conn_.prepare_cached(kInsertEntity));
  std::size_t next = 0;
  for (const ChunkEntities* chunk : listed) {
    remove->reset();
    ORRVIK_TRY(bind_entity_chunk(*remove, domain, chunk->pos));
    ORRVIK_TRY(remove->execute());
    for (std::size_t i = 0; i < chunk->entities.size(); ++i) {
      insert->reset();
      ORRVIK_TRY(bind_entity_chunk(*insert, domain, chunk->pos));
      ORRVIK_TRY(insert->bind_int64(5, kEntityFormat));
      ORRVIK_TRY(insert->bind_blob(6, records[next++]));
      ORRVIK_TRY(insert->execute());
    }
  }
  // Any failure above returns early and the guard rolls the whole batch back; so does a
  // failed commit that leaves the transaction open.
  ORRVIK_TRY(tx.commit());
  return {};
}

}  // namespace orrvik_core::persist
