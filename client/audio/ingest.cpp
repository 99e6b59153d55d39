#include "client/audio/ingest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <vorbis/vorbisfile.h>

#include "client/audio/ogg_walk.h"
#include "client/audio/wav.h"

namespace client::audio::ingest {

std::string audio_error::TooLarge::message() const {
  return fmt::format("sound is {} bytes, over the {}-byte limit", size, limit);
}
std::string audio_error::Unreadable::message() const {
  return (container == Container::Wav ? "not a readable WAV file: "
                                      : "not a readable Ogg stream: ") +
         text;
}
std::string audio_error::NoTrack::message() const {
  return "the file has no audio track";
}
std::string audio_error::OverLimit::message() const {
  return fmt::format("sound declares {} {}, over the limit of {}", declared, word, limit);
}
std::string audio_error::Malformed::message() const {
  return "the audio stream is malformed: " + text;
}

std::expected<void, AudioError> check_declared(std::uint64_t channels, std::uint64_t hertz,
                                               std::optional<std::uint64_t> frames,
                                               const Limits& limits) {
  if (channels > limits.channels) {
    return std::unexpected(AudioError::OverLimit{channels, limits.channels, "channels"});
  }
  if (hertz > limits.hertz) {
    return std::unexpected(AudioError::OverLimit{hertz, limits.hertz, "hertz"});
  }
  if (frames && *frames > limits.frames) {
    return std::unexpected(AudioError::OverLimit{*frames, limits.frames, "frames"});
  }
  return {};
}

namespace {

constexpr std::string_view kNoSamples = "no samples decoded";
// Frames asked of the Vorbis reader at a time: it answers at most one packet's worth.
constexpr int kReadFrames = 4096;

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The display texts of the Vorbis reader's error codes.
std::string vorbis_text(long code) {
  switch (code) {
    case OV_EREAD:
      return "a read from the stream failed";
    case OV_EFAULT:
      return "the Vorbis reader failed internally";
    case OV_EIMPL:
      return "the stream uses a Vorbis feature that is not implemented";
    case OV_EINVAL:
      return "the Vorbis reader was asked for something invalid";
    case OV_ENOTVORBIS:
      return "the stream holds no Vorbis data";
    case OV_EBADHEADER:
      return "a Vorbis header is invalid";
    case OV_EVERSION:
      return "the Vorbis version is not supported";
    case OV_ENOTAUDIO:
      return "a packet is not audio";
    case OV_EBADPACKET:
      return "a packet is invalid";
    case OV_EBADLINK:
      return "a link of the stream is corrupt";
    case OV_ENOSEEK:
      return "the stream cannot seek";
    default:
      return fmt::format("the Vorbis reader failed with code {}", code);
  }
}

// The file as the Vorbis reader's byte stream.
struct Memory {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

std::size_t memory_read(void* into, std::size_t size, std::size_t count, void* source) {
  auto* memory = static_cast<Memory*>(source);
  if (size == 0) return 0;
  const std::size_t left = memory->bytes.size() - memory->at;
  const std::size_t items = std::min(count, left / size);
  std::memcpy(into, memory->bytes.data() + memory->at, items * size);
  memory->at += items * size;
  return items;
}

std::expected<Decoded, AudioError> decode_ogg(std::span<const std::uint8_t> bytes,
                                              const Limits& limits, Seeking seeking) {
  // Our own walk first: the Vorbis library trusts the headers it parses, and would set up
  // every stream chained after this one.
  const ogg::Walk walk = ORRVIK_TRY(ogg::walk(bytes, limits.frames));
  const std::uint64_t channels = walk.identity.channels;
  const std::optional<std::uint64_t> declared =
      seeking == Seeking::Allowed ? walk.frames : std::nullopt;
  ORRVIK_TRY(check_declared(channels, walk.identity.hertz, declared, limits));

  // An owned copy of what the walk lets the library read: it keeps reading while the
  // caller's buffer may go. It reads forwards only (no seek callbacks).
  const std::vector<std::uint8_t> owned(bytes.begin(),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(walk.readable));
  Memory memory{owned, 0};
  const ov_callbacks callbacks{memory_read, nullptr, nullptr, nullptr};
  OggVorbis_File file;
  if (const int opened = ov_open_callbacks(&memory, &file, nullptr, 0, callbacks); opened != 0) {
    return std::unexpected(AudioError::Unreadable{vorbis_text(opened)});
  }
  std::unique_ptr<OggVorbis_File, decltype(&ov_clear)> file_owner(&file, ov_clear);
  const vorbis_info* info = ov_info(&file, 0);
  if (info == nullptr || static_cast<std::uint64_t>(info->channels) != channels) {
    return std::unexpected(AudioError::NoTrack{});
  }

  std::uint64_t cap = 0;
  const bool capped = !__builtin_mul_overflow(limits.frames, channels, &cap);
  Decoded out;
  out.hertz = walk.identity.hertz;
  out.channels = static_cast<std::uint16_t>(channels);
  // The declared length passed its cap: room for it up front, not a growing copy, but no
  // more than the packets the library may read can make.
  if (declared) out.samples.reserve(std::min(*declared, walk.most_frames) * channels);
  for (;;) {
    int wanted = kReadFrames;
    if (capped) {
      wanted = static_cast<int>(
          std::min<std::uint64_t>(kReadFrames, (cap - out.samples.size()) / channels));
    }
    if (wanted == 0) break;  // a cap of no frames
    float** planes = nullptr;
    int link = 0;
    const long got = ov_read_float(&file, &planes, wanted, &link);
    if (got == 0) break;
    if (got == OV_HOLE) continue;  // a damaged or missing page: its packets are skipped
    if (got < 0) return std::unexpected(AudioError::Malformed{vorbis_text(got)});
    // The walk ended the bytes before any chained stream: every frame is of this track.
    // Sized for this packet's frames, whatever the packets before it held.
    const std::size_t at = out.samples.size();
    out.samples.resize(at + static_cast<std::size_t>(got) * channels);
    float* into = out.samples.data() + at;
    for (long frame = 0; frame < got; ++frame) {
      for (std::uint64_t c = 0; c < channels; ++c) *into++ = finite_sample(planes[c][frame]);
    }
    if (capped && out.samples.size() >= cap) {
      out.samples.resize(cap);
      break;
    }
  }
  if (out.samples.empty()) return std::unexpected(AudioError::Malformed{std::string(kNoSamples)});
  return out;
}

}  // namespace

std::expected<Decoded, AudioError> decode(std::span<const std::uint8_t> bytes, const Limits& limits,
                                          Seeking seeking) {
  if (bytes.size() > limits.bytes) {
    return std::unexpected(AudioError::TooLarge{bytes.size(), limits.bytes});
  }
  if (starts_with(bytes, 0, "OggS")) return decode_ogg(bytes, limits, seeking);
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WAVE")) {
    const wav::Chunks chunks = ORRVIK_TRY(wav::walk(bytes));
    return wav::decode(chunks, limits);
  }
  return std::unexpected(AudioError::Unreadable{"not an Ogg or WAV container"});
}

}  // namespace client::audio::ingest
