// Sound files made by the tests: Ogg Vorbis through libvorbisenc, WAVs byte by byte, and
// Ogg streams of pages cut and damaged on purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client::audio::sound_files {

using Bytes = std::vector<std::uint8_t>;

/// `frames` frames of `channels` channels at `hertz`; sample i of channel c is `wave(i, c)`.
struct Signal {
  std::uint32_t hertz = 48'000;
  int channels = 2;
  std::uint64_t frames = 48'000;
  std::function<float(std::uint64_t, int)> wave;
};

/// A quiet 440 Hz sine on every channel.
Signal sine(std::uint32_t hertz, int channels, std::uint64_t frames, float amplitude = 0.25f);

/// `signal` as an Ogg Vorbis stream at quality `quality` (-0.1 to 1).
Bytes ogg_vorbis(const Signal& signal, float quality = 0.0f);

/// One Ogg page holding `packet` as the first packet of a stream (serial 1).
Bytes ogg_page_with(std::string_view packet);

/// One Ogg page with its checksum set, each packet whole on it.
struct RawPage {
  std::uint32_t serial = 1;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;  // 1 continued, 2 opens the stream, 4 ends it
  std::int64_t granule = 0;
  std::vector<Bytes> packets;
};
Bytes raw_page(const RawPage& page);

/// Bits written low first within each byte, as Vorbis packs its headers.
class BitWriter {
 public:
  explicit BitWriter(std::string_view start = {}) : bytes_(start.begin(), start.end()) {}
  BitWriter& put(std::uint32_t value, int bits);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 8;  // bits used in the last byte
};

/// A Vorbis identification header: block sizes 2^`short_exponent` and 2^`long_exponent`.
Bytes vorbis_identification(int channels, std::uint32_t hertz, int short_exponent = 8,
                            int long_exponent = 11);
/// A Vorbis comment header with a vendor and no comments.
Bytes vorbis_comments();
/// An Ogg Vorbis stream of serial `serial`: the identification header alone on the first
/// page, the comment and setup headers on the second, then each of `audio` on a page of
/// its own with granule position `granule` and the page flags `audio_flags`.
Bytes vorbis_stream(const Bytes& identification, const Bytes& comments, const Bytes& setup,
                    const std::vector<Bytes>& audio = {}, std::uint32_t serial = 1,
                    std::int64_t granule = 0, std::uint8_t audio_flags = 0);
/// The three header packets of an Ogg Vorbis file made by `ogg_vorbis`.
std::vector<Bytes> vorbis_headers(std::span<const std::uint8_t> file);

/// Offset and length of every Ogg page in `file`, in order.
struct PageSpan {
  std::size_t at = 0;
  std::size_t length = 0;
};
std::vector<PageSpan> ogg_pages(std::span<const std::uint8_t> file);

/// A RIFF/WAVE file of the given chunks, each an id and a body (padded when odd unless
/// `pad_last` is false for the last one); the RIFF size counts the whole file.
struct Chunk {
  std::string id;
  Bytes body;
};
Bytes riff(const std::vector<Chunk>& chunks, bool pad_last = true);

/// A plain format chunk body (16 bytes).
Bytes format_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t hertz,
                  std::uint16_t bits);
/// An extensible format chunk body (40 bytes) whose sub-format is `sub_tag`.
Bytes extensible_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t hertz,
                      std::uint16_t bits, std::uint32_t mask);

/// Appends `v` low byte first.
void put16(Bytes& out, std::uint16_t v);
void put32(Bytes& out, std::uint32_t v);

}  // namespace client::audio::sound_files
