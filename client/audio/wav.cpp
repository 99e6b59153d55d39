/*
 * Turns a RIFF/WAVE file held in memory into float samples in two steps. walk checks the container
 * and returns spans that point into the caller's bytes, so those bytes must outlive the Chunks.
 * decode then reads the format fields, settles the encoding and converts the data one sample at a
 * time. It makes room for samples only after the encoding, the block size and the declared limits
 * have passed. decode relies on walk having refused a file with zero channels.
 */
#include "client/audio/wav.h"

#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/base/little_endian.h"

namespace client::audio::ingest::wav {
namespace {

using orrvik_core::load_le;

constexpr std::uint16_t kPcm = 0x0001;
constexpr std::uint16_t kFloat = 0x0003;
// Says only that the real tag lies at offset 24. decode swaps it for that tag before calling
// encoding_of, which refuses 0xfffe like any other unknown tag.
constexpr std::uint16_t kExtensible = 0xfffe;
// Length of the format body that holds the extensible fields through the sub-format tag.
constexpr std::size_t kExtensibleFormatBytes = 26;
constexpr std::size_t kPlainFormatBytes = 16;

AudioError unreadable(std::string text) {
  return AudioError::Unreadable{std::move(text), Container::Wav};
}

AudioError refused(std::string_view rule) {
  return unreadable(std::string(kWavRefusal) + std::string(rule));
}

// Both arguments must hold at least 4 bytes, since the length of neither is checked here.
bool id_is(std::span<const std::uint8_t> at, std::string_view id) {
  return std::memcmp(at.data(), id.data(), 4) == 0;
}

// How one sample is stored.
struct Encoding {
  std::uint16_t tag = 0;   // kPcm or kFloat
  std::uint16_t bits = 0;  // 8, 16, 24, 32 (PCM) or 32, 64 (float)
};

// Dividing by the size of the most negative value maps it to exactly -1. In 8 bits, 0 gives -1 and
// 255 gives 127/128, just under 1.
float pcm_sample(const std::uint8_t* p, std::uint16_t bits) {
  switch (bits) {
    case 8:  // unsigned, 128 is silence
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(load_le<std::uint16_t>({p, 2}))) /
             32768.0f;
    case 24: {
      // Sign-extended from the top byte.
      const std::uint32_t raw =
          std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
      // The left shift puts bit 23 in the sign position and the signed right shift copies it down:
      // bytes 00 00 80 become 0x80000000, then -8388608, which is -1.0.
      const auto value = static_cast<std::int32_t>(raw << 8) >> 8;
      return static_cast<float>(value) / 8388608.0f;
    }
    // Only 32 bits arrive here, because encoding_of admits no other width. Narrowing to float
    // rounds, so 2147483647 comes out as exactly 1.0.
    default:
      return static_cast<float>(
          static_cast<double>(static_cast<std::int32_t>(load_le<std::uint32_t>({p, 4}))) /
          2147483648.0);
  }
}

// A double is narrowed first, so finite_sample judges the float that will be stored and not the
// wider input.
float float_sample(const std::uint8_t* p, std::uint16_t bits) {
  if (bits == 32) return finite_sample(std::bit_cast<float>(load_le<std::uint32_t>({p, 4})));
  return finite_sample(static_cast<float>(std::bit_cast<double>(load_le<std::uint64_t>({p, 8}))));
}

std::expected<Encoding, AudioError> encoding_of(std::uint16_t tag, std::uint16_t bits) {
  const bool pcm = tag == kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool real = tag == kFloat && (bits == 32 || bits == 64);
  if (pcm || real) return Encoding{tag, bits};
  if (tag != kPcm && tag != kFloat) {
    return std::unexpected(
        unreadable(fmt::format("the WAV encoding 0x{:04x} is not supported", tag)));
  }
  return std::unexpected(unreadable(
      fmt::format("{}-bit samples of the WAV encoding 0x{:04x} are not supported", bits, tag)));
}

}  // namespace

std::expected<Chunks, AudioError> walk(std::span<const std::uint8_t> file) {
  const std::uint64_t n = file.size();
  // The subtraction needs the 12 bytes the caller guarantees. It is done in 64 bits, so a file
  // longer than 2^32 + 7 bytes can never match.
  if (load_le<std::uint32_t>(file.subspan(4)) != n - 8) {
    return std::unexpected(refused("the RIFF size does not match the file"));
  }
  Chunks found;
  int formats = 0;
  bool has_data = false;
  // 64-bit offsets: p + 8 + L cannot wrap for any 32-bit L.
  std::uint64_t p = 12;
  while (p < n) {
    if (p + 8 > n) return std::unexpected(refused("a chunk header runs past the end"));
    const auto header = file.subspan(p, 8);
    const std::uint64_t length = load_le<std::uint32_t>(header.subspan(4));
    if (p + 8 + length > n) return std::unexpected(refused("a chunk runs past the end"));
    const auto body = file.subspan(p + 8, length);
    if (id_is(header, "fmt ")) {
      ++formats;
      // A repeated chunk overwrites the span, which does no harm because the count refuses the
      // file after the loop.
      found.format = body;
    } else if (id_is(header, "data") && !has_data) {
      has_data = true;
      found.data = body;
    }
    // An odd body is followed by a pad byte; a last chunk without it still ends the walk.
    p += 8 + length + (length & 1);
  }
  if (formats != 1) return std::unexpected(refused("there is not exactly one format chunk"));
  if (!has_data) return std::unexpected(refused("there is no data chunk"));
  const auto& format = found.format;
  // The length test must stay first: it guards the reads at offsets 2 and 4.
  if (format.size() < 8 || load_le<std::uint16_t>(format.subspan(2)) == 0 ||
      load_le<std::uint32_t>(format.subspan(4)) == 0) {
    return std::unexpected(AudioError::NoTrack{});
  }
  return found;
}

std::expected<Decoded, AudioError> decode(const Chunks& chunks, const Limits& limits) {
  const auto format = chunks.format;
  if (format.size() < kPlainFormatBytes) {
    return std::unexpected(unreadable("the WAV format chunk is shorter than 16 bytes"));
  }
  std::uint16_t tag = load_le<std::uint16_t>(format);
  const std::uint16_t declared_channels = load_le<std::uint16_t>(format.subspan(2));
  const std::uint32_t hertz = load_le<std::uint32_t>(format.subspan(4));
  const std::uint16_t block = load_le<std::uint16_t>(format.subspan(12));
  const std::uint16_t bits = load_le<std::uint16_t>(format.subspan(14));
  std::uint64_t channels = declared_channels;
  if (tag == kExtensible) {
    if (format.size() < kExtensibleFormatBytes) {
      return std::unexpected(unreadable("the extensible WAV format chunk is too short"));
    }
    const std::uint32_t mask = load_le<std::uint32_t>(format.subspan(20));
    // A mask names one speaker a channel; none leaves the channels unplaced.
    if (mask != 0 && static_cast<std::uint64_t>(std::popcount(mask)) != declared_channels) {
      return std::unexpected(
          unreadable("the WAV channel mask does not name one speaker for each channel"));
    }
    tag = load_le<std::uint16_t>(format.subspan(24));
  }
  const Encoding encoding = ORRVIK_TRY(encoding_of(tag, bits));
  const std::size_t sample_bytes = encoding.bits / 8;
  // With at least one channel, passing this also means block is not zero, which the division below
  // needs. Stereo 24-bit must declare 2 * 3 = 6.
  if (block != channels * sample_bytes) {
    return std::unexpected(
        unreadable("the WAV block size does not match its channels and sample size"));
  }
  // Rounds down, so a partial last frame is dropped: 10 bytes in blocks of 4 give 2 frames.
  const std::uint64_t frames = chunks.data.size() / block;
  ORRVIK_TRY(check_declared(channels, hertz, frames, limits));
  if (frames == 0) return std::unexpected(AudioError::Malformed{"no samples decoded"});

  Decoded out;
  out.hertz = hertz;
  out.channels = static_cast<std::uint16_t>(channels);
  // Cannot overflow, and the loop stays inside the data, because count * sample_bytes is at most
  // the size of the data chunk.
  const std::size_t count = frames * channels;
  out.samples.resize(count);
  const std::uint8_t* p = chunks.data.data();
  for (std::size_t i = 0; i < count; ++i, p += sample_bytes) {
    out.samples[i] =
        encoding.tag == kPcm ? pcm_sample(p, encoding.bits) : float_sample(p, encoding.bits);
  }
  return out;
}

}  // namespace client::audio::ingest::wav
