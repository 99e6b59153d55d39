#include "client/audio/decode.h"

#include <fmt/format.h>

namespace client::audio {

std::string audio_error::TooLarge::message() const {
  return fmt::format("sound is {} bytes, over the {}-byte limit", bytes, limit);
}

std::string audio_error::OverLimit::message() const {
  return fmt::format("sound declares {} {}, over the limit of {}", value, what, limit);
}

std::expected<DecodedSound, AudioError> decode_isolated(std::span<const std::uint8_t>,
                                                        const SoundLimits&) {
  // Stand-in until the sound decoder arrives: every sound stays silent.
  return std::unexpected(AudioError(audio_error::Malformed{"no sound decoder in this build"}));
}

}  // namespace client::audio
