// Writes the fuzz targets' seed corpus: a few valid inputs per target, each made by the
// engine's own encoders and writers, so that the fixed-count runs of the test suite start
// from real structure. Run from the source root after changing a stored form or a
// target's input layout:
//
//   build/fuzz/tests/fuzz/write_fuzz_seeds tests/fuzz/corpus
//
// Each target's folder is replaced as a whole.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/world/chunk.h"
#include "core/ent/store.h"
#include "core/fluid/codec.h"
#include "core/identity/keyset.h"
#include "core/light/codec.h"
#include "core/world/lightning.h"
#include "core/rules/lod.h"
#include "core/persist/codec.h"
#include "core/persist/containers.h"
#include "core/base/frame.h"
#include "core/persist/playerdata.h"
#include "core/world/plan.h"
#include "core/proto/client.h"
#include "core/base/codec.h"
#include "core/proto/server.h"
#include "core/ui/tree.h"
#include "core/persist/session_store.h"
#include "core/world/storage.h"
#include "tests/client/audio/sound_files.h"
#include "tests/client/texture/png_writer.h"
#include "tests/core/support/glb_builder.h"
#include "tests/core/support/people.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/world.h"

namespace {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
namespace fs = std::filesystem;

/// The corpus folder, and the target whose seeds are being written.
struct Corpus {
  // Parent of the target folders. `main` sets it before the first `target` call.
  fs::path root;
  // Where `seed` writes. It is an empty path until `target` has run, so each writer function
  // selects its target before its first seed.
  fs::path folder;
  // Seeds written over all targets, for the closing message. `target` does not reset it.
  int count = 0;

  // Empties the target's folder and makes it the current one. A second call with the same name
  // would delete the seeds written after the first, so a target's seeds have to stay together
  // behind one call. Folders of names that are no longer passed here are left on disk.
  void target(std::string_view name) {
    folder = root / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  // Writes one file into the current folder. The name only has to be unique within its target: a
  // repeated one overwrites the earlier file, while `count` still goes up.
  void seed(std::string_view name, const Bytes& bytes) {
    check(bytes.size() <= 4096);  // the tests run with -max_len=4096
    // Binary mode keeps line-end translation from changing the bytes on platforms that do it. The
    // stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ++count;
  }
  // For targets that read several values: `write_input` lays the struct out as bytes, so these
  // seeds follow a change of the input struct without hand-built offsets.
  template <class Input>
  void input(std::string_view name, const Input& value) {
    seed(name, write_input(value));
  }
};

// Unwraps a database result. The check has to come before the dereference, since reading the value
// of an `expected` that holds an error is undefined. The value is moved out, so move-only results
// work too.
template <class T>
T ok(std::expected<T, persist::WorldError> result) {
  check(result.has_value());
  return std::move(*result);
}
// Overload for results that carry no value. As a non-template it is preferred over the template
// above, whose body could not dereference an `expected<void>`.
void ok(std::expected<void, persist::WorldError> result) {
  check(result.has_value());
}

// Joins the parts in the order given, with no separators or lengths. A braced part such as `{0}`
// is a vector holding the single byte 0, which is how callers put a kind byte in front of a
// payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copies the characters as they are, without a terminating zero.
Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

/// Every BLOB the query gives, in row order.
std::vector<Bytes> blobs(persist::WorldDb& db, std::string_view sql) {
  // Only column 0 is read, so the query has to select the BLOB first. The loop ends when `step`
  // reports no further row; a query without rows gives an empty vector, on which the callers'
  // `at(0)` throws.
  auto st = db.connection().prepare(sql);
  check(st.has_value());
  std::vector<Bytes> out;
  while (*st->step()) out.push_back(*st->column_blob(0));
  return out;
}

/// A chunk of the given materials with whole, partial and mixed blocks.
Chunk varied_chunk(const ChunkPos& pos, MaterialId a, MaterialId b, MaterialId c) {
  // Starts from a chunk filled with `a` and then changes single blocks, so that the encoders meet
  // a uniform background as well as each kind of block. The mask `0b101` sets bits 0 and 2 of the
  // partial block.
  Chunk chunk = Chunk::filled(pos, a);
  chunk.set_block_local({0, 0, 0}, block::Partial{b, 0b101});
  CellMaterials cells{};
  cells.fill(a);
  // Two differing cells are enough to make the block mixed: cell 4 is `c`, cell 20 is `b`, and the
  // others keep `a`.
  cells[4] = c;
  cells[20] = b;
  chunk.set_block_local({1, 0, 0}, block::MixedCells{cells});
  chunk.set_block_local({2, 3, 4}, block::Full{c});
  // Air in the far corner puts a change at the highest local coordinate of each axis, opposite the
  // partial block at 0, 0, 0.
  chunk.set_block_local({15, 15, 15}, block::Full{material::kAir});
  return chunk;
}

// Builds a sky of two keyframes, one with values set and one left at its defaults. `shade` goes
// into the sky colour and the cave fog, so two calls with different shades give skies that can be
// told apart.
domain::DomainSky sky(float shade) {
  domain::DomainSky sky;
  script::vm::SkyKeyframe dawn;
  dawn.time = 0.25f;
  dawn.sky = {shade, 0.5f, 0.75f};
  dawn.stars = 0.5f;
  sky.keyframes = {dawn, script::vm::SkyKeyframe{}};
  sky.cave_fog = {0.1f, 0.2f, shade};
  return sky;
}

// Saves settings through the database, then takes the raw stored values back with `meta`, so the
// seed holds the bytes the engine really writes rather than a copy of the format kept here.
void world_settings(Corpus& corpus) {
  corpus.target("world_settings");
  material::Registry registry;
  persist::WorldDb db = open_world(registry);
  const auto meta = [&](std::string_view key) { return ok(db.meta(key)); };

  // The empty value covers a key that is present with nothing after it, which is different from a
  // key that is absent.
  ok(db.set_world_options({{"seed", "123"}, {"mode", "creative"}, {"empty", ""}}));
  // The three lists deliberately do not match: `cave/b` has an instance but no position, and
  // `moon` has a sky but no instance. A reader therefore can't rely on finding a name in all of
  // them.
  ok(db.set_domain_settings({{{"cave/a", "cave"}, {"cave/b", "cave"}, {"old/x", "gone"}},
                             {{"cave/a", {1, -2, 3}}, {"old/x", {4, 5, -6}}},
                             {{"moon", sky(0.5f)}, {"cave/a", sky(1.0f)}}}));
  // Has to come after both saves, since `meta` reads what the database holds at this moment.
  corpus.input("written", SettingsInput{meta(persist::meta_key::kWorldOptions),
                                        meta(persist::meta_key::kDomainInstances),
                                        meta(persist::meta_key::kDomainPositions),
                                        meta(persist::meta_key::kDomainSkies)});
  // Hand-edited lists: CRLF line ends, a line without TAB, a sign on a number.
  corpus.input("edited",
               SettingsInput{text_bytes("seed\t9\r\nbroken\r\n\tnokey\r\n"),
                             text_bytes("cave/c\tcave\r\ncave/d\t"),
                             text_bytes("cave/c\t+1\t-0\t9223372036854775807\n"), std::nullopt});
}

// Needs no database: the values are encoded directly, in one seed with a string, a number and a
// boolean. `name` appears twice with a different leading flag, so the two rows share a name
// without being the same row.
void mod_storage(Corpus& corpus) {
  corpus.target("mod_storage");
  const auto value = [](storage::Value v) { return proto::encode_to_vec(v); };
  corpus.input("values", StorageInput{{
                             {false, "name", value(std::string("Ada")), 0},
                             {false, "count", value(42.0), 0},
                             {false, "on", value(true), 0},
                             {true, "name", value(std::string("other")), 0},
                         }});
  // `cut` carries two raw bytes in place of encoder output, next to a row that decodes, so that
  // reading goes through a good and a damaged value in one input.
  corpus.input("bad_value", StorageInput{{
                                {false, "fine", value(false), 0},
                                {false, "cut", Bytes{1, 0x40}, 0},
                            }});
}

// Saves a map, reads its compressed frame back by SQL and decompresses it, which gives the same
// samples in two shapes: plain content for the target to frame, and the stored frame itself.
void mod_maps(Corpus& corpus) {
  corpus.target("mod_maps");
  material::Registry registry;
  persist::WorldDb db = open_world(registry);
  detgen::map::Map map;
  map.side = 4;
  map.scale = 2;
  map.origin_x = -8;
  map.origin_z = 8;
  // A side of 4 needs 4 * 4 = 16 samples. They run from -2.0 for `i` = 0 to 5.5 for `i` = 15 in
  // steps of 0.5, so negative, zero and fractional heights all occur. Changing `side` means
  // changing this count as well.
  for (int i = 0; i < 16; ++i) map.samples.push_back(static_cast<float>(i) * 0.5f - 2.0f);
  ok(db.save_map("mod", "heights", map));
  // The database was opened for this function and one map was saved, so the first row is the map
  // above.
  const Bytes frame = blobs(db, "SELECT samples FROM mod_maps").at(0);
  const auto content = persist::decompress_bounded(frame, persist::kMapContentBound);
  check(content.has_value());
  // Framed by the target, so that mutations change the samples rather than the frame.
  corpus.input("framed", MapsInput{{{"mod", "heights", 4, 2, -8, 8, {true, *content}, 0},
                                    {"mod", "flat", 1, 1, 0, 0, {true, {0, 0, 0x80, 0x3f}}, 0}}});
  // The flag is false here: the bytes are already a frame and must not be framed a second time.
  corpus.input("stored", MapsInput{{{"mod", "heights", 4, 2, -8, 8, {false, frame}, 0}}});
}

// Each seed pairs rows that map names to numbers with the pool entries in use, first for materials
// and then for fluids, and ends with packed fluid words.
void id_tables(Corpus& corpus) {
  corpus.target("id_tables");
  // Pool picks (see id_tables.cpp): 0 air, 1 unknown, 2 m:a, 3 m:b, 4 m:c, 5 f:a, 6 f:b,
  // 7 f:c; 8 takes the row's own name.
  const auto word = [](std::uint32_t id, std::uint32_t amount) {
    // The id takes the low four bits and the amount the bits above, stored low byte first.
    // `word(1, 27)` is 1 | 27 << 4 = 433 = 0x01B1, giving the bytes 0xB1, 0x01. An id above 15
    // would spill into the amount, and an amount above 4095 would lose its top bits.
    const std::uint32_t w = id | amount << 4;
    return Bytes{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)};
  };
  // The rows are out of step with the pool: `m:c` carries 2, `m:b` 3, `old:gone` 5 and nothing
  // carries 4, so ids can't pass through unchanged by luck.
  corpus.input(
      "shuffled",
      IdTablesInput{
          {{0, "", 0, 0}, {1, "", 1, 0}, {4, "", 2, 0}, {3, "", 3, 0}, {8, "old:gone", 5, 0}},
          {2, 3, 4, 8},
          {{6, "", 1, 0}, {5, "", 2, 0}, {8, "old:f", 3, 0}},
          {5, 6, 7},
          cat({word(1, 27), word(2, 5), word(3, 1), word(0, 0), word(2, 9)})});
  // `m:a` and `m:z` carry 0 and 1, the numbers of air and unknown in the seed before, and air
  // carries 7. The fluid row and the word both use 15, the largest id that four bits can hold.
  corpus.input("engine_ids_taken", IdTablesInput{{{2, "", 0, 0}, {8, "m:z", 1, 0}, {0, "", 7, 0}},
                                                 {2, 4},
                                                 {{5, "", 15, 0}},
                                                 {6, 5},
                                                 cat({word(15, 3)})});
}

// Fills one world with a chunk, entities, a player, containers and fluid, and collects each in its
// stored form, so that a single input leads the target through all these rows. Values are built
// with runtime ids, and the database calls turn them into what is stored.
void world_rows(Corpus& corpus) {
  corpus.target("world_rows");
  ShuffledWorld world;
  persist::WorldDb& db = world.db();
  const ChunkPos pos{1, -2, 3};  // the target's chunk

  // Runtime ids: 2 m:a, 3 m:b, 4 m:c, 5 m:new, 6 m:d, 7 old:gone (alias).
  const Bytes blob = ok(db.encode("overworld", pos, varied_chunk(pos, 2, 5, 7)));
  // The compressed part starts after the header, so the header is cut off before decompression.
  const auto payload = persist::decompress_bounded(
      std::span(blob).subspan(persist::codec::kHeaderLen), persist::codec::kMaxPayloadBytes);
  check(payload.has_value());
  // Keeps the first two bytes of the blob and puts the plain payload behind them. The flag tells
  // the target to do the framing, as for the maps.
  const Framed chunk{true, cat({Bytes(blob.begin(), blob.begin() + 2), *payload})};

  // The base for the other two entities, which are copies that differ only in their item: none
  // here, then a plain stack, then a stack made of cells.
  ent::Entity sheep;
  sheep.model = "m:sheep";
  sheep.source = "mod";
  sheep.health = ent::Health{8, 10};
  ent::Entity drop = sheep;
  drop.item = inventory::Stack::of(3, 5);
  CellMaterials cells{};
  // Materials 4 and 6 are `m:c` and `m:d`; the cells not named stay at zero.
  cells[0] = 4;
  cells[1] = 6;
  ent::Entity piece = sheep;
  piece.item = inventory::Stack::of_cells(cells, 2);
  std::vector<EntityRow> entities;
  for (const ent::Entity* e : {&sheep, &drop, &piece}) {
    // `stored` turns the runtime entity into its saved form for this domain and chunk before it is
    // encoded, so encoding `*e` directly would give a different row. The format number travels
    // beside the bytes, not inside them.
    entities.push_back(
        {persist::kEntityFormat, ent::encode_stored(ok(db.stored(*e, "overworld", pos))), 0});
  }

  inventory::Slots slots;
  // The view has to be pushed before `slots.views[0]` is used below.
  slots.views.push_back(
      {std::string(inventory::kMainView),
       std::vector<std::optional<inventory::Stack>>(inventory::kDefaultMainSlots)});
  slots.views[0].slots[0] = inventory::Stack::of(2, 64);
  // Reuses the stack of cells, so the player's row has a mixed stack as well as plain ones.
  slots.views[0].slots[5] = piece.item;
  slots.held = inventory::Stack::of(6, 1);
  ok(db.save_player_slots("player", slots));

  inventory::View chest{"chest", std::vector<std::optional<inventory::Stack>>(8)};
  // Material 7 is the alias `old:gone`, so a container row also refers to a name that is no longer
  // the current one.
  chest.slots[1] = inventory::Stack::of(7, 3);
  ok(db.save_container_view("chest", chest));
  // A second view with another number of slots, so that the rows differ in length as well as in
  // content.
  inventory::View small{"small", std::vector<std::optional<inventory::Stack>>(4)};
  small.slots[3] = inventory::Stack::of(5, 1);
  ok(db.save_container_view("small", small));
  std::vector<ContainerRow> containers;
  // Reads the rows back after both saves; the seed gets the stored bytes and not the views built
  // above.
  for (auto& [name, data] : ok(db.load_containers())) containers.push_back({name, data});

  fluid::layer::FluidLayer layer;
  layer.set(0, 0, 0, fluid::make_word(1, 27));
  layer.set(1, 0, 0, fluid::make_word(2, 3));
  layer.set(0, 5, 0, fluid::make_word(4, 12));
  ok(db.save_chunk_fluid_in("overworld", pos, layer));
  const Bytes fluid = blobs(db, "SELECT data FROM chunk_fluid").at(0);

  // The inner result is optional, and is present because this player's slots were saved earlier in
  // the function.
  const Bytes player = *ok(db.load_player("player"));
  corpus.input("all_rows", RowsInput{chunk, entities, player, containers, fluid});
  // The same chunk exactly as stored, header and compressed frame included, with the other rows
  // left out.
  corpus.input("stored_blob", RowsInput{Framed{false, blob}, {}, std::nullopt, {}, std::nullopt});
}

// Builds two identities by real signed operations, flushes them to a database and copies the
// resulting rows into the input. Making the rows by hand would risk signatures and hashes that
// don't belong together.
void identity_store(Corpus& corpus) {
  corpus.target("identity_store");
  using identity::keyset::KeySet;
  material::Registry materials;
  persist::WorldDb db = open_world(materials);
  const auto a = testing::person(1);
  const auto b = testing::person(2);
  const auto c = testing::person(3);
  const auto d = testing::person(4);
  namespace keyset = identity::keyset;

  // The set commits to the hash of `b` from the start. The rotation below reveals `b` as the next
  // key, so the two have to name the same person.
  KeySet first(a.public_key(), keyset::commitment_of(b.public_key()), 100);
  // The payload covers the identity's uuid and the new key. `a` signs exactly these bytes, so the
  // arguments here and in `add_key` have to agree.
  const auto added = keyset::add_key_payload(first.uuid(), d.public_key(), std::nullopt);
  check(
      first.add_key(a.public_key(), d.public_key(), std::nullopt, a.sign(added), 200).has_value());
  // Done after the addition, because `a` signs both steps and this one replaces it with `b`. The
  // times 100, 200 and 300 rise in the same order.
  const auto rotated = keyset::rotation_payload(first.uuid(), b.public_key(), std::nullopt);
  check(first.rotate_key(a.public_key(), b.public_key(), std::nullopt, a.sign(rotated), 300)
            .has_value());
  // The plain case: one key, no commitment to a next one and no later changes.
  const KeySet second(c.public_key(), std::nullopt, 50);

  session::registry::IdentityRegistry registry;
  registry.insert(first);
  registry.insert(second);
  // The sets are inserted before names are bound to their uuids.
  check(registry.bind_name("Ada", first.uuid()).has_value());
  check(registry.bind_name("Cy", second.uuid()).has_value());
  check(session::store::flush(db, registry).has_value());

  StoreInput input;
  // Walks from uuid to keys, so each input row repeats the uuid it belongs to. `first` contributes
  // several rows, `second` one.
  for (const std::string& uuid : ok(db.all_player_uuids())) {
    for (const persist::StoredPlayerKey& row : ok(db.all_player_keys(uuid))) {
      input.keys.push_back({uuid, row.pubkey, row.next_key_hash, row.added_at, row.added_by_pubkey,
                            row.revoked_at, 0});
    }
  }
  for (const auto& [name, uuid] : ok(db.all_name_bindings()))
    input.names.push_back({name, uuid, 0});
  // Written before the bad rows are added, since `damaged` goes on with the same `input`. The good
  // rows stay in it, so the load has to keep them while it skips the others.
  corpus.input("flushed", input);

  // What the load must leave out: a short key, a name of nobody, an unreadable uuid.
  input.keys.push_back(
      {testing::uuid_n(7).to_hex(), Bytes(31, 7), std::nullopt, 1, std::nullopt, std::nullopt, 0});
  input.names.push_back({"Ghost", testing::uuid_n(9).to_hex(), 0});
  input.names.push_back({"Typo", "not a uuid", 0});
  corpus.input("damaged", input);
}

void key_file(Corpus& corpus) {
  corpus.target("key_file");
  // Byte 0: 0 a file, 1 a link to a file, 3 a folder (see key_file.cpp); then the content.
  const auto person = testing::person(5);
  // Copies the person's seed bytes, so the file holds a key of the right length with real content.
  const Bytes key(person.seed().begin(), person.seed().end());
  corpus.seed("file", cat({{0}, key}));
  corpus.seed("link", cat({{1}, key}));
  // One byte shorter than a whole key, the nearest wrong length from below.
  corpus.seed("short", cat({{0}, Bytes(key.begin(), key.end() - 1)}));
  // `{3}` is a single byte of value 3, not three bytes; a folder has no content to follow it.
  corpus.seed("folder", {3});
}

// Seeds of the targets that decode one form directly (fuzz_codec's record is its own).

void chunk_forms(Corpus& corpus) {
  const Chunk chunk = varied_chunk({0, 0, 0}, 2, 3, 4);
  // The encoded parts without header or compression; seeded below as `payload`, next to the full
  // blob made from the same chunk.
  const auto parts = proto::encode_to_vec(chunk.to_parts());
  corpus.target("chunk_blob");
  // With the identity map the ids in the blob equal those in the chunk, so no material table is
  // needed to read it.
  const auto blob = persist::codec::encode_chunk(chunk, persist::MaterialMap::identity());
  check(blob.has_value());
  corpus.seed("blob", cat({{0}, *blob}));
  corpus.seed("payload", cat({{1}, parts}));
  // fuzz_chunk_parts has none: it builds real chunks from any input, and a valid chunk
  // costs it a full check of 4096 blocks, so seeds would make its run several times longer.
}

// Two extremes: an entity with many optional parts set, and a default one with none of them.
void entity(Corpus& corpus) {
  corpus.target("entity");
  ent::Entity e;
  e.transform.local = {1.5f, 2.0f, 3.25f};
  e.model = "m:cart";
  e.item = inventory::Stack::of(3, 2);
  e.nametag = ent::Nametag{ent::Nametag::Text{"cart"}};
  e.owner = ent::Owner{testing::uuid_n(3)};
  e.source = "mod";
  e.extra = Bytes{1, 2, 3};
  corpus.seed("cart", ent::encode_stored(e));
  corpus.seed("plain", ent::encode_stored(ent::Entity{}));
}

// Seeds several targets in turn. Each `target` call redirects the seeds that follow it, so a new
// seed belongs directly below its own target's line.
void payloads(Corpus& corpus) {
  corpus.target("fluid_payload");
  fluid::layer::FluidLayer layer;
  // Encoded while the layer is still empty; the words set below would otherwise end up in this
  // seed too.
  corpus.seed("dry", fluid::codec::encode(layer));
  layer.set(3, 4, 5, fluid::make_word(1, 27));
  // Directly above the first word and with another fluid, so two different words meet at
  // neighbouring heights.
  layer.set(3, 5, 5, fluid::make_word(2, 4));
  corpus.seed("wet", fluid::codec::encode(layer));

  corpus.target("light_payload");
  light::LightLayer light;
  // As with the fluid, the empty layer is encoded before light is set.
  corpus.seed("dark", light::codec::encode(light));
  light.set(1, 2, 3, 0x0F0F);
  light.set(4, 4, 4, 0x0101);
  corpus.seed("lit", light::codec::encode(light));

  // The mesher target reads its input round and round: eight drawing classes, which
  // neighbours are held and which hold a summary, then a byte a block (more for cells).
  corpus.target("mesher");
  // Gives 8 + 2 + 64 = 74 bytes: the drawing classes, the two neighbour masks, then the block
  // codes 0 to 63 in order.
  const auto mesher_seed = [](std::uint8_t held, std::uint8_t summaries) {
    Bytes bytes{0, 1, 2, 3, 4, 5, 6, 0, held, summaries};
    for (std::uint8_t code = 0; code < 64; ++code) bytes.push_back(code);
    return bytes;
  };
  // 0x3F sets the six low bits, one for each side of the chunk: here all neighbours are held and
  // none is a summary, and in the next seed the reverse.
  corpus.seed("held", mesher_seed(0x3F, 0));
  corpus.seed("summaries", mesher_seed(0, 0x3F));

  corpus.target("summary_payload");
  std::vector<MaterialId> samples(lod::cells_of(2));
  // Repeats the ids 0 to 4, so neighbouring samples differ and no long run of one material forms.
  // The vector has to hold exactly the number of cells of level 2, as `from_parts` is given the
  // same level.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<MaterialId>(i % 5);
  const auto summary = lod::Summary::from_parts(2, samples);
  check(summary.has_value());
  corpus.seed("level2", lod::codec::encode(*summary));

  corpus.target("zstd_frame");
  const auto frame = persist::compress_frame(text_bytes("a stored frame, a stored frame"));
  check(frame.has_value());
  corpus.seed("frame", cat({{4}, *frame}));

  corpus.target("plan");
  plan::Plan p;
  p.size = {3, 2, 2};
  // The size has to be set first, as cells are placed within it. With a size of 3, 2, 2 these are
  // the first and last positions, and the mask 0x7FFFFFF has its 27 low bits set, against a single
  // bit in the other cell.
  check(p.set(0, 0, 0, "m:a", 1).has_value() && p.set(2, 1, 1, "m:b", 0x7FFFFFF).has_value());
  corpus.seed("plan", proto::encode_to_vec(p));
}

// Both stored records begin with a byte for their kind, 0 for a player and 1 for a container, and
// a byte for the format version, which the encoders' `payload` does not include.
void records(Corpus& corpus) {
  corpus.target("stored_records");
  const auto map = persist::MaterialMap::identity();
  inventory::Slots slots;
  slots.views.push_back(
      {std::string(inventory::kMainView), std::vector<std::optional<inventory::Stack>>(28)});
  slots.views[0].slots[2] = inventory::Stack::of(4, 9);
  slots.held = inventory::Stack::of(2, 1);
  // Takes the version from the constant, so the seed stays current when the format moves on.
  corpus.seed("player", cat({{0, persist::playerdata::kCurrentFormat},
                             persist::playerdata::encode(slots, map).payload}));
  inventory::View chest{"c", std::vector<std::optional<inventory::Stack>>(16)};
  chest.slots[0] = inventory::Stack::of(3, 2);
  corpus.seed("container", cat({{1, persist::containers::kCurrentFormat},
                                persist::containers::encode(chest, map).payload}));

  corpus.target("identity");
  const auto person = testing::person(6);
  const Bytes message = text_bytes("signed");
  const auto signature = person.sign(message);
  corpus.seed("uuid", text_bytes(person.uuid_as_root().to_hex()));
  // Key, signature and message follow each other without lengths, so a reader has to split them by
  // the fixed sizes of the first two.
  corpus.seed("signed",
              cat({Bytes(person.public_key().bytes().begin(), person.public_key().bytes().end()),
                   Bytes(signature.begin(), signature.end()), message}));
}

// Seeds of wire messages: single ones for the decoder, and a sequence of frames for the session.
void messages(Corpus& corpus) {
  using proto::ClientMessage;
  using proto::ServerMessage;
  const auto encoded = [](const auto& message) {
    const auto bytes = proto::encode(message);
    check(bytes.has_value());
    return *bytes;
  };
  corpus.target("proto");
  corpus.seed("chat", encoded(ClientMessage{ClientMessage::Chat{"hello"}}));
  corpus.seed("server_chat",
              encoded(ServerMessage{ServerMessage::Chat{testing::uuid_n(1), "hi there"}}));

  // Session: byte 0 the phase (3 in the world), then frames of a length byte and a payload.
  corpus.target("session");
  Bytes frames{3};
  for (const Bytes& frame :
       {encoded(ClientMessage{ClientMessage::Chat{"hello"}}),
        encoded(ClientMessage{ClientMessage::PlayerInput{1, {1, 0, 0}, 0.25f, 0, 0}}),
        encoded(ClientMessage{ClientMessage::Disconnect{}})}) {
    // The length is one byte, so a frame put in this list must encode to at most 255 bytes; a
    // longer one would be cut to its low byte and the frames after it misread.
    frames.push_back(static_cast<std::uint8_t>(frame.size()));
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  corpus.seed("in_world", frames);

  corpus.target("sky_records");
  lightning::Lightning bolt;
  bolt.to = {0, 40, 0};
  bolt.seed = 7;
  bolt.colour = {1, 1, 1};
  bolt.width = 1;
  bolt.branches = 2;
  bolt.ticks = 6;
  corpus.seed("bolt", cat({{2}, proto::encode_to_vec(bolt)}));
}

// Each picture takes another path through the decoder. The sample count has to match size, colour
// type and depth, as worked out for each seed.
void pictures(Corpus& corpus) {
  namespace png = client::texture::test_png;
  corpus.target("png");
  // 4 * 4 pixels of four bytes are 64 samples.
  corpus.seed("rgba", png::write_png({.width = 4, .height = 4, .samples = Bytes(64, 200)}));
  // The samples are palette indices. There are two alpha values for three colours; by the PNG
  // standard an entry without one is opaque, so the alphas come out as 0, 128 and 255.
  corpus.seed("palette_trns", png::write_png({.width = 3,
                                              .colour_type = PNG_COLOR_TYPE_PALETTE,
                                              .samples = {0, 1, 2},
                                              .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                              .palette_alpha = {0, 128}}));
  // 2 * 2 pixels of three channels with two bytes each are 24 bytes.
  corpus.seed("rgb16", png::write_png({.width = 2,
                                       .height = 2,
                                       .colour_type = PNG_COLOR_TYPE_RGB,
                                       .bit_depth = 16,
                                       .samples = Bytes(24, 0x5a)}));
  // At one bit a pixel a row of 8 takes one byte, so 9 rows take 9. The ninth row goes past the 8
  // by 8 pattern that PNG interlacing repeats, so the first pass has more than one row.
  corpus.seed("grey1_interlaced", png::write_png({.width = 8,
                                                  .height = 9,
                                                  .colour_type = PNG_COLOR_TYPE_GRAY,
                                                  .bit_depth = 1,
                                                  .samples = Bytes(9, 0xa5),
                                                  .interlaced = true}));
  // Builds a chunk whose short compressed body expands to 4096 bytes, so a decoder that unpacks
  // such chunks spends memory the file size doesn't show, while the seed stays within its own size
  // limit.
  const auto compressed = [](std::array<char, 4> name, std::string_view head) {
    Bytes data(head.begin(), head.end());
    const Bytes body = png::deflated_zeros(4096);
    data.insert(data.end(), body.begin(), body.end());
    return png::RawChunk{name, data};
  };
  using namespace std::string_view_literals;
  // The heads contain zero bytes, so the `sv` suffix is needed: a `string_view` made from a plain
  // literal would end at the first zero and lose the fields behind the keyword.
  corpus.seed("grey_alpha_chunks",
              png::write_png({.width = 2,
                              .height = 2,
                              .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                              .chunks = {compressed({'z', 'T', 'X', 't'}, "Comment\0\0"sv),
                                         compressed({'i', 'T', 'X', 't'}, "Title\0\1\0en\0\0"sv),
                                         compressed({'i', 'C', 'C', 'P'}, "icc\0\0"sv)}}));
}

void sounds(Corpus& corpus) {
  namespace files = client::audio::sound_files;
  corpus.target("sound");
  // Two channels of 16 bits make four bytes a frame, so 16 bytes of data are four frames. The
  // `LIST` chunk has an odd length of 3 and stands before the data, so a reader has to step over
  // it and its padding byte.
  corpus.seed("wav16", files::riff({{"fmt ", files::format_body(1, 2, 8000, 16)},
                                    {"LIST", Bytes{'a', 'b', 'c'}},
                                    {"data", Bytes(16, 0x40)}}));
  // One channel of 32 bits: 12 bytes of data are three samples.
  corpus.seed("wav_extensible_float",
              files::riff({{"fmt ", files::extensible_body(3, 1, 8000, 32, 0x4)},
                           {"data", Bytes(12, 0x3e)}}));
  corpus.seed("ogg_vorbis", files::ogg_vorbis(files::sine(8000, 1, 400), -0.1f));
  const std::string opus = "OpusHead\x01\x01\x38\x01\x80\xbb\0\0\0\0\0";
  corpus.seed("ogg_other_codec", files::ogg_page_with(opus));

  // The vorbis_headers target reads a channel count byte, then a setup header after its
  // type and "vorbis": the reference encoder's, at two rates and channel counts.
  corpus.target("vorbis_headers");
  const auto setup_of = [&](int channels, std::uint32_t hertz, float quality) {
    // Encodes a short sine and takes the third of the three Vorbis headers, the setup header, from
    // the result.
    const Bytes file = files::ogg_vorbis(files::sine(hertz, channels, 400), quality);
    const Bytes setup = files::vorbis_headers(file).at(2);
    // The channel count is stored less one: mono is 0 and stereo 1.
    Bytes seed{static_cast<std::uint8_t>(channels - 1)};
    // Skips 7 bytes, the type byte and the six letters of "vorbis", which the seed leaves out.
    seed.insert(seed.end(), setup.begin() + 7, setup.end());
    return seed;
  };
  corpus.seed("mono_8k", setup_of(1, 8000, -0.1f));
  corpus.seed("stereo_22k", setup_of(2, 22'050, 0.0f));
}

void models(Corpus& corpus) {
  corpus.target("model");
  using orrvik_test::GlbBuilder;
  GlbBuilder empty;
  corpus.seed("empty", empty.bytes());

  // A skinned quad of two joints with normals, coordinates, weights and a clip.
  GlbBuilder figure;
  const auto upper = figure.node({{"name", "upper"}, {"translation", {0, 1, 0}}});
  const auto lower = figure.node({{"name", "lower"}, {"rotation", {0, 0, 0, 1}}});
  // The child link is added afterwards, since it needs the index that `figure.node` returned for
  // `lower`.
  figure.doc["nodes"][upper]["children"] = {lower};
  // The joints are listed in the reverse of the node order: joint 0 is `lower` and joint 1 is
  // `upper`. A loader that took joint numbers for node numbers would move the wrong bones. There
  // is one matrix of 16 floats a joint, in the same order; the second moves by -1 on y and so
  // undoes the translation of `upper`.
  figure.skin({lower, upper})["inverseBindMatrices"] =
      figure.floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0,  0, 1,
                     1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
                    "MAT4", 16);
  // Four vertices. The other attributes below have to hold four elements too: 12 floats for the
  // normals, 8 values for the coordinates, 16 each for joints and weights.
  const auto pos = figure.positions(4);
  const auto normal = figure.floats(std::vector<float>(12, 0), "VEC3", 3);
  // Unsigned 16-bit coordinates are fractions of 65535, so the corners lie at 0 and 1.
  const auto uv = figure.u16s({0, 0, 65535, 0, 65535, 65535, 0, 65535}, "VEC2", 2);
  const auto joints = figure.u8s({0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
  // Weights are fractions of 255 and add up to 255 for each vertex. The second vertex is shared:
  // 128 for joint 0 and 127 for joint 1.
  const auto weights =
      figure.u8s({255, 0, 0, 0, 128, 127, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}, "VEC4", 4);
  figure.primitive({{"POSITION", pos},
                    {"NORMAL", normal},
                    {"TEXCOORD_0", uv},
                    {"JOINTS_0", joints},
                    {"WEIGHTS_0", weights}},
                   figure.u16s({0, 1, 2, 0, 2, 3}, "SCALAR", 1));
  // Each time needs a whole value: three times with three quaternions (12 floats), then two times
  // with two vectors (6 floats).
  figure.animation({{upper, "rotation", {0, 0.5f, 1}, {0, 0, 0, 1, 0.7f, 0, 0, 0.7f, 0, 0, 0, 1}},
                    {lower, "translation", {0, 1}, {0, 0, 0, 0, 1, 0}}},
                   "wave");
  corpus.seed("figure", figure.bytes());
}

// HUD scripts: every drawing function, the state table's keys, a failing draw, and two
// scripts split at a zero byte.
void hud_scripts(Corpus& corpus) {
  corpus.target("hud_scripts");
  auto script = [&](std::string_view name, std::string_view text) {
    corpus.seed(name, Bytes(text.begin(), text.end()));
  };
  // The hash is 64 hex digits, `0f` repeated 32 times, and the cell list has 27 entries, so both
  // calls get arguments of full length.
  script("draw_all", R"lua(hud.on_draw(function(s)
  hud.text{anchor = 'top', x = 4, y = 8, text = 'hp ' .. tostring(s.values.hp), size = 20, colour = {255, 0, 0}}
  hud.rect{anchor = 'center', w = 10, h = 10}
  hud.image{hash = ('0f'):rep(32), w = 16, h = 16}
  hud.bar{fill = s.dig or 0, w = 100, h = 8, background = {0, 0, 0, 80}}
  local cells = {}
  for i = 1, 27 do cells[i] = i end
  hud.icon{material = 3, shape = 7, cells = cells, anchor = 'bottom_right'}
  hud.hide_builtin('crosshair')
  hud.log('frame ' .. hud.screen())
end)
)lua");
  // The `or` defaults stand in for fields that a stack may lack, so the script gets through to its
  // last line instead of stopping at arithmetic on nil.
  script("state_reads", R"lua(hud.on_draw(function(s)
  local n = 0
  for i, stack in pairs(s.carried) do
    n = n + stack.units + (stack.count or 0) + (stack.shape or 0) + #(stack.cells or {})
    hud.text{text = stack.name .. (stack.detail or ''), y = i * 20}
  end
  if s.looking_at then hud.text{text = s.looking_at.name, x = s.looking_at.x} end
  if s.tool then hud.text{text = s.tool.brush} end
  hud.text{text = string.format('%d %d %.2f %.2f', n, s.slots, s.yaw, s.time_of_day)}
end)
)lua");
  // The first frame draws, the second raises an error, and so on in turn. Its message has two
  // lines. The bad hash is caught by `pcall`, so that error becomes text on the screen and not a
  // failed frame.
  script("failing", R"lua(local frames = 0
hud.on_draw(function(s)
  frames = frames + 1
  if frames % 2 == 0 then error('every other frame\nsecond line') end
  local ok, e = pcall(hud.image, {hash = 'zz'})
  hud.text{text = e}
end)
)lua");
  // Appending `'\0'` as a character keeps it in the string; written inside one literal it would
  // end the text there. The second script's draw never returns by itself, so the run depends on
  // the host stopping it.
  const std::string two = std::string("hud.on_draw(function() hud.rect{w = 1} end)") + '\0' +
                          "hud.on_draw(function() while true do end end)";
  script("two_scripts", two);
}

/// fuzz_dialog_paint: a kind byte (bit 0 compact), then a widget tree.
void dialogs(Corpus& corpus) {
  corpus.target("dialog_paint");
  namespace tree = ui::tree;
  using W = tree::Widget;
  // Wraps a widget in a node with default style and size. The name stays empty unless given; above
  // all the input widgets get one.
  const auto node = [](decltype(W{}.value) value, std::string name = {}) {
    tree::Node n;
    n.widget.value = std::move(value);
    n.name = std::move(name);
    return n;
  };
  const auto seed = [&](std::string_view name, std::uint8_t kind, const tree::Tree& t) {
    Bytes bytes{kind};
    const Bytes encoded = proto::encode_to_vec(t);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    corpus.seed(name, bytes);
  };
  tree::Node column = node(W::Container{.direction = tree::Direction::Column, .gap = 4,
                                        .padding = 6, .align = tree::Align::Stretch});
  // Children are a range of indices into the flat node list, where the root is node 0. First 1 and
  // count 9 cover nodes 1 to 9, so a widget added to the list below needs a higher count.
  column.children = {.first = 1, .count = 9};
  tree::Node label = node(W::Label{"Hello"});
  label.style.text_colour = tree::Rgba{255, 200, 0, 255};
  label.style.text_size = 20;
  label.tooltip = "a tip";
  seed("form", 0,
       tree::Tree{.nodes = {column, label, node(W::Button{"Press"}, "press"),
                            node(W::Checkbox{"Tick", true}, "tick"),
                            node(W::Slider{0, 10, 4}, "slide"),
                            node(W::Dropdown{{"one", "two"}, 1}, "pick"),
                            node(W::TextInput{"typed", "type here"}, "type"),
                            node(W::Progress{500}), node(W::Spacer{}),
                            node(W::ShapeEditor{}, "shape")}});
  tree::Node row = node(W::Container{});
  row.children = {.first = 1, .count = 3};
  tree::Node grown = node(W::Label{"wide"});
  // One child that takes up spare room, next to one of fixed size, so the row has to share out its
  // width.
  grown.grow = 1;
  grown.style.background = tree::Rgba{20, 20, 60, 200};
  grown.style.border = tree::Rgba{255, 255, 255, 255};
  tree::Node fixed = node(W::Button{"fixed"}, "fixed");
  fixed.size = 40;
  fixed.cross_size = 20;
  seed("row", 1, tree::Tree{.nodes = {row, grown, fixed, node(W::Image{})}});
  tree::Node scroll = node(W::Scroll{});
  scroll.children = {.first = 1, .count = 2};
  // The grid and the slot name the views `chest` and `hand`, so painting has to look up items
  // outside the tree. Kind 3 has bit 0 set, so it is compact too.
  seed("slots", 3,
       tree::Tree{.nodes = {scroll, node(W::ItemGrid{.view = "chest", .columns = 3}),
                            node(W::ItemSlot{.view = "hand", .index = 0})}});
}

/// fuzz_hud_paint: a window size (two u16), a flags byte, then commands (see the target).
void hud_frames(Corpus& corpus) {
  corpus.target("hud_paint");
  // Appends the low byte first: 1280 = 0x0500 becomes 0x00, 0x05.
  const auto u16 = [](Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  Bytes every;
  // The header of the input: width, height and flags, five bytes in all.
  u16(every, 1280), u16(every, 720), every.push_back(3);
  // Text: tag, anchor, x, y, size, colour, length, bytes.
  every.insert(every.end(), {0, 4, 10, 0, 20, 0, 24, 0, 255, 255, 255, 255, 5, 0});
  // Has to be as long as the length just written, 5, or the next tag would be read from the wrong
  // place.
  every.insert(every.end(), {'h', 'e', 'l', 'l', 'o'});
  // Rect, image, bar: tag, anchor, x, y, w, h, then their own fields.
  every.insert(every.end(), {1, 8, 20, 0, 20, 0, 100, 0, 40, 0, 0, 0, 0, 160});
  every.insert(every.end(), {2, 0, 0, 0, 0, 0, 64, 0, 64, 0, 15});
  // The bytes 0xf4, 0x01 are the fill, 500 with the low byte first; the bar's colour and its
  // background follow.
  every.insert(every.end(), {3, 7, 0, 0, 40, 0, 200, 0, 12, 0, 0xf4, 0x01, 255, 0, 0, 255, 0, 0,
                             0, 80});
  // Icon: tag, anchor, x, y, size, material, shape (u32), cells flag, 27 cells.
  every.insert(every.end(), {4, 2, 30, 0, 30, 0, 48, 0, 3, 0, 7, 0, 0, 0, 1});
  // The flag 1 at the end of the icon promises these 27 values of two bytes. They repeat the
  // materials 0 to 3.
  for (int i = 0; i < 27; ++i) u16(every, static_cast<std::uint16_t>(i % 4));
  corpus.seed("every_kind", every);
  Bytes dense;
  u16(dense, 1920), u16(dense, 1080), dense.push_back(0);
  // Each text takes 14 + 64 = 78 bytes, so the seed has 5 + 40 * 78 = 3125. At most 52 texts would
  // fit the limit that `seed` checks.
  for (int i = 0; i < 40; ++i) {
    dense.insert(dense.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(i * 8), 0, 8, 0, 255, 255,
                               255, 255, 64, 0});
    // 64 letters, to match the length in the record's head.
    dense.insert(dense.end(), 64, 'M');
  }
  corpus.seed("dense_text", dense);
}

/// fuzz_client_files: the client's own settings, bindings and world list.
void client_files(Corpus& corpus) {
  // The seed names are only for people: the fuzzer hands over the content alone, so the target
  // can't tell from them which kind of file it gets.
  corpus.target("client_files");
  const auto text = [&](std::string_view name, std::string_view body) {
    corpus.seed(name, Bytes(body.begin(), body.end()));
  };
  text("client", R"toml(display_name = "Player"
view_distance = 8
fov_degrees = 80.5
mouse_sensitivity = 0.003
ui_scale = 1.5
fog_chunks = 20
hud_visible = false

[volumes]
master = 0.8
buses = { music = 0.5, effects = 1.0 }
)toml");
  // The action names contain a colon, so TOML needs them quoted. One is bound to a key and one to
  // a mouse button.
  text("bindings", R"toml([bound]

[bound."core:jump"]
key = "Space"

[bound."mod:dig"]
mouse = "Left"
)toml");
  text("worlds", R"toml([[world]]
name = "home"
folder = "home"
last_played = 1700000000
seed = 42
mods = ["core", "trees"]
)toml");
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so a call without a folder ends before a folder is deleted.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  quiet_logs();
  Corpus corpus;
  corpus.root = argv[1];
  // The order of these calls is free: each function selects its own targets first and shares only
  // the root and the count with the others.
  world_settings(corpus);
  mod_storage(corpus);
  mod_maps(corpus);
  id_tables(corpus);
  world_rows(corpus);
  identity_store(corpus);
  key_file(corpus);
  chunk_forms(corpus);
  entity(corpus);
  payloads(corpus);
  records(corpus);
  sounds(corpus);
  messages(corpus);
  pictures(corpus);
  models(corpus);
  hud_scripts(corpus);
  dialogs(corpus);
  hud_frames(corpus);
  client_files(corpus);
  std::printf("wrote %d seeds under %s\n", corpus.count, argv[1]);
  return 0;
}
