// Arbitrary bytes as a Vorbis setup header between a stream's identification and comment
// headers and a few audio packets (the first byte picks the channel count, the rest is the
// setup header after its type and "vorbis"): our header walk and the decoder behind it never
// crash or throw, and what decodes is within the caps.
#include <ogg/ogg.h>

#include <cstdlib>
#include <vector>

#include "client/audio/ingest.h"
#include "client/audio/vorbis_setup.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_vorbis_headers {

using namespace client::audio;
using Bytes = std::vector<std::uint8_t>;

// The network side's caps, but a second's length.
constexpr ingest::Limits kLimits{4'194'304, 48'000, 192'000, 8};

Bytes identification(std::uint8_t channels) {
  // Version 0, the channels, 44.1 kHz, no bitrates, blocks of 2^8 and 2^11, framing bit.
  Bytes out{1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, channels, 0x44, 0xac, 0, 0};
  out.resize(out.size() + 12, 0);
  out.push_back(0xb8);
  out.push_back(1);
  return out;
}

// The packets as one Ogg stream: the identification header on a page of its own.
Bytes stream(const std::vector<Bytes>& packets) {
  ogg_stream_state state;
  ogg_stream_init(&state, 1);
  Bytes out;
  const auto flush = [&] {
    ogg_page page;
    while (ogg_stream_flush(&state, &page) != 0) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Bytes body = packets[i];
    ogg_packet packet{};
    packet.packet = body.data();
    packet.bytes = static_cast<long>(body.size());
    packet.b_o_s = i == 0;
    packet.e_o_s = i + 1 == packets.size();
    packet.granulepos = static_cast<ogg_int64_t>(i < 3 ? 0 : (i - 2) * 1024);
    packet.packetno = static_cast<ogg_int64_t>(i);
    ogg_stream_packetin(&state, &packet);
    if (i == 0) flush();
  }
  flush();
  ogg_stream_clear(&state);
  return out;
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto channels = static_cast<std::uint8_t>(data[0] % 8 + 1);
  Bytes setup{5, 'v', 'o', 'r', 'b', 'i', 's'};
  setup.insert(setup.end(), data + 1, data + size);
  (void)ingest::vorbis::read_setup(setup, channels);
  const Bytes comments{3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes file = stream({identification(channels), comments, setup, Bytes{0x00},
                             Bytes{0x02, 0xff, 0x13}, Bytes(40, 0x5a), Bytes{0x00, 0x01}});
  const auto result = ingest::decode(file, kLimits);
  if (!result) {
    if (result.error().message().empty()) std::abort();
    return 0;
  }
  if (result->channels != channels || result->samples.size() % channels != 0 ||
      result->samples.size() > kLimits.frames * channels) {
    std::abort();
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("vorbis_headers", test_one_input);

}  // namespace fuzz_vorbis_headers
