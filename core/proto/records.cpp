/*
 * Copies script sky keyframes into the records sent to clients, and turns a disconnect reason into
 * the sentence a player reads.
 */
#include "core/proto/records.h"

#include <string>

namespace orrvik_core::proto {

namespace {

// Inherits the call operator of every lambda given to it and merges them into one overload set;
// without the using line the call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

SkyFrame sky_frame(const script::vm::SkyKeyframe& k) {
  // The initializers must keep the declaration order of SkyFrame. A field left out here would
  // still compile and take its default, such as 1 for exposure.
  return SkyFrame{.time = k.time,
                  .sky = k.sky,
                  .sun = k.sun,
                  .intensity = k.intensity,
                  .exposure = k.exposure,
                  .tint = k.tint,
                  .offset = k.offset,
                  .contrast = k.contrast,
                  .saturation = k.saturation,
                  .gamma = k.gamma,
                  .stars = k.stars};
}

std::vector<SkyFrame> sky_frames(std::span<const script::vm::SkyKeyframe> keyframes) {
  std::vector<SkyFrame> frames;
  frames.reserve(keyframes.size());
  for (const auto& k : keyframes) frames.push_back(sky_frame(k));
  return frames;
}

std::string DisconnectReason::text() const {
  // The visit needs a handler for each alternative, so a new reason without one fails to compile.
  return std::visit(
      Overloaded{
          [](const VersionMismatch& r) {
            return "this server speaks protocol v" + std::to_string(r.server) +
                   " and this client speaks v" + std::to_string(r.client) +
                   ". One of you needs updating.";
          },
          [](const KeyRefused& r) { return "the server refused your key: " + r.detail; },
          [](const NameClaimed& r) {
            return "`" + r.name + "` is already claimed on this server by someone else's identity";
          },
          [](const NotAllowlisted&) {
            // Wrapped in std::string because all handlers must return the same type, and a bare
            // literal would give a const char pointer.
            return std::string("this server has an allowlist and your identity is not on it");
          },
          [](const ServerFull& r) {
            return "the server is full (" + std::to_string(r.limit) + " players)";
          },
          [](const Rejected& r) {
            return "the server rejected something this client sent: " + r.detail;
          },
          [](const Kicked& r) { return "you were kicked: " + r.reason; },
          [](const ShuttingDown&) { return std::string("the server is shutting down"); },
      },
      value);
}

}  // namespace orrvik_core::proto
