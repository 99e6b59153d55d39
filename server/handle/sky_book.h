// The registered skies, built once at start: which sky each domain uses (its own, its
// template's, else the default), the world's day length, and the sky table a client in a
// domain receives, from the book or from a sky a mod set on the domain at run time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/proto/records.h"
#include "core/script/lua_vm/records.h"
#include "server/endpoint/services.h"

namespace orrvik_server::skies {

/// The cave fog of a table for a domain without any sky.
inline constexpr std::array<float, 3> kNoSkyCaveFog{0.05f, 0.05f, 0.06f};

/// The sky one domain uses, as clients receive it.
struct SkyWire {
  std::vector<orrvik_core::proto::SkyFrame> frames;  // in registration order, unsorted
  float start_time = 0;                              // where a fresh world's day starts, 0..1
  std::array<float, 3> cave_fog{};                   // fog colour where no sky reaches
  bool operator==(const SkyWire&) const = default;
};

/// The book of registered skies; never changed after start, read without a lock.
class SkyBook final : public transport::endpoint::SkyBook {
 public:
  /// The book of `skies`, in registration order: a domain-less sky becomes the default
  /// (the later wins) and always sets the day length; a domain sky replaces an earlier one
  /// for its domain and sets the day length only while none is set.
  static SkyBook from_registered(std::span<const orrvik_core::script::vm::Sky> skies);

  /// The sky of `domain`: its own, else (for an instance "template/...") its template's,
  /// else the default; none when there is none of these.
  const SkyWire* wire_for(std::string_view domain) const;

  /// The table of `domain` at `position`: the override's frames and fog when given, else
  /// the domain's sky's, else no frames, day length 0 and `kNoSkyCaveFog`.
  orrvik_core::proto::ServerMessage::SkyTable table_for_with(
      std::string_view domain, const orrvik_core::sky::UniversalPos& position,
      const std::optional<orrvik_core::domain::DomainSky>& override_sky) const override;
  std::uint32_t day_length_ticks() const override { return day_length; }

  /// Whether the book holds a default or a domain sky.
  bool any() const { return default_sky.has_value() || !by_domain.empty(); }
  /// The start time of the default sky, else of the domain sky whose id sorts first
  /// (byte order); none without a sky.
  std::optional<float> clock_start_time() const;

  std::optional<SkyWire> default_sky;                     // for domains without their own
  std::map<std::string, SkyWire, std::less<>> by_domain;  // by domain or template id
  std::uint32_t day_length = 0;                           // ticks; 0: the world has no day
};

}  // namespace orrvik_server::skies
