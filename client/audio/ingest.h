// Sound decoding: a server-sent Ogg Vorbis or WAV file becomes interleaved float samples, or
// the first rule it breaks. The bytes come from whatever server the player joined, so the
// size, the container, the declared channels, rate and length are all checked before any
// sample is made, and the samples gathered never pass the caller's frame cap.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/audio/sound.h"
#include "core/base/error.h"

namespace client::audio::ingest {

/// The caller's hard caps on one sound.
struct Limits {
  std::size_t bytes = 0;       // largest accepted file
  std::uint64_t frames = 0;    // most sample frames (one sample a channel)
  std::uint32_t hertz = 0;     // highest sample rate
  std::uint16_t channels = 0;  // most channels
};

/// The container a refusal is about.
enum class Container { Ogg, Wav };

namespace audio_error {
/// The file is longer than the byte cap.
struct TooLarge {
  std::size_t size = 0;
  std::size_t limit = 0;
  std::string message() const;
};
/// Not a container this reads, or one it refuses; the text says which, after a prefix
/// naming the container (Ogg also for a file that is neither).
struct Unreadable {
  std::string text;
  Container container = Container::Ogg;
  std::string message() const;
};
/// No track of a codec this decodes, or one without channels or a sample rate.
struct NoTrack {
  std::string message() const;
};
/// The track declares more of `word` ("channels", "hertz" or "frames") than the cap.
struct OverLimit {
  std::uint64_t declared = 0;
  std::uint64_t limit = 0;
  std::string word;
  std::string message() const;
};
/// The stream broke while its packets were read or decoded.
struct Malformed {
  std::string text;
  std::string message() const;
};
}  // namespace audio_error

struct AudioError
    : orrvik_core::ErrorOf<audio_error::TooLarge, audio_error::Unreadable, audio_error::NoTrack,
                           audio_error::OverLimit, audio_error::Malformed> {
  using ErrorOf::ErrorOf;
  using TooLarge = audio_error::TooLarge;
  using Unreadable = audio_error::Unreadable;
  using NoTrack = audio_error::NoTrack;
  using OverLimit = audio_error::OverLimit;
  using Malformed = audio_error::Malformed;
};

/// The rule text of WAV structure refusals stands after this.
inline constexpr std::string_view kWavRefusal = "a WAV this does not accept: ";

/// The declared parameters of a track against the caps, in this order: channels, hertz, then
/// frames when the track declares its length. Errors: `OverLimit` naming the first over.
[[nodiscard]] std::expected<void, AudioError> check_declared(std::uint64_t channels,
                                                             std::uint64_t hertz,
                                                             std::optional<std::uint64_t> frames,
                                                             const Limits& limits);

/// A decoded sample as kept: a non-finite value (a float WAV may hold any bit pattern) is
/// silence, so it never reaches the mixer's filters.
inline float finite_sample(float x) {
  return std::isfinite(x) ? x : 0.0f;
}

/// Whether the Ogg reader may look at the end of the file. With it, the stream's declared
/// length is its last page's granule position; without, the length is unknown and only the
/// frame cap stops the decoding (a test seam: the engine always allows it).
enum class Seeking { Allowed, Off };

/// Decodes `bytes` under `limits`: the size first, then the container by its magic (Ogg
/// Vorbis after our own walk of its pages and headers, or RIFF/WAVE after a walk of its
/// chunks), the declared channels, rate and length, then every packet, stopping at
/// `limits.frames` frames. Pure: no logging, no shared state.
/// Errors: `TooLarge` over `limits.bytes`; `Unreadable` for anything but an Ogg page or a
/// RIFF/WAVE file, a WAV whose chunks are broken or whose encoding is not PCM of 8 to 32
/// bits or float of 32 or 64 bits (with `Container::Wav`), an Ogg stream whose headers our
/// walk refuses (ogg_walk.h) or the Vorbis reader refuses; `NoTrack` when no stream opening
/// the Ogg file is Vorbis, or a track has no channels or rate;
/// `OverLimit` for declared channels, hertz or frames over their caps; `Malformed` when the
/// stream breaks while being read, or when no sample comes out.
[[nodiscard]] std::expected<Decoded, AudioError> decode(std::span<const std::uint8_t> bytes,
                                                        const Limits& limits,
                                                        Seeking seeking = Seeking::Allowed);

}  // namespace client::audio::ingest
