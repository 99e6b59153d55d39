// The decoders the offers reach, as one table: the connection uses the engine's own, a
// test fills it with decoders that succeed, fail or throw. Every entry answers the value
// or the display text of its decoder's error; `guarded` turns a decoder that throws into
// that decoder's own failure text, so a broken decoder costs only its asset.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/audio/decode.h"
#include "client/audio/sound.h"
#include "client/texture/image.h"
#include "core/model/ingest.h"
#include "core/model/model.h"

namespace client::net {

/// A decoded value, or the display text of the decoder's error.
template <class T>
using Decoded = std::expected<T, std::string>;

using ModelLimits = orrvik_core::model::ingest::ModelLimits;
/// Models from a server.
inline constexpr ModelLimits kModelLimits = orrvik_core::model::ingest::kClientModelLimits;
/// Sounds from a server.
inline constexpr audio::ingest::Limits kSoundLimits{4'194'304, 2'880'000, 192'000, 8};

/// What a decoder that throws counts as.
inline constexpr std::string_view kTexturePanicText =
    "the texture decoder panicked; this texture has been disabled";
inline constexpr std::string_view kModelPanicText = "the model parser panicked";
inline constexpr std::string_view kSoundPanicText = "the sound decoder panicked";

/// One decoder of each kind the offers use.
struct Decoders {
  /// PNG bytes to an image (pictures, model textures, block textures).
  std::function<Decoded<texture::Image>(std::span<const std::uint8_t>)> image;
  /// A binary glTF file to a model.
  std::function<Decoded<orrvik_core::model::Model>(std::span<const std::uint8_t>,
                                                   const ModelLimits&)>
      model;
  /// An Ogg Vorbis or WAV file to samples.
  std::function<Decoded<audio::ingest::Decoded>(std::span<const std::uint8_t>,
                                             const audio::ingest::Limits&)>
      sound;

  /// The engine's decoders.
  static std::shared_ptr<const Decoders> standard();
};

/// Runs `decode`; an exception escaping it becomes `panic_text`.
template <class F>
auto guarded(std::string_view panic_text, F&& decode) noexcept -> decltype(decode()) {
  try {
    return decode();
  } catch (...) {
    return std::unexpected(std::string(panic_text));
  }
}

}  // namespace client::net
