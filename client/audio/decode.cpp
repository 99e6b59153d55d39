/*
 * Runs a decoder behind a catch-all, so a throw becomes an error value for one sound; errors the
 * decoder returns pass through unchanged.
 */
#include "client/audio/decode.h"

#include <string>

namespace client::audio {

std::expected<ingest::Decoded, ingest::AudioError> detail::decode_isolated_with(
    DecodeFn decode, std::span<const std::uint8_t> bytes, const ingest::Limits& limits) {
  try {
    // `Allowed` lets the Ogg path check a declared length before decoding.
    return decode(bytes, limits, ingest::Seeking::Allowed);
  } catch (...) {
    return std::unexpected(ingest::AudioError::Malformed{std::string(kDecoderPanicText)});
  }
}

std::expected<ingest::Decoded, ingest::AudioError> decode_isolated(
    std::span<const std::uint8_t> bytes, const ingest::Limits& limits) {
  return detail::decode_isolated_with(ingest::decode, bytes, limits);
}

}  // namespace client::audio
