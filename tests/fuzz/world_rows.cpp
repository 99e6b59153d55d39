// Arbitrary rows of one chunk (its blob, entities and fluid), one player and some
// containers, in a world whose stored material and fluid ids differ from this run's (see
// support/world.h), so every read translates ids through a real map: never a crash, an
// over-read or a huge allocation; a refusal is the loader's own error; everything loaded
// holds only ids of this run; saved again, it loads back the same.
#include "core/world/chunk.h"
#include "core/ent/store.h"
#include "core/fluid/codec.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/rows.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_world_rows {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using persist::WorldError;

constexpr std::string_view kDomain = "overworld";
// Chunk, entity and fluid rows all use this one position, with a coordinate of each sign, so each
// loader is asked for the very key its rows were inserted under.
constexpr ChunkPos kPos{1, -2, 3};
constexpr std::string_view kPlayer = "player";

// Built on the first call, which `initialize` makes, and then shared by all inputs of the process;
// rows left by one input would be seen by the next unless `test_one_input` deletes them.
ShuffledWorld& shuffled() {
  static ShuffledWorld world;
  return world;
}

/// A runtime material id this run has.
bool known(MaterialId id) {
  // Ids count from 0, so the size is the first id out of range. A world id passed through
  // untranslated, such as 300 for m:d, fails here.
  return id < shuffled().materials().size();
}

/// A loaded stack names only this run's materials; one restored into a slot (`held`) also
/// keeps the slot invariant. An entity's stack keeps the fields it was stored with.
void check_stack(const std::optional<inventory::Stack>& stack, bool held = true) {
  if (!stack) return;
  check(known(stack->material));
  // An empty slot has to be an absent stack, not a stack of air or of zero units.
  if (held) check(stack->units != 0 && stack->material != material::kAir);
  if (stack->cells) {
    for (const MaterialId m : *stack->cells) check(known(m));
  }
}

// A chunk's materials sit in two places, the palette's full and partial blocks and the per-cell
// rows of mixed blocks, and both must have been translated.
void check_parts(const ChunkParts& parts) {
  for (const auto& slot : parts.palette) {
    if (const auto* full = std::get_if<block::Full>(&slot.content.kind))
      check(known(full->material));
    if (const auto* part = std::get_if<block::Partial>(&slot.content.kind)) {
      check(known(part->material));
    }
  }
  for (const CellMaterials& row : parts.mixed) {
    for (const MaterialId m : row) check(known(m));
  }
}

// Unwraps a result that has no excuse to fail: it is used for reading back what the loader
// accepted and the world itself saved, so an error here aborts.
template <class T>
T loaded(persist::WorldResult<T> result) {
  check(result.has_value());
  return std::move(*result);
}

void chunk(persist::WorldDb& db, const Framed& stored) {
  // For a framed value the header stays raw and only the rest is compressed, so fuzz bytes get
  // through decompression to the decoder behind it. `Blob` only views these bytes, so `blob` has
  // to outlive the insert.
  const Bytes blob = stored_bytes(stored, persist::codec::kHeaderLen);
  (void)insert_row(db.connection(), "chunks", {"domain", "x", "y", "z", "version", "data"},
                   {Text{kDomain}, std::int64_t{kPos.x}, std::int64_t{kPos.y}, std::int64_t{kPos.z},
                    std::int64_t{persist::codec::kFormatVersion}, Blob{blob}},
                   0);
  auto chunk = db.load_chunk_in(kDomain, kPos);
  check(chunk.has_value() || chunk.error().is<persist::world_error::Chunk>());
  if (!chunk || !*chunk) return;
  const ChunkParts parts = (*chunk)->to_parts();
  check_parts(parts);
  const auto saved = db.encode(kDomain, kPos, **chunk);
  check(saved.has_value());
  const persist::ChunkBlob row{kPos, *saved};
  check(db.save_chunk_blobs(kDomain, {&row, 1}).has_value());
  const auto again = loaded(db.load_chunk_in(kDomain, kPos));
  // Compares the decoded parts, not the blobs: the fuzzed blob may spell the same chunk
  // differently from the one `encode` writes.
  check(again.has_value() && again->to_parts() == parts);
}

std::vector<std::vector<std::uint8_t>> records(const std::vector<ent::Entity>& entities) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& entity : entities) out.push_back(ent::encode_stored(entity));
  return out;
}

void entities(persist::WorldDb& db, const std::vector<EntityRow>& rows) {
  // With six columns, damage 11 picks column 11 % 6 = 5, `data`, and value 11 / 6 % 4 = 1, a TEXT.
  // Damage to a domain or chunk column can instead move the row out of this chunk.
  for (const EntityRow& row : rows) {
    (void)insert_row(db.connection(), "entities",
                     {"domain", "chunk_x", "chunk_y", "chunk_z", "version", "data"},
                     {Text{kDomain}, std::int64_t{kPos.x}, std::int64_t{kPos.y},
                      std::int64_t{kPos.z}, row.version, Blob{row.data}},
                     row.damage);
  }
  auto read = db.load_chunk_entities_in(kDomain, kPos);
  if (!read) {
    check(read.error().is<persist::world_error::Entity>() ||
          read.error().is<persist::world_error::Sql>());
    return;
  }
  for (const auto& entity : *read) check_stack(entity.item, false);
  const persist::ChunkEntities batch{kPos, *read};
  check(db.save_chunk_entities_batch_in(kDomain, {&batch, 1}).has_value());
  // The save must replace the chunk's rows: if it added to them, the second list would be longer
  // than the first. Order counts too, as the records are compared one by one.
  check(records(loaded(db.load_chunk_entities_in(kDomain, kPos))) == records(*read));
}

bool same_views(const std::vector<inventory::View>& a, const std::vector<inventory::View>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].slots != b[i].slots) return false;
  }
  return true;
}

// The first data byte doubles as the version column while staying in the data, so the input
// chooses the version too; empty data gives version 0.
void player(persist::WorldDb& db, const Bytes& data) {
  (void)insert_row(db.connection(), "players", {"uuid", "version", "data"},
                   {Text{kPlayer}, std::int64_t{data.empty() ? 0 : data[0]}, Blob{data}}, 0);
  // The empty layout that stored stacks are restored into, given unchanged to both loads so that
  // their results can be compared.
  inventory::Slots slots;
  slots.views.push_back(
      {std::string(inventory::kMainView),
       std::vector<std::optional<inventory::Stack>>(inventory::kDefaultMainSlots)});
  slots.views.push_back({"mod:pouch", std::vector<std::optional<inventory::Stack>>(4)});
  auto read = db.load_player_slots(kPlayer, slots);
  check(read.has_value() || read.error().is<persist::world_error::Player>());
  if (!read || !*read) return;
  for (const auto& view : (*read)->slots.views) {
    for (const auto& stack : view.slots) check_stack(stack);
  }
  check_stack((*read)->slots.held);
  check(db.save_player_slots(kPlayer, (*read)->slots).has_value());
  const auto again = loaded(db.load_player_slots(kPlayer, slots));
  // The first load may lose stacks that do not fit the layout; the second reads what was saved
  // from that same layout, so nothing may be lost.
  check(again.has_value() && again->lost == 0);
  check(same_views(again->slots.views, (*read)->slots.views));
  check(again->slots.held == (*read)->slots.held);
}

/// Containers whose name starts with "small" have 4 slots; others the default.
std::optional<std::size_t> slots_of(std::string_view name) {
  if (name.starts_with("small")) return 4;
  return std::nullopt;
}

void containers(persist::WorldDb& db, const std::vector<ContainerRow>& rows) {
  for (const ContainerRow& row : rows) {
    (void)insert_row(
        db.connection(), "containers", {"name", "version", "data"},
        {Text{row.name}, std::int64_t{row.data.empty() ? 0 : row.data[0]}, Blob{row.data}}, 0);
  }
  auto read = db.load_container_views(slots_of);
  if (!read) {
    // Only a database error may refuse the whole list; a container whose data cannot be decoded
    // must not.
    check(read.error().is<persist::world_error::Sql>());
    return;
  }
  for (const auto& container : *read) {
    check(container.view.slots.size() ==
          slots_of(container.view.name).value_or(persist::containers::kDefaultSlots));
    for (const auto& stack : container.view.slots) check_stack(stack);
    check(db.save_container_view(container.view.name, container.view).has_value());
  }
  const auto again = loaded(db.load_container_views(slots_of));
  // Saving under the same name must overwrite, so the count stays the same, and both loads must
  // give the same order for the comparison by index.
  check(again.size() == read->size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    check(again[i].lost == 0 && again[i].view.name == (*read)[i].view.name &&
          again[i].view.slots == (*read)[i].view.slots);
  }
}

void fluid_row(persist::WorldDb& db, const Bytes& payload) {
  (void)insert_row(db.connection(), "chunk_fluid", {"domain", "x", "y", "z", "data"},
                   {Text{kDomain}, std::int64_t{kPos.x}, std::int64_t{kPos.y}, std::int64_t{kPos.z},
                    Blob{payload}},
                   0);
  auto layer = db.load_chunk_fluid_in(kDomain, kPos);
  check(layer.has_value() || layer.error().is<persist::world_error::Fluid>() ||
        layer.error().is<persist::world_error::FluidId>());
  if (!layer || !*layer) return;
  if (const auto* wet = (*layer)->wet()) {
    for (const fluid::Fluid word : wet->words) {
      check(fluid::is_valid(word));
      // Runtime fluid ids start at 1, so the highest equals the count; hence `<=` here but `<` in
      // `known`.
      check(fluid::id_bits(word) <= shuffled().fluids().registered.size());
    }
  }
  check(db.save_chunk_fluid_in(kDomain, kPos, **layer).has_value());
  const auto again = loaded(db.load_chunk_fluid_in(kDomain, kPos));
  // A dry layer must leave no row behind, so reading it back gives no layer rather than an empty
  // one.
  check((*layer)->is_dry() ? !again.has_value() : again == **layer);
}

void initialize() {
  // Comes first so that the log level is set before the world is opened.
  quiet_logs();
  (void)shuffled();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<RowsInput>(data, size);
  persist::WorldDb& db = shuffled().db();
  // The id tables are left alone: the translation set up when the world was opened rests on them.
  check(db.connection()
            .execute_batch("DELETE FROM chunks; DELETE FROM entities; DELETE FROM players; "
                           "DELETE FROM containers; DELETE FROM chunk_fluid")
            .has_value());
  if (input.chunk) chunk(db, *input.chunk);
  // Entities and containers run even with no rows, which also checks loading and saving empty
  // lists.
  entities(db, input.entities);
  if (input.player) player(db, *input.player);
  containers(db, input.containers);
  if (input.fluid) fluid_row(db, *input.fluid);
  return 0;
}

// Runs during static initialisation, so the target is listed before `LLVMFuzzerInitialize` looks
// up the name; the program runs it when invoked as fuzz_world_rows.
const bool target_added =
    orrvik_core::fuzzing::add_target("world_rows", test_one_input, initialize);

}  // namespace fuzz_world_rows
