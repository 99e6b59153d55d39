// A decoded sound: what the sound decoder yields and the mixer plays.
#pragma once

#include <cstdint>
#include <vector>

namespace client::audio {

/// Interleaved 32-bit float samples with their rate and channel count.
struct DecodedSound {
  std::vector<float> samples;  // frames × channels, interleaved
  std::uint32_t rate = 0;      // hertz
  std::uint16_t channels = 0;

  bool operator==(const DecodedSound&) const = default;
};

}  // namespace client::audio
