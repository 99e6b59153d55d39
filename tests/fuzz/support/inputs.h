// The inputs of the fuzz targets that fill a world database: what each target stores
// before it reads, as `layout` spells it (see layout.h). The seed writer builds the same
// types from values the encoders made, so targets and seeds cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orrvik_core::fuzzing {

using Bytes = std::vector<std::uint8_t>;

/// A stored value whose SQLite storage class the input may spoil: 0 keeps every column
/// as the engine writes it; otherwise column `damage % columns` holds a value of another
/// class (see `rows.h`).
using Damage = std::uint8_t;

/// fuzz_world_settings: the four `meta` values of the world settings (none: no row).
struct SettingsInput {
  std::optional<Bytes> options;    // "world_options"
  std::optional<Bytes> instances;  // "domain_instances"
  std::optional<Bytes> positions;  // "domain_positions"
  std::optional<Bytes> skies;      // "domain_skies"

  template <class Io>
  void layout(Io& io) {
    io(options), io(instances), io(positions), io(skies);
  }
};

/// One `mod_storage` row.
struct StorageRow {
  bool other_mod = false;  // stored for another mod than the one loaded
  std::string key;         // the key's bytes (stored as TEXT, UTF-8 or not)
  Bytes value;             // the stored value
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(other_mod), io(key), io(value), io(damage);
  }
};

/// fuzz_mod_storage: the rows of `mod_storage`.
struct StorageInput {
  std::vector<StorageRow> rows;

  template <class Io>
  void layout(Io& io) {
    io(rows);
  }
};

/// A zstd-framed column given either as the stored bytes or as the content the target
/// frames (so that mutations of a seed stay inside a frame that decompresses). The first
/// `header` bytes of a framed value stay in front of the frame unframed.
struct Framed {
  bool frame = false;  // compress `bytes` (after the header) into a frame
  Bytes bytes;

  template <class Io>
  void layout(Io& io) {
    io(frame), io(bytes);
  }
};

/// One `mod_maps` row.
struct MapRow {
  std::string mod_id;
  std::string name;
  std::int64_t side = 0;
  std::int64_t scale = 0;
  std::int64_t origin_x = 0;
  std::int64_t origin_z = 0;
  Framed samples;  // no header
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(mod_id), io(name), io(side), io(scale), io(origin_x), io(origin_z), io(samples), io(damage);
  }
};

/// fuzz_mod_maps: the rows of `mod_maps`.
struct MapsInput {
  std::vector<MapRow> rows;

  template <class Io>
  void layout(Io& io) {
    io(rows);
  }
};

/// One row of `id_map` or `fluid_ids`. The name is picked from a small shared pool (so
/// that stored and registered names meet) unless `pick` is past its end.
struct IdRow {
  std::uint8_t pick = 0;
  std::string name;  // the name when `pick` is past the pool
  std::int64_t id = 0;
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(pick), io(name), io(id), io(damage);
  }
};

/// fuzz_id_tables: the stored material and fluid tables, the names this run registers
/// (pool picks, in order) and fluid words to translate both ways.
struct IdTablesInput {
  std::vector<IdRow> materials;
  Bytes registered_materials;
  std::vector<IdRow> fluids;
  Bytes registered_fluids;
  Bytes words;  // u16 little-endian fluid words

  template <class Io>
  void layout(Io& io) {
    io(materials), io(registered_materials), io(fluids), io(registered_fluids), io(words);
  }
};

/// One `entities` row of the fuzzed chunk.
struct EntityRow {
  std::int64_t version = 0;
  Bytes data;
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(version), io(data), io(damage);
  }
};

/// One `containers` row.
struct ContainerRow {
  std::string name;
  Bytes data;

  template <class Io>
  void layout(Io& io) {
    io(name), io(data);
  }
};

/// fuzz_world_rows: the rows of one chunk, one player and the containers of a world whose
/// material and fluid ids differ from the running engine's (see world.h).
struct RowsInput {
  std::optional<Framed> chunk;  // a chunk blob; header: version and dictionary bytes
  std::vector<EntityRow> entities;
  std::optional<Bytes> player;  // the `players` row's data
  std::vector<ContainerRow> containers;
  std::optional<Bytes> fluid;  // the chunk's fluid payload

  template <class Io>
  void layout(Io& io) {
    io(chunk), io(entities), io(player), io(containers), io(fluid);
  }
};

/// One `player_keys` row.
struct KeyRow {
  std::string uuid;
  Bytes pubkey;
  std::optional<Bytes> next_key_hash;
  std::int64_t added_at = 0;
  std::optional<Bytes> added_by;
  std::optional<std::int64_t> revoked_at;
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(uuid), io(pubkey), io(next_key_hash), io(added_at), io(added_by), io(revoked_at), io(damage);
  }
};

/// One `player_names` row.
struct NameRow {
  std::string name;
  std::string uuid;
  Damage damage = 0;

  template <class Io>
  void layout(Io& io) {
    io(name), io(uuid), io(damage);
  }
};

/// fuzz_identity_store: the rows of `player_keys` and `player_names`.
struct StoreInput {
  std::vector<KeyRow> keys;
  std::vector<NameRow> names;

  template <class Io>
  void layout(Io& io) {
    io(keys), io(names);
  }
};

}  // namespace orrvik_core::fuzzing
