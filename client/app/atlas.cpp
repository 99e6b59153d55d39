#include "client/app/atlas.h"

#include <algorithm>

#include "client/app/app.h"
#include "client/render/renderer.h"
#include "core/base/log.h"

namespace client::app {
namespace {

using orrvik_core::MaterialId;
using orrvik_core::proto::MaterialDef;

constexpr orrvik_core::log::Target kAtlasLog{"client::app"};

}  // namespace

MaterialTables material_tables(std::span<const MaterialDef> materials) {
  MaterialTables t;
  // Equal ids stay in record order (a multimap inserts each at the end of its equals).
  std::multimap<MaterialId, float> friction;
  // Records in arrival order: a map entry written twice keeps the later record's value.
  for (const MaterialDef& m : materials) {
    t.material_names[m.id] = m.name;
    if (m.step_sound) t.step_sounds[m.id] = *m.step_sound;
    if (!m.is_block) t.items.insert(m.id);
    if (m.transparent) t.sight.see_through.insert(m.id);
    if (m.cutout) t.sight.cutout.insert(m.id);
    if (m.billboard) t.sight.billboard.insert(m.id);
    if (m.cross) t.sight.crossed.insert(m.id);
    if (m.model) t.sight.modelled.insert(m.id);
    if (m.flicker) t.sight.listed.insert(m.id);
    if (m.whole || m.model) t.block_models.whole.insert(m.id);
    if (m.model) t.block_models.models[m.id] = *m.model;
    if (m.flicker) t.block_models.flickers[m.id] = *m.flicker;
    if (m.billboard || m.cross) t.billboards.insert(m.id);
    if (m.passable) t.passable.push_back(m.id);
    // Exactly 1 is what prediction assumes for an unlisted material.
    if (m.friction != 1.0f) friction.emplace(m.id, m.friction);
  }
  std::ranges::sort(t.passable);
  t.friction.reserve(friction.size());
  for (const auto& [id, value] : friction) t.friction.push_back({id, value});
  return t;
}

texture::Atlas build_atlas(std::span<const MaterialDef> materials,
                           const std::map<MaterialId, texture::Image>& tiles) {
  std::size_t count = 1;
  for (const MaterialDef& m : materials)
    count = std::max<std::size_t>(count, m.id + std::size_t{1});
  // Borrowed, not copied: at 65,536 ids the images alone are 64 MiB.
  std::vector<const texture::Image*> slots(count, nullptr);
  for (const MaterialDef& m : materials) {
    if (m.id == orrvik_core::material::kAir) continue;  // air is never drawn
    if (const auto it = tiles.find(m.id); it != tiles.end()) slots[m.id] = &it->second;
  }
  texture::Atlas atlas = texture::Atlas::build_borrowed(slots);
  // Items are drawn alpha-tested like cutout blocks and billboards.
  for (const MaterialDef& m : materials) {
    if ((m.cutout || m.billboard || !m.is_block) && m.id < atlas.alpha_test.size())
      atlas.alpha_test[m.id] = 1;
  }
  return atlas;
}

Adoption adopt_materials(std::span<const MaterialDef> materials,
                         const std::map<MaterialId, texture::Image>& tiles) {
  Adoption adoption;
  adoption.tables = material_tables(materials);
  adoption.atlas = build_atlas(materials, tiles);
  adoption.atlas_textures = adoption.atlas.present;
  const auto wanted = static_cast<std::uint64_t>(
      std::ranges::count_if(materials, [](const MaterialDef& m) { return m.texture.has_value(); }));
  const std::uint64_t got = tiles.size();
  if (got < wanted) {
    orrvik_core::log::warn(kAtlasLog,
                           "textures are missing and those materials will draw as the "
                           "missing-texture chequer — the server offered more than arrived or "
                           "decoded",
                           {{"wanted", wanted}, {"got", got}});
  } else {
    orrvik_core::log::info(kAtlasLog, "atlas built",
                           {{"materials", std::uint64_t{materials.size()}}, {"textures", got}});
  }
  adoption.tile_map = texture::TileMap{.tiles = adoption.atlas.tiles,
                                       .masks = adoption.atlas.masks,
                                       .per_row = adoption.atlas.per_row};
  return adoption;
}

void App::adopt_atlas(std::span<const MaterialDef> materials,
                      const std::map<MaterialId, texture::Image>& tiles) {
  Adoption adoption = adopt_materials(materials, tiles);
  MaterialTables& t = adoption.tables;
  material_names = std::move(t.material_names);
  step_sounds = std::move(t.step_sounds);
  icon_art.items = std::move(t.items);
  sight = std::move(t.sight);
  block_models = std::move(t.block_models);
  icon_art.billboards = std::move(t.billboards);
  // A new map, not a cleared one: the HUD painter may still hold the old one.
  icon_art.icons = std::make_shared<const IconMap>();
  passable = std::move(t.passable);
  friction = std::move(t.friction);
  textured_materials = adoption.atlas_textures;
  tile_map = std::move(adoption.tile_map);
  atlas_changed = true;
  if (renderer) {
    renderer->set_atlas(adoption.atlas);
    renderer->set_tints(materials);
  }
  // The new tiles and material rules show as the frames' remeshing reaches each chunk.
  for (const auto& [pos, chunk] : chunks.chunks()) chunks.mark_dirty(pos);
}

}  // namespace client::app
