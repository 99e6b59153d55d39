#include "tests/client/audio/sound_files.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>

namespace client::audio::sound_files {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

Signal sine(std::uint32_t hertz, int channels, std::uint64_t frames, float amplitude) {
  return Signal{hertz, channels, frames, [hertz, amplitude](std::uint64_t i, int) {
                  return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                                 static_cast<double>(i) / hertz));
                }};
}

namespace {

void append_page(Bytes& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

}  // namespace

Bytes ogg_vorbis(const Signal& signal, float quality) {
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, signal.channels, static_cast<long>(signal.hertz), quality) !=
      0) {
    throw std::runtime_error("vorbis encoder set-up failed");
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 7);

  Bytes out;
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &header, &comments, &codebooks);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &codebooks);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) append_page(out, page);

  const auto drain = [&] {
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        // Small pages, so that a test can damage one among many.
        while (ogg_stream_pageout_fill(&stream, &page, 1024) != 0) append_page(out, page);
      }
    }
  };
  constexpr std::uint64_t kChunk = 4096;
  for (std::uint64_t at = 0; at < signal.frames; at += kChunk) {
    const auto n = static_cast<int>(std::min(kChunk, signal.frames - at));
    float** planes = vorbis_analysis_buffer(&dsp, n);
    for (int c = 0; c < signal.channels; ++c) {
      for (int i = 0; i < n; ++i) planes[c][i] = signal.wave(at + static_cast<std::uint64_t>(i), c);
    }
    vorbis_analysis_wrote(&dsp, n);
    drain();
  }
  vorbis_analysis_wrote(&dsp, 0);
  drain();
  while (ogg_stream_flush(&stream, &page) != 0) append_page(out, page);

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

Bytes ogg_page_with(std::string_view packet_bytes) {
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  Bytes body(packet_bytes.begin(), packet_bytes.end());
  ogg_packet packet{};
  packet.packet = body.data();
  packet.bytes = static_cast<long>(body.size());
  packet.b_o_s = 1;
  ogg_stream_packetin(&stream, &packet);
  Bytes out;
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) append_page(out, page);
  ogg_stream_clear(&stream);
  return out;
}

std::vector<PageSpan> ogg_pages(std::span<const std::uint8_t> file) {
  std::vector<PageSpan> pages;
  std::size_t at = 0;
  while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
    const std::size_t segments = file[at + 26];
    std::size_t length = 27 + segments;
    for (std::size_t s = 0; s < segments; ++s) length += file[at + 27 + s];
    pages.push_back({at, length});
    at += length;
  }
  return pages;
}

Bytes riff(const std::vector<Chunk>& chunks, bool pad_last) {
  Bytes body;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    body.insert(body.end(), chunk.id.begin(), chunk.id.end());
    put32(body, static_cast<std::uint32_t>(chunk.body.size()));
    body.insert(body.end(), chunk.body.begin(), chunk.body.end());
    const bool last = i + 1 == chunks.size();
    if (chunk.body.size() % 2 == 1 && (pad_last || !last)) body.push_back(0);
  }
  Bytes out{'R', 'I', 'F', 'F'};
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes format_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t hertz,
                  std::uint16_t bits) {
  Bytes out;
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  put16(out, tag);
  put16(out, channels);
  put32(out, hertz);
  put32(out, hertz * block);
  put16(out, block);
  put16(out, bits);
  return out;
}

Bytes extensible_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t hertz,
                      std::uint16_t bits, std::uint32_t mask) {
  Bytes out = format_body(0xfffe, channels, hertz, bits);
  put16(out, 22);
  put16(out, bits);
  put32(out, mask);
  put16(out, sub_tag);
  // The rest of the sub-format GUID: 0000-0010-8000-00aa00389b71.
  const std::uint8_t rest[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                               0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  out.insert(out.end(), std::begin(rest), std::end(rest));
  return out;
}

}  // namespace client::audio::sound_files
