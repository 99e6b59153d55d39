// Sound decoding of server-sent Ogg Vorbis and WAV files into float samples, under caps
// checked before the samples are made.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "client/audio/sound.h"
#include "core/base/error.h"

namespace client::audio {

/// The caps of one sound, all checked before decoding.
struct SoundLimits {
  std::uint64_t file_bytes = 0;   // the file's length
  std::uint64_t frames = 0;       // samples a channel
  std::uint32_t sample_rate = 0;  // hertz
  std::uint16_t channels = 0;
};

namespace audio_error {

/// The file is over its byte cap.
struct TooLarge {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
  std::string message() const;
};
/// The stream declares more channels, hertz or frames than allowed; `what` names which.
struct OverLimit {
  std::uint64_t value = 0;
  std::string what;  // "channels", "hertz" or "frames"
  std::uint64_t limit = 0;
  std::string message() const;
};
struct NotOgg {
  std::string detail;
  std::string message() const { return "not a readable Ogg stream: " + detail; }
};
struct Malformed {
  std::string detail;
  std::string message() const { return "the audio stream is malformed: " + detail; }
};
struct NoAudioTrack {
  std::string message() const { return "the file has no audio track"; }
};
struct WavRefused {
  std::string detail;
  std::string message() const { return "a WAV this does not accept: " + detail; }
};

}  // namespace audio_error

struct AudioError : orrvik_core::ErrorOf<audio_error::TooLarge, audio_error::OverLimit,
                                         audio_error::NotOgg, audio_error::Malformed,
                                         audio_error::NoAudioTrack, audio_error::WavRefused> {
  using ErrorOf::ErrorOf;
};

/// Decodes an Ogg Vorbis or WAV file within `limits`. Errors: as `AudioError`. Until the
/// sound decoder lands this build refuses every input with `Malformed`.
[[nodiscard]] std::expected<DecodedSound, AudioError> decode_isolated(
    std::span<const std::uint8_t> bytes, const SoundLimits& limits);

}  // namespace client::audio
