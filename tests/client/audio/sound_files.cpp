/*
 * Builds sound files in memory as byte vectors, by two routes. One drives libvorbisenc and libogg
 * and gives real encoder output. The other lays out pages, header bits and chunks by hand, so that
 * a caller can state sizes and fields an encoder would not write. Hand-made Vorbis headers are
 * packed by BitWriter, wrapped by raw_page, which adds the lacing and the checksum, and joined
 * into a stream by vorbis_stream. Two readers go the other way and take a file apart into page
 * spans or header packets. The RIFF helpers and raw_page share the little-endian writers.
 */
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

// The low half goes first, so 0x11223344 comes out as 44 33 22 11.
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

Signal sine(std::uint32_t hertz, int channels, std::uint64_t frames, float amplitude) {
  // The phase comes from the frame index rather than a running sum, so the signal has no step
  // where the encoder's chunks meet. The channel argument is ignored.
  return Signal{hertz, channels, frames, [hertz, amplitude](std::uint64_t i, int) {
                  return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                                 static_cast<double>(i) / hertz));
                }};
}

namespace {

// The page only points into buffers that libogg reuses, so its bytes must be copied before the
// next call on that stream.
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
  // A fixed serial, so that it does not differ from run to run.
  ogg_stream_init(&stream, 7);

  Bytes out;
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &header, &comments, &codebooks);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &codebooks);
  // The flush ends the page after the setup header, because Vorbis in Ogg requires audio to begin
  // on a fresh page.
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) append_page(out, page);

  // Runs the encoder until it needs more input. Each analysed block goes through the bitrate
  // manager, which hands back the packets, so this must follow every vorbis_analysis_wrote.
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
  // 4,800 frames go in as 4,096 and then 704.
  for (std::uint64_t at = 0; at < signal.frames; at += kChunk) {
    const auto n = static_cast<int>(std::min(kChunk, signal.frames - at));
    // The buffer belongs to the encoder, holds one array per channel and must be requested anew
    // for each chunk.
    float** planes = vorbis_analysis_buffer(&dsp, n);
    for (int c = 0; c < signal.channels; ++c) {
      for (int i = 0; i < n; ++i) planes[c][i] = signal.wave(at + static_cast<std::uint64_t>(i), c);
    }
    vorbis_analysis_wrote(&dsp, n);
    drain();
  }
  // Writing zero frames marks the end of the input. The encoder then releases the blocks it held
  // back and marks the last packet, so a second drain is needed, and the flush after it writes any
  // page still part full.
  vorbis_analysis_wrote(&dsp, 0);
  drain();
  while (ogg_stream_flush(&stream, &page) != 0) append_page(out, page);

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  // The encoder state refers to info, so info is cleared last.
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

Bytes raw_page(const RawPage& raw) {
  Bytes lacing;
  Bytes body;
  for (const Bytes& packet : raw.packets) {
    // A packet's length is a run of 255s closed by one smaller byte: 600 bytes give 255, 255, 90.
    // An exact multiple still needs the closing byte, so 510 gives 255, 255, 0, and an empty
    // packet gives a single 0.
    std::size_t left = packet.size();
    for (; left >= 255; left -= 255) lacing.push_back(255);
    lacing.push_back(static_cast<std::uint8_t>(left));
    body.insert(body.end(), packet.begin(), packet.end());
  }
  // The header states the segment count in one byte.
  if (lacing.size() > 255) throw std::runtime_error("over 255 segments on one page");
  Bytes header{'O', 'g', 'g', 'S', 0, raw.flags};
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<std::uint8_t>(raw.granule >> (8 * i)));
  put32(header, raw.serial);
  put32(header, raw.sequence);
  // Room for the checksum, bytes 22 to 25. ogg_page_checksum_set fills it in place within header,
  // so header is copied to the result only afterwards.
  put32(header, 0);
  header.push_back(static_cast<std::uint8_t>(lacing.size()));
  header.insert(header.end(), lacing.begin(), lacing.end());
  ogg_page page{header.data(), static_cast<long>(header.size()), body.data(),
                static_cast<long>(body.size())};
  ogg_page_checksum_set(&page);
  Bytes out = header;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Takes the lowest `bits` bits of value, at most 32. Since used_ starts at 8, the first bit opens
// a new byte after any starting text. For example, put(5, 3) then put(1, 2) leaves the byte 0x0d,
// and the next put continues at its bit 5.
BitWriter& BitWriter::put(std::uint32_t value, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << used_);
    ++used_;
  }
  return *this;
}

// The block exponents share one byte, the short one in the low half: 8 and 11 give 0xb8. They are
// not checked, so a test can ask for sizes the format forbids. The closing 1 is the framing bit.
Bytes vorbis_identification(int channels, std::uint32_t hertz, int short_exponent,
                            int long_exponent) {
  BitWriter w(std::string_view("\x01vorbis"));
  w.put(0, 32).put(static_cast<std::uint32_t>(channels), 8).put(hertz, 32);
  w.put(0, 32).put(0, 32).put(0, 32);
  w.put(static_cast<std::uint32_t>(short_exponent), 4)
      .put(static_cast<std::uint32_t>(long_exponent), 4);
  w.put(1, 1);
  return w.bytes();
}

Bytes vorbis_comments() {
  BitWriter w(std::string_view("\x03vorbis"));
  // Vendor length, vendor text, a comment count of zero, then the framing bit.
  w.put(4, 32).put('t', 8).put('e', 8).put('s', 8).put('t', 8).put(0, 32).put(1, 1);
  return w.bytes();
}

Bytes vorbis_stream(const Bytes& identification, const Bytes& comments, const Bytes& setup,
                    const std::vector<Bytes>& audio, std::uint32_t serial, std::int64_t granule,
                    std::uint8_t audio_flags) {
  Bytes out = raw_page({serial, 0, 2, 0, {identification}});
  const Bytes second = raw_page({serial, 1, 0, 0, {comments, setup}});
  out.insert(out.end(), second.begin(), second.end());
  // Sequence numbers run on from the two header pages, as a gap would tell a reader that a page
  // was lost.
  std::uint32_t sequence = 2;
  for (const Bytes& packet : audio) {
    const Bytes page = raw_page({serial, sequence++, audio_flags, granule, {packet}});
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

// Returns fewer than three packets when the file ends or a page cannot be read before the third.
std::vector<Bytes> vorbis_headers(std::span<const std::uint8_t> file) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
  std::memcpy(buffer, file.data(), file.size());
  ogg_sync_wrote(&sync, static_cast<long>(file.size()));
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0);
  std::vector<Bytes> headers;
  ogg_page page;
  while (headers.size() < 3 && ogg_sync_pageout(&sync, &page) == 1) {
    // The stream accepts only pages of its own serial, so the 0 given above is replaced by the
    // serial of the opening page.
    if (ogg_page_bos(&page)) ogg_stream_reset_serialno(&stream, ogg_page_serialno(&page));
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (headers.size() < 3 && ogg_stream_packetout(&stream, &packet) == 1) {
      headers.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
  }
  ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return headers;
}

// Steps from page to page by computed length: 27 fixed bytes, the lacing table, then the sum of
// its entries. One 600-byte packet makes 27 + 3 + 600 = 630. The walk stops where no page magic
// follows. Checksums are not looked at, so a page with a wrong one is still listed.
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
    // The size leaves out the pad byte, as RIFF requires.
    put32(body, static_cast<std::uint32_t>(chunk.body.size()));
    body.insert(body.end(), chunk.body.begin(), chunk.body.end());
    const bool last = i + 1 == chunks.size();
    if (chunk.body.size() % 2 == 1 && (pad_last || !last)) body.push_back(0);
  }
  Bytes out{'R', 'I', 'F', 'F'};
  // The 4 is for the WAVE id; the first eight bytes of the file are not counted. One chunk of 3
  // bytes makes a body of 8 + 3 + 1 = 12, a size of 16 and a file of 24.
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes format_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t hertz,
                  std::uint16_t bits) {
  Bytes out;
  // Bytes per frame, from which the byte rate follows: stereo 16-bit at 44,100 Hz gives 4 and
  // 176,400.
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
  // 22 counts what follows: two bytes of valid bits, four of channel mask and the 16-byte GUID,
  // whose first two bytes are sub_tag.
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
