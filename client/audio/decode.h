// The sound decoder as the network side runs it: the decoding of one server-sent file, with
// a failure inside it contained to that one sound.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "client/audio/ingest.h"
#include "client/audio/sound.h"

namespace client::audio {

/// What a decoder that throws counts as, after the "malformed" prefix.
inline constexpr std::string_view kDecoderPanicText =
    "the decoder panicked; this sound is disabled for the session";

/// `ingest::decode` with anything it throws turned into `Malformed` with `kDecoderPanicText`.
/// `decode` is a test seam for the throwing case. Errors: those of `ingest::decode`.
[[nodiscard]] std::expected<ingest::Decoded, ingest::AudioError> decode_isolated(
    std::span<const std::uint8_t> bytes, const ingest::Limits& limits);

namespace detail {
using DecodeFn = std::expected<ingest::Decoded, ingest::AudioError> (*)(
    std::span<const std::uint8_t>, const ingest::Limits&, ingest::Seeking);
/// `decode_isolated` over any decoder.
[[nodiscard]] std::expected<ingest::Decoded, ingest::AudioError> decode_isolated_with(
    DecodeFn decode, std::span<const std::uint8_t> bytes, const ingest::Limits& limits);
}  // namespace detail

}  // namespace client::audio
