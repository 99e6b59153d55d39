// Our own RIFF/WAVE reader: the chunk walk that refuses a malformed file with a precise
// reason, and the decoding of integer PCM (8 to 32 bits) and float (32 and 64 bits), plain
// or in the extensible format.
//
//   offset  size  field
//   0       4     "RIFF"
//   4       4     RIFF size = file length - 8
//   8       4     "WAVE"
//   12      ...   chunks: 4-byte id, 4-byte body length L, L bytes, one pad byte when L is odd
//
//   "fmt " body: 0 format tag (u16), 2 channels (u16), 4 sample rate (u32), 8 bytes a second
//   (u32), 12 block size (u16), 14 bits a sample (u16); the extensible tag 0xfffe adds
//   16 extra size (u16), 18 valid bits (u16), 20 channel mask (u32), 24 sub-format GUID
//   whose first two bytes are the real tag.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "client/audio/ingest.h"

namespace client::audio::ingest::wav {

/// The chunks a RIFF/WAVE file was found to hold.
struct Chunks {
  std::span<const std::uint8_t> format;  // body of the one "fmt " chunk
  std::span<const std::uint8_t> data;    // body of the first "data" chunk
};

/// Walks the chunk list of a file that starts with "RIFF", its size and "WAVE" (at least 12
/// bytes). Reads nothing in the format chunk beyond its channel count and sample rate.
/// Errors: `Unreadable` with a rule text after `kWavRefusal` when the RIFF size is not the
/// file's, a chunk header or body runs past the end, the format chunk is missing or
/// repeated, or there is no data chunk; `NoTrack` when the format chunk is under 8 bytes
/// or has no channels or no sample rate.
[[nodiscard]] std::expected<Chunks, AudioError> walk(std::span<const std::uint8_t> file);

/// Decodes the data chunk by the format chunk, after the declared checks against `limits`.
/// Errors: `Unreadable` for an encoding or sample size this does not read, or a format
/// chunk that contradicts itself; `OverLimit` for channels, hertz or frames over their
/// caps; `Malformed` when the data chunk holds no whole frame.
[[nodiscard]] std::expected<Decoded, AudioError> decode(const Chunks& chunks, const Limits& limits);

}  // namespace client::audio::ingest::wav
