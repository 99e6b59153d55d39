// Our own reading of the three Vorbis headers, before the Vorbis library sees them. The
// library trusts what a setup header declares: a codebook of 8,388,607 entries makes it
// allocate and fill 8 MiB, and size a stack array by it, before anything refuses the file.
// This reads every field the library reads, in its order and with its refusals, and
// refuses any table past bounds that real encoders stay far below (see vorbis_setup.cpp).
//
//   identification (30 bytes): 0x01 "vorbis", version u32 = 0, channels u8, rate u32,
//     three bitrates u32, block sizes as two 4-bit exponents (short, long), framing bit
//   comment: 0x03 "vorbis", vendor length u32 and text, count u32, each a length u32 and
//     text, framing bit
//   setup: 0x05 "vorbis", then a bit stream, low bit first: codebooks, time-domain
//     transforms, floors, residues, mappings, modes, framing bit
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace client::audio::ingest::vorbis {

/// What the identification header declares.
struct Identity {
  std::uint32_t channels = 0;     // 1..255
  std::uint32_t hertz = 0;        // the sample rate, 1..2^32-1
  std::uint32_t short_block = 0;  // samples in a short block, 64..8192
  std::uint32_t long_block = 0;   // samples in a long block, short_block..8192
};

/// How large a setup header is, in the figures its bounds are on.
struct Figures {
  std::uint32_t codebooks = 0;       // codebooks declared
  std::uint32_t max_entries = 0;     // entries of the largest codebook
  std::uint32_t max_dimensions = 0;  // dimensions of the widest codebook
  std::uint64_t table_bytes = 0;     // the decoder's tables for them, estimated (see .cpp)
  std::uint32_t floors = 0;
  std::uint32_t residues = 0;
  std::uint32_t mappings = 0;
  std::uint32_t modes = 0;
};

/// What decoding an audio packet needs from the setup header.
struct Setup {
  Figures figures;
  std::vector<bool> long_modes;  // per mode: whether it uses the long block
};

/// A header refused, with the reason as display text.
using Refusal = std::string;

/// The identification header (the whole packet). Errors: the reason when it is not a
/// Vorbis identification header, its version is not 0, or its block sizes are outside
/// 64..8192 or the short one is over the long one.
[[nodiscard]] std::expected<Identity, Refusal> read_identity(std::span<const std::uint8_t> packet);

/// The comment header. Errors: the reason when it is not one, its texts run past its end,
/// or it holds more comments than this accepts.
[[nodiscard]] std::expected<void, Refusal> read_comments(std::span<const std::uint8_t> packet);

/// The setup header of a stream of `channels` channels. Errors: the reason for the first
/// field the Vorbis library would refuse or that passes a bound of this reader.
[[nodiscard]] std::expected<Setup, Refusal> read_setup(std::span<const std::uint8_t> packet,
                                                       std::uint32_t channels);

/// The frames an audio packet whose first byte is `first` can add to the output: half its
/// block, or 0 for a packet the decoder refuses without decoding (not audio, no such mode).
[[nodiscard]] std::uint32_t packet_frames(std::uint8_t first, const Setup& setup,
                                          const Identity& identity);

/// Largest accepted comment and setup headers, in bytes.
inline constexpr std::size_t kMaxCommentBytes = 1 << 20;
inline constexpr std::size_t kMaxSetupBytes = 256 << 10;

}  // namespace client::audio::ingest::vorbis
