// A chunk or summary request waiting in the endpoint's shared state, with the one-shot
// channel its answer travels back on. Networking code only (it brings in Asio).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/world/coords.h"
#include "core/proto/records.h"
#include "net/runtime/oneshot.h"

namespace orrvik_server::transport::endpoint {

/// The answer to one request.
struct Served {
  std::vector<std::uint8_t> bytes;                 // the chunk blob, or the summary's bytes
  std::optional<std::vector<std::uint8_t>> fluid;  // the chunk's fluid payload
  std::optional<orrvik_core::proto::ChunkFog> fog;
  bool dark = false;                                // dark without light propagation
  std::array<std::uint8_t, 3> tint{128, 128, 128};  // red, green, blue
  // Broadcasts sent before the chunk was read: every edit among them is in `bytes`. A
  // client that missed broadcasts from this number on still lacks some of them.
  std::uint64_t broadcasts = 0;

  bool operator==(const Served&) const = default;
};

/// One request; dropping it unanswered closes its channel.
struct ChunkRequest {
  std::string domain;
  runtime::OneshotSender<std::optional<Served>> reply;
  orrvik_core::ChunkPos position;
  std::optional<std::uint8_t> summary;  // none: the chunk; else the summary of that level
};

}  // namespace orrvik_server::transport::endpoint
