// Arbitrary bytes as a sound file: never a crash or a throw; what decodes is within the caps,
// holds whole frames and only finite samples.
#include <cmath>
#include <cstdlib>

#include "client/audio/decode.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_sound {

using namespace client::audio;

// The network side's caps, but a short length, so a fuzzed stream cannot decode for long.
constexpr ingest::Limits kLimits{4'194'304, 48'000, 192'000, 8};

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  for (const auto seeking : {ingest::Seeking::Allowed, ingest::Seeking::Off}) {
    const auto result = ingest::decode(bytes, kLimits, seeking);
    if (!result) {
      if (result.error().message().empty()) std::abort();
      continue;
    }
    const ingest::Decoded& sound = *result;
    if (sound.channels == 0 || sound.channels > kLimits.channels || sound.hertz == 0 ||
        sound.hertz > kLimits.hertz || sound.samples.empty() ||
        sound.samples.size() % sound.channels != 0 ||
        sound.samples.size() > kLimits.frames * sound.channels) {
      std::abort();
    }
    for (const float s : sound.samples) {
      if (!std::isfinite(s)) std::abort();
    }
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("sound", test_one_input);

}  // namespace fuzz_sound
