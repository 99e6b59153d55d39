// The sky book: built from the registered skies, asked for a domain's sky and table.
#include "server/handle/sky_book.h"

#include <utility>

namespace orrvik_server::skies {

// Turns the registered skies into wire records once, then answers lookups from them. A table
// copies its frames and fog from the sky found, or from a sky set at run time, but takes the day
// length from the book in both cases, so a run-time sky cannot change how long the world's day is.
SkyBook SkyBook::from_registered(std::span<const orrvik_core::script::vm::Sky> skies) {
  SkyBook book;
  for (const auto& sky : skies) {
    SkyWire wire{orrvik_core::proto::sky_frames(sky.keyframes), sky.start_time, sky.cave_fog};
    if (!sky.domain) {
      book.day_length = sky.day_length_ticks;
      book.default_sky = std::move(wire);
      continue;
    }
    // Zero stands for not set: domain skies of 24000 and then 12000 ticks leave 24000, while a
    // default sky overwrites it wherever it comes in the list.
    if (book.day_length == 0) book.day_length = sky.day_length_ticks;
    book.by_domain.insert_or_assign(*sky.domain, std::move(wire));
  }
  return book;
}

const SkyWire* SkyBook::wire_for(std::string_view domain) const {
  if (const auto it = by_domain.find(domain); it != by_domain.end()) return &it->second;
  // The cut is at the first slash, so "a/b/c" falls back to "a" and never to "a/b".
  if (const auto slash = domain.find('/'); slash != std::string_view::npos) {
    // An instance takes its template's sky.
    if (const auto it = by_domain.find(domain.substr(0, slash)); it != by_domain.end())
      return &it->second;
  }
  return default_sky ? &*default_sky : nullptr;
}

orrvik_core::proto::ServerMessage::SkyTable SkyBook::table_for_with(
    std::string_view domain, const orrvik_core::sky::UniversalPos& position,
    const std::optional<orrvik_core::domain::DomainSky>& override_sky) const {
  orrvik_core::proto::ServerMessage::SkyTable table;
  table.world_position = position;
  if (override_sky) {
    table.day_length_ticks = day_length;
    table.frames = orrvik_core::proto::sky_frames(override_sky->keyframes);
    table.cave_fog = override_sky->cave_fog;
    return table;
  }
  if (const SkyWire* wire = wire_for(domain)) {
    table.day_length_ticks = day_length;
    table.frames = wire->frames;
    table.cave_fog = wire->cave_fog;
    return table;
  }
  table.cave_fog = kNoSkyCaveFog;
  return table;
}

std::optional<float> SkyBook::clock_start_time() const {
  if (default_sky) return default_sky->start_time;
  if (!by_domain.empty()) return by_domain.begin()->second.start_time;
  return std::nullopt;
}

}  // namespace orrvik_server::skies
