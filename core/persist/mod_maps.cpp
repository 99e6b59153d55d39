// Mods' maps in `mod_maps`: a map's shape in four integer columns beside its samples, which
// are one zstd frame of side × side little-endian f32 values (x fastest). A row whose shape
// or samples do not hold together is skipped with a warning, never returned.
#include <fmt/format.h>

#include <bit>
#include <limits>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/base/frame.h"
#include "core/persist/world_db.h"

namespace orrvik_core::persist {

namespace {

// The limit widens to 64 bits, so nothing wraps in the comparison: 4294967295 passes, -1 and
// 4294967296 do not.
bool fits_u32(std::int64_t v) {
  return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
}
bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// Only logs; the caller must follow it with its own `continue` to leave the row out.
void skip(std::string_view why, const std::string& mod_id, const std::string& name) {
  log::warn(why, {{"mod_id", mod_id}, {"name", name}});
}

}  // namespace

// A database error, in the query or while reading a column, ends the whole load; a bad shape or
// bad samples costs only its own row. The query has no ORDER BY, so callers cannot rely on the
// order of the maps.
WorldResult<std::vector<NamedMap>> WorldDb::all_maps() {
  auto select = ORRVIK_TRY(
      conn_.prepare("SELECT mod_id, name, side, scale, origin_x, origin_z, samples FROM mod_maps"));
  std::vector<NamedMap> maps;
  while (ORRVIK_TRY(select.step())) {
    std::string mod_id = ORRVIK_TRY(select.column_text(0));
    std::string name = ORRVIK_TRY(select.column_text(1));
    const std::int64_t side = ORRVIK_TRY(select.column_int64(2));
    const std::int64_t scale = ORRVIK_TRY(select.column_int64(3));
    const std::int64_t origin_x = ORRVIK_TRY(select.column_int64(4));
    const std::int64_t origin_z = ORRVIK_TRY(select.column_int64(5));
    const auto samples = ORRVIK_TRY(select.column_blob_view(6));

    // Must come before the narrowing casts below: a stored scale of 4294967297 would otherwise
    // turn into 1 and look valid.
    if (!fits_u32(side) || !fits_u32(scale) || !fits_i32(origin_x) || !fits_i32(origin_z)) {
      skip("skipping a map whose shape will not fit", mod_id, name);
      continue;
    }
    // The upper limit on side also bounds `side * side` below: 4294967295 fits in 32 bits, but its
    // square overflows a signed 64-bit integer.
    if (side < 1 || side > detgen::map::kMaxSide || scale < 1) {
      skip("skipping a map with an impossible shape", mod_id, name);
      continue;
    }
    const auto content = decompress_bounded(samples, kMapContentBound);
    if (!content) {
      skip("skipping a map that will not decompress", mod_id, name);
      continue;
    }
    const auto count = static_cast<std::size_t>(side * side);
    // The length must match exactly: side 3 needs 9 samples, so 36 bytes. This keeps every
    // `subspan(i * 4)` in the loop within the content.
    if (content->size() != count * sizeof(float)) {
      skip("skipping a map of the wrong length", mod_id, name);
      continue;
    }
    detgen::map::Map map;
    // The row carries no revision, so every loaded map starts at 1.
    map.revision = 1;
    map.side = static_cast<std::uint32_t>(side);
    map.scale = static_cast<std::uint32_t>(scale);
    map.origin_x = static_cast<std::int32_t>(origin_x);
    map.origin_z = static_cast<std::int32_t>(origin_z);
    map.samples.resize(count);
    // Sample i starts at byte 4i: with side 3, the sample at x = 2 in the second row is index 5,
    // bytes 20 to 23.
    for (std::size_t i = 0; i < count; ++i) {
      map.samples[i] =
          std::bit_cast<float>(load_le<std::uint32_t>(std::span(*content).subspan(i * 4)));
    }
    maps.push_back({std::move(mod_id), std::move(name), std::move(map)});
  }
  return maps;
}

WorldResult<void> WorldDb::save_map(std::string_view mod_id, std::string_view name,
                                    const detgen::map::Map& map) {
  // `all_maps` would skip such a row for good: refuse it rather than report it stored.
  if (!map.holds_together()) {
    return std::unexpected(WorldError(world_error::ModStorage{
        std::string(mod_id), std::string(name),
        fmt::format("a map of side {} and scale {} holding {} samples could never be read back",
                    map.side, map.scale, map.samples.size())}));
  }
  // Each float goes out as its bit pattern, the mirror of the read in `all_maps`, so values come
  // back bit for bit whatever the host's byte order.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(map.samples.size() * sizeof(float));
  for (const float sample : map.samples) {
    append_le(bytes, std::bit_cast<std::uint32_t>(sample));
  }
  auto frame = compress_frame(bytes);
  if (!frame) {
    return std::unexpected(WorldError(
        world_error::ModStorage{std::string(mod_id), std::string(name), frame.error().message()}));
  }
  auto upsert = ORRVIK_TRY(conn_.prepare(
      "INSERT OR REPLACE INTO mod_maps (mod_id, name, side, scale, origin_x, origin_z, samples) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  ORRVIK_TRY(
      upsert.bind_all(mod_id, name, map.side, map.scale, map.origin_x, map.origin_z, *frame));
  ORRVIK_TRY(upsert.execute());
  return {};
}

}  // namespace orrvik_core::persist
