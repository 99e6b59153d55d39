// Arbitrary rows of `mod_maps` (any shape, any samples, framed by the target or stored as
// given, now and then a column of the wrong storage class): reading the maps never
// crashes or allocates past the content bound; every map read has a possible shape and
// exactly side × side samples; stored again, the maps read back bit for bit.
#include <bit>
#include <map>

#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/rows.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_mod_maps {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using persist::NamedMap;

/// A map's shape and sample bits, by owner and name.
using Shape = std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::int32_t>;
std::map<std::pair<std::string, std::string>, std::pair<Shape, std::vector<std::uint32_t>>>
contents(const std::vector<NamedMap>& maps) {
  std::map<std::pair<std::string, std::string>, std::pair<Shape, std::vector<std::uint32_t>>> out;
  for (const auto& [mod_id, name, map] : maps) {
    std::vector<std::uint32_t> bits;
    for (const float sample : map.samples) bits.push_back(std::bit_cast<std::uint32_t>(sample));
    out[{mod_id, name}] = {{map.side, map.scale, map.origin_x, map.origin_z}, std::move(bits)};
  }
  return out;
}

void initialize() {
  quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<MapsInput>(data, size);
  persist::WorldDb& db = plain_world();
  check(db.connection().execute_batch("DELETE FROM mod_maps").has_value());
  for (const MapRow& row : input.rows) {
    const Bytes samples = stored_bytes(row.samples, 0);
    (void)insert_row(db.connection(), "mod_maps",
                     {"mod_id", "name", "side", "scale", "origin_x", "origin_z", "samples"},
                     {Text{row.mod_id}, Text{row.name}, row.side, row.scale, row.origin_x,
                      row.origin_z, Blob{samples}},
                     row.damage);
  }

  const auto maps = db.all_maps();
  if (!maps) {
    check(maps.error().is<persist::world_error::Sql>());
    return 0;
  }
  for (const auto& [mod_id, name, map] : *maps) {
    check(map.side >= 1 && map.side <= detgen::map::kMaxSide && map.scale >= 1);
    check(map.samples.size() == std::size_t{map.side} * map.side);
  }

  check(db.connection().execute_batch("DELETE FROM mod_maps").has_value());
  for (const auto& [mod_id, name, map] : *maps) check(db.save_map(mod_id, name, map).has_value());
  const auto again = db.all_maps();
  check(again.has_value() && contents(*again) == contents(*maps));
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("mod_maps", test_one_input, initialize);

}  // namespace fuzz_mod_maps
