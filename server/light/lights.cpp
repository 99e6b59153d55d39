// The per-domain light containers, the relighting neighbourhood `Lit` and the scripts'
// light reads.
#include "server/light/lights.h"

#include <algorithm>

namespace orrvik_server::light {

using orrvik_core::BlockContent;
using orrvik_core::PaletteEntry;
using orrvik_core::fluid::id_bits;
using orrvik_core::fluid::is_wet;
using orrvik_core::light::propagate::channel_max;

namespace {

/// The palette entry of a block of a resident chunk.
const PaletteEntry& entry_at(const Chunk& chunk, const BlockPos& pos) {
  // Only the local index of `pos` is used, so the caller must pass the chunk that holds `pos`; a
  // mismatch would go unnoticed and read the wrong block.
  return chunk.palette()[chunk.indices().get(pos.local_index())];
}

/// The material of a whole block, or none.
std::optional<MaterialId> whole_material(const BlockContent& content) {
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&content.kind)) {
    return full->material;
  }
  return std::nullopt;
}

}  // namespace

// The three flags let the readers skip per-block lookups when a table is empty or all zero. They
// are computed only here, so changing `tables` later without recomputing them leaves them stale.
Lighting::Lighting(LightTables from) : tables(std::move(from)) {
  any_emission =
      std::any_of(tables.emission.begin(), tables.emission.end(), [](Light e) { return e != 0; });
  any_see_through = std::any_of(tables.see_through.begin(), tables.see_through.end(),
                                [](std::uint8_t s) { return s != 0; });
  any_falloff = std::any_of(tables.falloff.begin(), tables.falloff.end(),
                            [](std::uint8_t f) { return f != 0; });
}

std::uint8_t Lighting::faces_of(const PaletteEntry& entry) const {
  if (any_see_through) {
    const auto m = whole_material(entry.content);
    if (m && see_through_of(*m)) return orrvik_core::light::kAllFaces;
  }
  return entry.permeability;
}

Light Lighting::emission_of(const Chunk& chunk, const BlockContent& content) const {
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&content.kind)) {
    return emission_of(full->material);
  }
  if (const auto* partial = std::get_if<orrvik_core::block::Partial>(&content.kind)) {
    return emission_of(partial->material);
  }
  Light e = 0;
  // Content that is neither whole nor partial is judged cell by cell. Starting from 0, each cell
  // can only raise the result.
  for (const MaterialId m : chunk.view_of(content).cells()) e = channel_max(e, emission_of(m));
  return e;
}

std::uint8_t Lighting::falloff_of(const BlockContent& content) const {
  const auto m = whole_material(content);
  return m ? falloff_of(*m) : 0;
}

Light Lighting::with_fluid_emission(Light e, std::uint8_t value, const Glowing& glowing) const {
  // 0 stands for no fluid here, matching what `Lit::fluid_value` answers for a dry block.
  if (value == 0) return e;
  if (const auto m = glowing.material(value); m && *m < tables.emission.size()) {
    return channel_max(e, emission_of(*m));
  }
  return e;
}

Light Lighting::at(const BlockPos& pos) const {
  if (layers.empty()) return 0;
  const auto found = layers.find(pos.chunk());
  return found == layers.end() ? 0 : found->second.at(pos.local_index());
}

void Lighting::compact(const Touched& touched) {
  for (const ChunkPos& pos : touched) {
    const auto found = layers.find(pos);
    // A touched chunk may have no layer, and then there is nothing to fold.
    if (found == layers.end()) continue;
    const auto* full = std::get_if<LightLayer::Full>(&found->second.kind());
    if (full == nullptr) continue;
    const Light* words = full->words.data();
    const Light first = words[0];
    // Without an early exit inside a run of words, so that the compiler compares many at
    // once; between runs, since most layers differ early. Folded at their own width, not
    // widened, so that each vector step compares twice as many.
    Light differs = 0;
    // XOR leaves a bit set wherever a word departs from the first, and OR keeps it. If only word
    // 300 differs, the run 256 to 511 finds it and the loop stops before 512. The run length must
    // divide `kChunkBlocks`, or the inner loop would read past the end.
    for (std::size_t at = 0; at < orrvik_core::kChunkBlocks && differs == 0; at += 256) {
      for (std::size_t i = at; i < at + 256; ++i) differs |= static_cast<Light>(words[i] ^ first);
    }
    // This destroys the array `words` points into; `first` is a copy and survives. Spans into the
    // old words, such as the window's `centre_light_`, dangle afterwards, so this must come after
    // the flood that uses them.
    if (differs == 0) found->second = LightLayer(LightLayer::Uniform{first});
  }
}

// The layer and chunk in hand are looked up once and kept as pointers. Erasing either entry from
// its map while this object lives would leave them dangling.
Lit::Lit(Lighting& lighting, Touched& touched, const Glowing& glowing, const world::Space* space,
         const ChunkPos& in_hand)
    : in_hand_(in_hand),
      lighting_(lighting),
      touched_(touched),
      glowing_(glowing),
      any_falloff_(glowing.any_falloff()),
      space_(space != nullptr && !space->chunks.empty() ? space : nullptr) {
  if (const auto found = lighting_.layers.find(in_hand); found != lighting_.layers.end()) {
    layer_ = &found->second;
  }
  if (space_ != nullptr) {
    const auto found = space_->chunks.find(in_hand);
    if (found != space_->chunks.end()) chunk_ = &found->second;
  }
}

const Chunk* Lit::blocks(const ChunkPos& pos) {
  // `chunk_` is the full answer for the chunk in hand, even when null.
  if (pos == in_hand_) return chunk_;
  if (last_chunk_ && last_chunk_->first == pos) return last_chunk_->second;
  if (space_ == nullptr) return nullptr;
  const auto found = space_->chunks.find(pos);
  if (found == space_->chunks.end()) return nullptr;
  // Only hits are remembered: an absent chunk is searched for again each time, and the last chunk
  // found stays cached.
  last_chunk_.emplace(pos, &found->second);
  return &found->second;
}

const orrvik_core::fluid::layer::FluidLayer* Lit::glow(const ChunkPos& pos) {
  if (last_glow_ && last_glow_->first == pos) return last_glow_->second;
  const auto* layer = glowing_.layer(pos);
  // A null layer is remembered too, so a chunk without fluid is asked for once while lookups stay
  // in it.
  last_glow_.emplace(pos, layer);
  return layer;
}

std::uint8_t Lit::fluid_value(const BlockPos& pos) {
  const auto* layer = glow(pos.chunk());
  if (layer == nullptr || layer->is_dry()) return 0;
  const auto word = layer->at(pos.local_index());
  return is_wet(word) ? static_cast<std::uint8_t>(id_bits(word)) : 0;
}

std::optional<std::uint8_t> Lit::faces(const BlockPos& pos) {
  const Chunk* chunk = blocks(pos.chunk());
  // An absent chunk gives no value, which differs from a closed block's mask of 0.
  // `edited_with_fluid` relies on this to recognise open sky above a block.
  if (chunk == nullptr) return std::nullopt;
  return lighting_.faces_of(entry_at(*chunk, pos));
}

bool Lit::lets_through(const BlockPos& pos, unsigned face) {
  const auto mask = faces(pos);
  // With mask 0x08 and face 3, the shift leaves 1 and light passes; a block in an absent chunk
  // lets nothing through.
  return mask && ((*mask >> face) & 1u) != 0;
}

std::uint8_t Lit::falloff(const BlockPos& pos) {
  std::uint8_t r = 0;
  if (any_falloff_) {
    if (const std::uint8_t value = fluid_value(pos); value != 0) r = glowing_.falloff(value);
  }
  if (!lighting_.any_falloff) return r;
  const Chunk* chunk = blocks(pos.chunk());
  if (chunk == nullptr) return r;
  // The stronger falloff wins and the two are not added: fluid 2 in a block of 3 costs 3 levels.
  return std::max(r, lighting_.falloff_of(entry_at(*chunk, pos).content));
}

Light Lit::emission(const BlockPos& pos) {
  const Chunk* chunk = blocks(pos.chunk());
  if (chunk == nullptr) return 0;
  // Fluid can be skipped here too, since its emission is read from the same material table.
  if (!lighting_.any_emission) return 0;
  const Light e = lighting_.emission_of(*chunk, entry_at(*chunk, pos).content);
  return lighting_.with_fluid_emission(e, fluid_value(pos), glowing_);
}

Light Lit::light(const BlockPos& pos) {
  if (pos.chunk() == in_hand_) return layer_ != nullptr ? layer_->at(pos.local_index()) : 0;
  return lighting_.at(pos);
}

void Lit::set_light(const BlockPos& pos, Light word) {
  const ChunkPos chunk = pos.chunk();
  if (chunk == in_hand_) {
    // Unlit chunks ignore writes, and an equal word returns early so that `touched_` records only
    // real changes.
    if (layer_ == nullptr || layer_->at(pos.local_index()) == word) return;
    layer_->set_at(pos.local_index(), word);
    touched_.insert(in_hand_);
    return;
  }
  const auto found = lighting_.layers.find(chunk);
  if (found == lighting_.layers.end() || found->second.at(pos.local_index()) == word) return;
  found->second.set_at(pos.local_index(), word);
  touched_.insert(chunk);
}

void Lit::clear_in_hand() {
  if (layer_ == nullptr) return;
  if (*layer_ == LightLayer(LightLayer::Uniform{0})) return;
  *layer_ = LightLayer(LightLayer::Uniform{0});
  // Assigning through `layer_` keeps the map entry in place, so the pointer stays valid.
  touched_.insert(in_hand_);
}

Lighting& Lights::of(std::string_view domain) {
  auto found = domains.find(domain);
  // The key string is built only on insertion. Later insertions into a `std::map` do not move its
  // entries, so the returned reference stays valid.
  if (found == domains.end()) found = domains.emplace(std::string(domain), Lighting(tables)).first;
  return found->second;
}

const Lighting* Lights::find(std::string_view domain) const {
  const auto found = domains.find(domain);
  return found == domains.end() ? nullptr : &found->second;
}

Lighting* Lights::find(std::string_view domain) {
  const auto found = domains.find(domain);
  return found == domains.end() ? nullptr : &found->second;
}

void Lights::chunk_unloaded(std::string_view domain, const ChunkPos& chunk) {
  // Going through `find` rather than `of` keeps an unload from creating an entry for an unlit
  // domain.
  if (Lighting* lighting = find(domain)) lighting->layers.erase(chunk);
}

std::uint16_t Shared::light_at(std::string_view domain, BlockPos pos) {
  // The guard must live until the return, because `lighting` points into the map it protects; the
  // light word leaves by value.
  const auto lights = lights_->read();
  if (!lights) return 0;
  const Lighting* lighting = (*lights)->find(domain);
  return lighting == nullptr ? 0 : lighting->at(pos);
}

}  // namespace orrvik_server::light
