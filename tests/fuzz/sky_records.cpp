// Arbitrary bytes as the records a client receives for weather, particles, badges and
// lightning (the first byte picks the record): never a crash or a huge allocation;
// whatever decodes re-encodes stably; once sanitised, the server message carrying it
// passes the client's validation; and a bolt that passes its check grows a bounded,
// finite path and a brightness within 0..1.
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/world/atmosphere.h"
#include "core/world/lightning.h"
#include "core/world/particle.h"
#include "core/base/codec.h"
#include "core/proto/validate.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_sky_records {

using namespace orrvik_core;

void check(bool ok) {
  if (!ok) std::abort();
}

// Decodes a T from the front of `in` and checks that it re-encodes stably; longer varint
// forms decode but re-encode shorter, so the second round trip is compared.
template <class T>
std::optional<T> decoded(std::span<const std::uint8_t> in) {
  auto value = proto::decode_prefix<T>(in);
  if (!value) return std::nullopt;
  const auto once = proto::encode_to_vec(*value);
  const auto again = proto::decode_prefix<T>(once);
  check(again.has_value() && proto::encode_to_vec(*again) == once);
  return std::move(*value);
}

// The client's validation of the server message carrying `record`.
template <class Message, class Record>
void passes(Record record) {
  check(
      proto::validate_server_message(proto::ServerMessage{Message{std::move(record)}}).has_value());
}

bool finite(const lightning::Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

void bolt(const lightning::Lightning& b) {
  const auto sanitised = lightning::sanitise_lightning(lightning::Strike{{}, b, 0, {}}).bolt;
  check(sanitised.is_valid());
  passes<proto::ServerMessage::Lightning>(sanitised);
  // Paths and flicker of any bolt are bounded; of a valid one, finite.
  const auto path = lightning::build_path(b);
  check(path.size() >= lightning::kMainSegments && path.size() <= lightning::kMaxSegments);
  check((path.size() - lightning::kMainSegments) % lightning::kBranchSegments == 0);
  (void)lightning::brightness(b, 0.5f);
  if (!b.is_valid()) return;
  for (const lightning::Segment& s : path) check(finite(s.start) && finite(s.end));
  for (const float t : {-1.0f, 0.0f, 0.5f, static_cast<float>(b.ticks) - 0.001f}) {
    const float v = lightning::brightness(b, t);
    check(v >= 0.0f && v <= 1.0f);
  }
}

particle::Burst burst(const particle::Burst& b) {
  auto sanitised = particle::sanitise(particle::Emission{{}, b, 0, {}}).burst;
  check(sanitised.is_valid());
  return sanitised;
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      if (const auto bursts = decoded<std::vector<particle::Burst>>(in)) {
        std::vector<particle::Burst> sanitised;
        for (const particle::Burst& b : *bursts) {
          if (sanitised.size() < proto::kMaxBursts) sanitised.push_back(burst(b));
        }
        passes<proto::ServerMessage::Particles>(std::move(sanitised));
      }
      break;
    case 1:
      (void)decoded<particle::Badge>(in);
      break;
    case 2:
      if (const auto b = decoded<lightning::Lightning>(in)) bolt(*b);
      break;
    case 3:
      if (const auto m = decoded<std::optional<atmosphere::SkyModifier>>(in); m && *m) {
        const auto s = atmosphere::sanitise(**m);
        passes<proto::ServerMessage::SkyModifier>(std::optional{s});
      }
      break;
    case 4:
      (void)decoded<atmosphere::Flash>(in);
      break;
    case 5:
      if (const auto p = decoded<std::optional<atmosphere::Precipitation>>(in); p && *p) {
        const auto s = atmosphere::sanitise_precipitation(**p);
        passes<proto::ServerMessage::Precipitation>(std::optional{s});
      }
      break;
    case 6:
      (void)decoded<std::optional<atmosphere::Rainbow>>(in);
      break;
    case 7:
      if (const auto c = decoded<std::optional<atmosphere::CloudLayer>>(in); c && *c) {
        (void)(*c)->is_valid();
        passes<proto::ServerMessage::CloudLayer>(std::optional{atmosphere::sanitise_clouds(**c)});
      }
      break;
    case 8:
      if (const auto c = decoded<std::optional<atmosphere::Clouds>>(in); c && *c) {
        const auto s = atmosphere::sanitise_cloud_state(**c);
        passes<proto::ServerMessage::Clouds>(std::optional{s});
      }
      break;
    default:
      if (const auto m = decoded<std::optional<atmosphere::CloudMap>>(in); m && *m) {
        if (const auto kept = atmosphere::sanitise_cloud_map(**m)) {
          const std::size_t cells = std::size_t{kept->size} * kept->size;
          check(kept->size >= 1 && kept->size <= atmosphere::kMaxCloudMapSize &&
                kept->cover.size() == cells && kept->darkness.size() == cells);
          passes<proto::ServerMessage::CloudMap>(kept);
        }
      }
      break;
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("sky_records", test_one_input);

}  // namespace fuzz_sky_records
