// Our walk of Ogg Vorbis files before the Vorbis library sees them: setup headers that
// declare huge tables are refused in a few milliseconds and a few hundred KiB (one of them
// used to crash the decoding thread, another to take 2 GiB), through the sound path the
// session uses; real encoder output stays far below every bound; chained and interleaved
// streams, packets that decode to nothing and junk full of page magic are bounded.
#include "client/audio/ogg_walk.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <iostream>

#include "client/net/decoders.h"
#include "tests/client/audio/sound_files.h"
#include "tests/client/support/resident.h"
#include "tests/core/support/thread_clock.h"

namespace client::audio::ingest::ogg {
namespace {

using namespace client::audio::sound_files;
using orrvik_core::testing::ThreadClock;

constexpr Limits kLimits = net::kSoundLimits;

std::string outcome(const std::expected<Decoded, AudioError>& result) {
  return result ? "decoded" : result.error().message();
}

// A codebook of one dimension and `entries` entries, all of one codeword length, written
// as one run (a complete code when `entries` is a power of two).
void flat_book(BitWriter& w, std::uint32_t entries, std::uint32_t dimensions = 1,
               std::uint32_t lookup = 0) {
  const int length = std::bit_width(entries - 1);
  w.put(0x564342, 24).put(dimensions, 16).put(entries, 24);
  w.put(1, 1).put(static_cast<std::uint32_t>(std::max(length, 1) - 1), 5);
  w.put(entries, std::bit_width(entries));
  w.put(lookup, 4);
  if (lookup == 0) return;
  w.put(0, 32).put(0x60000000, 32).put(0, 4).put(0, 1);  // min 0, delta 1, 1-bit values
  const std::uint64_t values = lookup == 2 ? std::uint64_t{entries} * dimensions : 1;
  for (std::uint64_t v = 0; v < values; ++v) w.put(0, 1);
}

// Parts of a setup header after its codebooks, each the smallest valid one unless given.
struct Rest {
  std::function<void(BitWriter&)> floors = [](BitWriter& w) {
    w.put(0, 6).put(1, 16).put(0, 5).put(0, 2).put(4, 4);  // one floor 1 without partitions
  };
  std::function<void(BitWriter&)> residues = [](BitWriter& w) {
    // One residue classified by codebook 0 into one class with no stages.
    w.put(0, 6).put(0, 16).put(0, 24).put(64, 24).put(15, 24).put(0, 6).put(0, 8);
    w.put(0, 3).put(0, 1);
  };
  std::function<void(BitWriter&)> mappings = [](BitWriter& w) {
    w.put(0, 6).put(0, 16).put(0, 1).put(0, 1).put(0, 2).put(0, 8).put(0, 8).put(0, 8);
  };
  std::uint32_t transform = 0;
  std::uint32_t window = 0;
};

// A setup header of `count` codebooks, each written by `book`.
Bytes setup_header(std::uint32_t count, const std::function<void(BitWriter&)>& book,
                   const Rest& rest = {}) {
  BitWriter w(std::string_view("\x05vorbis"));
  w.put(count - 1, 8);
  for (std::uint32_t b = 0; b < count; ++b) book(w);
  w.put(0, 6).put(rest.transform, 16);
  rest.floors(w);
  rest.residues(w);
  rest.mappings(w);
  w.put(0, 6).put(0, 1).put(rest.window, 16).put(0, 16).put(0, 8);  // one mode, short blocks
  w.put(1, 1);
  return w.bytes();
}

// A mono 8 kHz stream of the given setup header and `packets` one-byte audio packets.
Bytes mono_stream(const Bytes& setup, std::size_t packets = 4) {
  return vorbis_stream(vorbis_identification(1, 8000), vorbis_comments(), setup,
                       std::vector<Bytes>(packets, Bytes{0}));
}

// The processor time of this thread and the growth of the peak resident set over `body`.
struct Cost {
  std::chrono::nanoseconds cpu{};
  std::uint64_t peak_kib = 0;
};
template <class Body>
Cost cost_of(Body body) {
  const bool peaked = client::testing::reset_peak();
  const std::uint64_t before = client::testing::current_kib();
  const auto start = ThreadClock::now();
  body();
  const auto cpu = ThreadClock::now() - start;
  const std::uint64_t peak = peaked ? client::testing::peak_kib() : before;
  return {cpu, peak > before ? peak - before : 0};
}

TEST(VorbisHeaders, HugeCodebooksAreRefusedCheaplyOnTheSessionsSoundPath) {
  // One codebook of 8,388,607 entries: the library sized a 64 MiB stack array by it and the
  // decoding thread died. 256 of them: it allocated and filled 8 MiB for each, 2 GiB.
  const Bytes one = mono_stream(setup_header(1, [](BitWriter& w) { flat_book(w, 8'388'607); }));
  const Bytes many = mono_stream(setup_header(256, [](BitWriter& w) { flat_book(w, 8'388'607); }));
  ASSERT_LT(one.size(), 300u);
  ASSERT_LT(many.size(), 3'400u);
  const auto sound = net::Decoders::standard()->sound;
  struct Case {
    const char* name;
    const Bytes& file;
    std::string text;
  };
  const Case cases[] = {
      {"one codebook of 8,388,607 entries", one,
       "codebook 0 has 8388607 entries, over the 16384 this accepts"},
      {"256 codebooks", many, "the setup header declares 256 codebooks, over the 128 this accepts"},
  };
  for (const Case& c : cases) {
    net::Decoded<Decoded> decoded;
    const Cost cost = cost_of([&] { decoded = sound(c.file, kLimits); });
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), "not a readable Ogg stream: a Vorbis header is invalid: " + c.text)
        << c.name;
    EXPECT_LT(cost.cpu, std::chrono::milliseconds(5)) << c.name;
    EXPECT_LT(cost.peak_kib, 1024u) << c.name;
    std::cout << c.name << " (" << c.file.size() << " bytes): refused in " << cost.cpu.count()
              << " ns, peak +" << cost.peak_kib << " KiB\n";
  }
}

TEST(VorbisHeaders, EveryTablePastItsBoundOrTheFormatIsRefusedWithItsReason) {
  const auto book = [](BitWriter& w) { flat_book(w, 16); };
  Bytes cut_short = setup_header(1, book);
  cut_short.resize(cut_short.size() - 2);
  const auto rest_with = [&](auto set) {
    Rest rest;
    set(rest);
    return setup_header(1, book, rest);
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string reason;
  };
  const Case cases[] = {
      {"16,385 entries", mono_stream(setup_header(1, [](BitWriter& w) { flat_book(w, 16'385); })),
       "codebook 0 has 16385 entries, over the 16384 this accepts"},
      {"17 dimensions", mono_stream(setup_header(1, [](BitWriter& w) { flat_book(w, 16, 17, 1); })),
       "codebook 0 has 17 dimensions, over the 16 this accepts"},
      {"129 codebooks", mono_stream(setup_header(129, book)),
       "the setup header declares 129 codebooks, over the 128 this accepts"},
      {"tables past 4 MiB",
       mono_stream(setup_header(3, [](BitWriter& w) { flat_book(w, 16'384, 16, 1); })),
       "the codebooks would take over 4194304 bytes"},
      {"a lookup type 3",
       mono_stream(setup_header(1, [](BitWriter& w) { flat_book(w, 16, 1, 3); })),
       "codebook 0 has lookup type 3"},
      {"a floor 0 of order 65", mono_stream(rest_with([](Rest& r) {
         r.floors = [](BitWriter& w) {
           w.put(0, 6).put(0, 16).put(65, 8).put(8000, 16).put(256, 16).put(6, 6).put(0, 8);
           w.put(0, 4).put(0, 8);
         };
       })),
       "floor 0 has order 65, over the 64 this accepts"},
      {"a floor 1 of 64 points", mono_stream(rest_with([](Rest& r) {
         r.floors = [](BitWriter& w) {
           w.put(0, 6).put(1, 16).put(8, 5);
           for (int p = 0; p < 8; ++p) w.put(0, 4);
           w.put(7, 3).put(0, 2).put(1, 8);  // dimension 8, no subclasses, subbook 0
           w.put(0, 2).put(8, 4);
           for (std::uint32_t x = 2; x < 66; ++x) w.put(x, 8);
         };
       })),
       "floor 0 has more than 63 points"},
      {"a residue of type 3", mono_stream(rest_with([](Rest& r) {
         r.residues = [](BitWriter& w) { w.put(0, 6).put(3, 16); };
       })),
       "residue 0 has type 3"},
      {"a residue whose classes outgrow its book", mono_stream(rest_with([](Rest& r) {
         r.residues = [](BitWriter& w) {
           w.put(0, 6).put(0, 16).put(0, 24).put(64, 24).put(15, 24).put(63, 6).put(0, 8);
           for (int c = 0; c < 64; ++c) w.put(0, 3).put(0, 1);
         };
       })),
       "residue 0 has a classification book too small"},
      {"two coupling steps for one channel", mono_stream(rest_with([](Rest& r) {
         r.mappings = [](BitWriter& w) { w.put(0, 6).put(0, 16).put(0, 1).put(1, 1).put(1, 8); };
       })),
       "mapping 0 has 2 coupling steps for 1 channels"},
      {"a time-domain transform", mono_stream(rest_with([](Rest& r) { r.transform = 1; })),
       "a time-domain transform is not the empty one"},
      {"a window type 1", mono_stream(rest_with([](Rest& r) { r.window = 1; })),
       "mode 0 has an unknown window or transform"},
      {"a setup header cut short", mono_stream(cut_short), "the setup header is cut short"},
      {"blocks of 2^5",
       vorbis_stream(vorbis_identification(1, 8000, 5, 8), vorbis_comments(),
                     setup_header(1, book)),
       "block sizes 2^5 and 2^8 are outside 2^6..2^13"},
      {"blocks of 2^14",
       vorbis_stream(vorbis_identification(1, 8000, 8, 14), vorbis_comments(),
                     setup_header(1, book)),
       "block sizes 2^8 and 2^14 are outside 2^6..2^13"},
      {"a short block over the long",
       vorbis_stream(vorbis_identification(1, 8000, 9, 8), vorbis_comments(),
                     setup_header(1, book)),
       "block sizes 2^9 and 2^8 are outside 2^6..2^13"},
      {"2,000 comments",
       vorbis_stream(vorbis_identification(1, 8000),
                     BitWriter("\x03vorbis").put(0, 32).put(2000, 32).bytes(),
                     setup_header(1, book)),
       "the comment header holds 2000 comments, over the 1024 this accepts"},
      {"the headers' stream ends early", raw_page({1, 0, 2, 0, {vorbis_identification(1, 8000)}}),
       "the stream ends before its three headers"},
  };
  for (const Case& c : cases) {
    std::expected<Decoded, AudioError> result;
    const Cost cost = cost_of([&] { result = decode(c.file, kLimits); });
    EXPECT_EQ(outcome(result), "not a readable Ogg stream: a Vorbis header is invalid: " + c.reason)
        << c.name;
    EXPECT_LT(cost.cpu, std::chrono::milliseconds(5)) << c.name;
  }
}

TEST(VorbisHeaders, TheWorstAcceptedSetupCostsAFewMiBAndMilliseconds) {
  // Two codebooks at the entry and dimension bounds, with lookups: what the bounds let the
  // library allocate, just under the 4 MiB estimate.
  const Bytes file =
      mono_stream(setup_header(1, [](BitWriter& w) { flat_book(w, 16'384, 16, 1); }), 64);
  const auto walked = walk(file, kLimits.frames);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_GT(walked->figures.table_bytes, 2u << 20);
  std::expected<Decoded, AudioError> result;
  const Cost cost = cost_of([&] { result = decode(file, kLimits); });
  EXPECT_TRUE(result) << outcome(result);
  EXPECT_LT(cost.cpu, std::chrono::milliseconds(50));
  EXPECT_LT(cost.peak_kib, 8u << 10);
  std::cout << "worst accepted setup: " << cost.cpu.count() << " ns, peak +" << cost.peak_kib
            << " KiB\n";
}

TEST(VorbisHeaders, RealEncoderOutputStaysFarBelowEveryBound) {
  struct Case {
    std::uint32_t hertz;
    int channels;
    float quality;
  };
  const Case cases[] = {{8000, 1, -0.1f},  {22'050, 2, 0.3f}, {44'100, 2, 1.0f},
                        {32'000, 4, 0.5f}, {96'000, 2, 0.8f}, {48'000, 8, 1.0f}};
  // Six channels are left out: the encoder leaks a block for them, which the sanitizer
  // build reports.
  ogg::Walk most;
  for (const Case& c : cases) {
    const Bytes file = ogg_vorbis(sine(c.hertz, c.channels, 4800), c.quality);
    const auto walked = walk(file, kLimits.frames);
    ASSERT_TRUE(walked) << c.hertz << " " << c.channels << ": " << walked.error().message();
    EXPECT_EQ(walked->readable, file.size());
    EXPECT_EQ(walked->frames, 4800u);
    most.figures.codebooks = std::max(most.figures.codebooks, walked->figures.codebooks);
    most.figures.max_entries = std::max(most.figures.max_entries, walked->figures.max_entries);
    most.figures.max_dimensions =
        std::max(most.figures.max_dimensions, walked->figures.max_dimensions);
    most.figures.table_bytes = std::max(most.figures.table_bytes, walked->figures.table_bytes);
  }
  // The figures the bounds' comment gives.
  EXPECT_LE(most.figures.codebooks, 47u);
  EXPECT_LE(most.figures.max_entries, 6561u);
  EXPECT_LE(most.figures.max_dimensions, 8u);
  EXPECT_LE(most.figures.table_bytes, 1u << 20);
  std::cout << "largest real setup: " << most.figures.codebooks << " codebooks, "
            << most.figures.max_entries << " entries, " << most.figures.max_dimensions
            << " dimensions, " << most.figures.table_bytes << " table bytes\n";
}

TEST(VorbisHeaders, AChainedStreamIsNeverSetUp) {
  // A real sound, then a chained stream whose setup header would crash the library: the
  // library is given only the first, and decodes it whole.
  const Bytes first = ogg_vorbis(sine(8000, 1, 8000));
  Bytes file = first;
  const Bytes hostile =
      vorbis_stream(vorbis_identification(1, 8000), vorbis_comments(),
                    setup_header(1, [](BitWriter& w) { flat_book(w, 8'388'607); }), {Bytes{0}}, 99);
  file.insert(file.end(), hostile.begin(), hostile.end());
  const auto walked = walk(file, kLimits.frames);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(walked->readable, first.size());
  const auto decoded = decode(file, kLimits);
  ASSERT_TRUE(decoded) << outcome(decoded);
  EXPECT_EQ(decoded->samples.size(), 8000u);
}

TEST(VorbisHeaders, TheFirstVorbisStreamAmongTheOpeningOnesIsTheTrack) {
  // Another codec's stream opens first, its pages interleaved with the Vorbis ones.
  const Bytes vorbis = ogg_vorbis(sine(8000, 1, 8000));
  const Bytes other = raw_page({5, 0, 2, 0, {Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'}}});
  const Bytes other_later = raw_page({5, 1, 0, 0, {Bytes(40, 7)}});
  const auto pages = ogg_pages(vorbis);
  Bytes file = other;
  file.insert(file.end(), vorbis.begin(), vorbis.begin() + static_cast<long>(pages[1].at));
  file.insert(file.end(), other_later.begin(), other_later.end());
  file.insert(file.end(), vorbis.begin() + static_cast<long>(pages[1].at), vorbis.end());
  const auto decoded = decode(file, kLimits);
  ASSERT_TRUE(decoded) << outcome(decoded);
  EXPECT_EQ(decoded->samples.size(), 8000u);
}

TEST(VorbisHeaders, PacketsThatDecodeToNothingStopAtTheFrameCap) {
  // 100,000 pages of one long-block packet each, every page the stream's last with a
  // granule position of 0: the library trims each packet's output away, so only the
  // bytes the walk hands it bound its work, not the frame cap.
  const Bytes setup = [] {
    BitWriter b(std::string_view("\x05vorbis"));
    b.put(0, 8);
    flat_book(b, 16);
    b.put(0, 6).put(0, 16);
    Rest r;
    r.floors(b);
    r.residues(b);
    r.mappings(b);
    b.put(0, 6).put(1, 1).put(0, 16).put(0, 16).put(0, 8).put(1, 1);  // one mode, long blocks
    return b.bytes();
  }();
  const Bytes file = vorbis_stream(vorbis_identification(1, 48'000, 8, 13), vorbis_comments(),
                                   setup, std::vector<Bytes>(100'000, Bytes{0}), 1, 0, 4);
  const Limits one_second{kLimits.bytes, 48'000, kLimits.hertz, kLimits.channels};
  const auto walked = walk(file, one_second.frames);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_LT(walked->readable, 64u * 29 + 200);  // about 13 packets, not 100,000
  EXPECT_LE(walked->most_frames, 48'000u + 2 * 8192);
  std::expected<Decoded, AudioError> result;
  const Cost cost = cost_of([&] { result = decode(file, one_second, Seeking::Off); });
  // The whole file given to the library took 4 s of the optimised build.
  EXPECT_LT(cost.cpu, std::chrono::seconds(1)) << outcome(result);
  std::cout << "100,000 packets trimmed to nothing: " << outcome(result) << " in "
            << cost.cpu.count() << " ns\n";
}

TEST(VorbisHeaders, JunkFullOfPageMagicIsRefusedAfterABoundedSearch) {
  // "OggS" every four bytes: each claims a page of about 10 KB whose checksum fails, and a
  // search that resumes at the next 'O' meets 2^20 of them.
  Bytes file;
  while (file.size() < kLimits.bytes) file.insert(file.end(), {'O', 'g', 'g', 'S'});
  std::expected<Decoded, AudioError> result;
  const Cost cost = cost_of([&] { result = decode(file, kLimits); });
  EXPECT_EQ(outcome(result), "not a readable Ogg stream: over 1048576 bytes of damaged Ogg pages");
  EXPECT_LT(cost.cpu, std::chrono::milliseconds(20));
  std::cout << "4 MiB of page magic: refused in " << cost.cpu.count() << " ns, peak +"
            << cost.peak_kib << " KiB\n";
}

}  // namespace
}  // namespace client::audio::ingest::ogg
