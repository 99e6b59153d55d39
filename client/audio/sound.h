// A decoded sound: what the sound decoder yields and the mixer plays.
#pragma once

#include <cstdint>
#include <vector>

namespace client::audio::ingest {

/// Interleaved 32-bit float samples with their rate and channel count.
struct Decoded {
  std::vector<float> samples;  // frames × channels, interleaved (left, right, left, ...)
  std::uint32_t hertz = 0;     // the sample rate the track declares
  std::uint16_t channels = 0;  // 1 to the caller's channel cap

  bool operator==(const Decoded&) const = default;
};

}  // namespace client::audio::ingest
