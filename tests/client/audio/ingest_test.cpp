// Sound decoding: the caps, the WAV chunk walk and its refusals, every WAV encoding read
// back, Ogg Vorbis streams made by libvorbisenc (whole, over a cap, damaged, of another
// codec), and a decoder that throws.
#include "client/audio/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "client/audio/decode.h"
#include "tests/client/audio/sound_files.h"

namespace client::audio::ingest {
namespace {

using namespace client::audio::sound_files;

// What the network side passes.
constexpr Limits kLimits{4'194'304, 2'880'000, 192'000, 8};

// Flattens a result into one string, so a refusal table can compare against the message alone. A
// file that decodes where a refusal was due shows up as "decoded" in the failure output.
std::string outcome(const std::expected<Decoded, AudioError>& result) {
  return result ? "decoded" : result.error().message();
}

// Copies by the length of the view. A view made from a plain literal ends at its first zero byte,
// so a case that needs zeros inside it has to give the length, as the 12-byte header does.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The cast keeps the two's complement bits, so -1 is stored as 0xffff and -32768 as 0x8000.
Bytes pcm16(std::initializer_list<std::int16_t> samples) {
  Bytes out;
  for (const std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

// A valid mono 16-bit 8 kHz WAV of two samples.
Bytes small_wav() {
  // 16384 is half of 32768, so the second sample reads back as exactly 0.5. The refusal cases
  // below start from this file and damage one thing, which leaves a single reason to refuse it.
  return riff({{"fmt ", format_body(1, 1, 8000, 16)}, {"data", pcm16({0, 16384})}});
}

TEST(SoundIngest, RefusesWhatIsNotASoundFileWithItsText) {
  Bytes riff_size_plus_one = small_wav();
  // Byte 4 is the low byte of the little-endian RIFF size, which is n - 8 in a well-formed file of
  // n bytes. The file is small enough that adding to this byte alone cannot carry into the next.
  riff_size_plus_one[4] += 1;  // n - 7
  Bytes padded_then_extra =
      riff({{"fmt ", format_body(1, 1, 8000, 16)}, {"data", {1, 2, 3}}});  // pad byte written
  // One byte is left over after the pad. It is too short for the eight-byte chunk header, and the
  // walk must not swallow it as more padding.
  padded_then_extra.push_back(0);
  padded_then_extra[4] += 1;  // the RIFF size counts the extra byte too
  Bytes runs_past = small_wav();
  // The chunk header claims 0xffffffff body bytes and nothing follows it. In 32-bit arithmetic the
  // body offset plus that length would wrap to one less than the offset and seem to lie inside the
  // file.
  runs_past.insert(runs_past.end(), {'j', 'u', 'n', 'k', 0xff, 0xff, 0xff, 0xff});
  runs_past[4] += 8;  // a huge body length: 64-bit offsets, so no wrap
  Bytes short_body = small_wav();
  // The chunk declares nine body bytes and brings two.
  short_body.insert(short_body.end(), {'j', 'u', 'n', 'k', 9, 0, 0, 0, 1, 2});
  // Eight header bytes and two body bytes were added. Without this the RIFF size check would
  // refuse the file first and the chunk walk would never be reached.
  short_body[4] += 10;

  // Bytes that are neither container get the Ogg wording too, so this prefix also opens the
  // refusals of empty and unknown input.
  const std::string no = "not a readable Ogg stream: ";
  // A WAV refusal names the container it is about.
  const std::string no_wav = "not a readable WAV file: ";
  const std::string wav = no_wav + "a WAV this does not accept: ";
  struct Case {
    const char* name;
    Bytes file;
    std::string expected;
  };
  // The rows also fix which refusal wins. A format chunk that is too short, or has zero channels
  // or a zero rate, means "no audio track", not a bad WAV. An extensible format is judged by the
  // encoding inside it, so ADPCM wrapped that way still reports 0x0002. Mask 0x3 has two bits set
  // for one channel. Nine channels of 16 bits need 18 bytes for a frame, so that row has a whole
  // one; two channels need four bytes and get two, so no frame comes out.
  const Case cases[] = {
      {"empty", {}, no + "not an Ogg or WAV container"},
      {"three bytes", text("Ogg"), no + "not an Ogg or WAV container"},
      {"RIFF under 12 bytes", text("RIFF\x03\0\0\0WAV"), no + "not an Ogg or WAV container"},
      {"RIFF without WAVE", text("RIFF\x04\0\0\0AVI "), no + "not an Ogg or WAV container"},
      {"RIFF size of n - 7", riff_size_plus_one, wav + "the RIFF size does not match the file"},
      {"12 bytes", text(std::string_view("RIFF\x04\0\0\0WAVE", 12)),
       wav + "there is not exactly one format chunk"},
      {"two format chunks",
       riff({{"fmt ", format_body(1, 1, 8000, 16)},
             {"fmt ", format_body(1, 1, 8000, 16)},
             {"data", pcm16({0})}}),
       wav + "there is not exactly one format chunk"},
      {"no data chunk", riff({{"fmt ", format_body(1, 1, 8000, 16)}}),
       wav + "there is no data chunk"},
      {"pad byte and one more", padded_then_extra, wav + "a chunk header runs past the end"},
      {"a body past the end", short_body, wav + "a chunk runs past the end"},
      {"a body length near 2^32", runs_past, wav + "a chunk runs past the end"},
      {"format of 7 bytes", riff({{"fmt ", Bytes(7, 1)}, {"data", pcm16({0})}}),
       "the file has no audio track"},
      {"no channels", riff({{"fmt ", format_body(1, 0, 8000, 16)}, {"data", pcm16({0})}}),
       "the file has no audio track"},
      {"no sample rate", riff({{"fmt ", format_body(1, 1, 0, 16)}, {"data", pcm16({0})}}),
       "the file has no audio track"},
      {"ADPCM", riff({{"fmt ", format_body(2, 1, 8000, 16)}, {"data", pcm16({0})}}),
       no_wav + "the WAV encoding 0x0002 is not supported"},
      {"extensible ADPCM",
       riff({{"fmt ", extensible_body(2, 1, 8000, 16, 0x4)}, {"data", pcm16({0})}}),
       no_wav + "the WAV encoding 0x0002 is not supported"},
      {"12-bit PCM", riff({{"fmt ", format_body(1, 1, 8000, 12)}, {"data", pcm16({0})}}),
       no_wav + "12-bit samples of the WAV encoding 0x0001 are not supported"},
      {"16-bit float", riff({{"fmt ", format_body(3, 1, 8000, 16)}, {"data", pcm16({0})}}),
       no_wav + "16-bit samples of the WAV encoding 0x0003 are not supported"},
      {"mask of two speakers for one channel",
       riff({{"fmt ", extensible_body(1, 1, 8000, 16, 0x3)}, {"data", pcm16({0})}}),
       no_wav + "the WAV channel mask does not name one speaker for each channel"},
      {"nine channels", riff({{"fmt ", format_body(1, 9, 8000, 16)}, {"data", Bytes(18, 0)}}),
       "sound declares 9 channels, over the limit of 8"},
      {"256 kHz", riff({{"fmt ", format_body(1, 1, 256'000, 16)}, {"data", pcm16({0})}}),
       "sound declares 256000 hertz, over the limit of 192000"},
      {"no whole frame", riff({{"fmt ", format_body(1, 2, 8000, 16)}, {"data", pcm16({0})}}),
       "the audio stream is malformed: no samples decoded"},
      {"Ogg magic then junk", text("OggS but nothing like a page follows"),
       no + "no Ogg page could be read"},
      {"an Ogg stream of another codec", ogg_page_with("OpusHead\x01\x02\x38\x01"),
       "the file has no audio track"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decode(c.file, kLimits)), c.expected) << c.name;
  }
}

TEST(SoundIngest, SizeComesFirstWhateverTheBytes) {
  // One byte over the cap, and no container magic either. If the magic were looked at first, the
  // error would be Unreadable instead of TooLarge.
  const Bytes over(4'194'305, 'x');
  const auto refused = decode(over, kLimits);
  ASSERT_FALSE(refused);
  // get gives a null pointer when the error is of another kind, so it is asserted before the
  // fields are read.
  const auto* too_large = refused.error().get<AudioError::TooLarge>();
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->size, 4'194'305u);
  EXPECT_EQ(too_large->limit, 4'194'304u);
  EXPECT_EQ(refused.error().message(), "sound is 4194305 bytes, over the 4194304-byte limit");
  // Exactly at the cap passes the size test and is judged by its magic.
  EXPECT_TRUE(decode(Bytes(4'194'304, 'x'), kLimits).error().is<AudioError::Unreadable>());
}

TEST(SoundIngest, OverLimitCarriesTheDeclaredValueTheCapAndTheWord) {
  // Nine 8-bit channels make a nine-byte frame, so the data is one whole frame and the channel
  // count is the only thing wrong.
  const auto nine =
      decode(riff({{"fmt ", format_body(1, 9, 8000, 8)}, {"data", Bytes(9, 0)}}), kLimits);
  ASSERT_FALSE(nine);
  const auto* over = nine.error().get<AudioError::OverLimit>();
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->declared, 9u);
  EXPECT_EQ(over->limit, 8u);
  EXPECT_EQ(over->word, "channels");
  // 96 kHz passes; eleven frames against a cap of ten do not.
  EXPECT_TRUE(
      decode(riff({{"fmt ", format_body(1, 1, 96'000, 8)}, {"data", Bytes(1, 0)}}), kLimits));
  // The limits are bytes, frames, hertz and channels, in that order. Eleven mono 8-bit samples are
  // eleven frames, and 1024 bytes leaves room for the file, so only the frame cap can refuse it.
  const Limits ten_frames{1024, 10, 192'000, 8};
  EXPECT_EQ(outcome(decode(riff({{"fmt ", format_body(1, 1, 8000, 8)}, {"data", Bytes(11, 0)}}),
                           ten_frames)),
            "sound declares 11 frames, over the limit of 10");
}

TEST(SoundIngest, ReadsEveryWavEncodingAsFloats) {
  // 8-bit WAV samples are unsigned around 128: 0 gives (0 - 128) / 128 = -1, 128 gives 0 and 255
  // gives 127/128.
  Bytes u8{0, 128, 255};
  // Each sample is three little-endian bytes and needs its sign extended from bit 23. 0x800000 is
  // -8388608, 0x400000 is 4194304, and 0xffffff is -1; all are divided by 8388608.
  Bytes s24{0x00, 0x00, 0x80, 0x00, 0x00, 0x40, 0xff, 0xff, 0xff};  // -1, 0.5, -2^-23
  Bytes s32;
  put32(s32, 0x80000000u);
  put32(s32, 0x40000000u);
  Bytes f32;
  put32(f32, std::bit_cast<std::uint32_t>(0.25f));
  // Values that are not finite must come out as zero. A NaN left in the samples would also fail
  // the comparison below whatever was expected, since it equals nothing, itself included.
  put32(f32, std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
  put32(f32, std::bit_cast<std::uint32_t>(-std::numeric_limits<float>::infinity()));
  Bytes f64;
  // 2.0 lies outside the usual range of -1 to 1 and is expected back unchanged: float input is not
  // clamped.
  for (const double d : {-0.75, 2.0}) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    // The low word goes first, which puts all eight bytes in little-endian order.
    put32(f64, static_cast<std::uint32_t>(bits));
    put32(f64, static_cast<std::uint32_t>(bits >> 32));
  }
  struct Case {
    const char* name;
    Bytes format;
    Bytes data;
    std::uint16_t channels;
    std::vector<float> samples;
  };
  // The integer divisors are powers of two, so the expected floats are exact and can be compared
  // with ==. Samples are interleaved: the 16-bit stereo row is frame (-1, 0.5), then frame (0,
  // -1/32768). A mask of 0 names no speakers and is accepted, unlike a mask whose count disagrees
  // with the channels.
  const Case cases[] = {
      {"8-bit unsigned", format_body(1, 1, 8000, 8), u8, 1, {-1.0f, 0.0f, 127.0f / 128.0f}},
      {"16-bit",
       format_body(1, 2, 8000, 16),
       pcm16({-32768, 16384, 0, -1}),
       2,
       {-1.0f, 0.5f, 0.0f, -1.0f / 32768.0f}},
      {"24-bit", format_body(1, 1, 8000, 24), s24, 1, {-1.0f, 0.5f, -1.0f / 8388608.0f}},
      {"32-bit", format_body(1, 1, 8000, 32), s32, 1, {-1.0f, 0.5f}},
      {"float, non-finite as silence", format_body(3, 1, 8000, 32), f32, 1, {0.25f, 0.0f, 0.0f}},
      {"double", format_body(3, 1, 8000, 64), f64, 1, {-0.75f, 2.0f}},
      {"extensible 16-bit stereo",
       extensible_body(1, 2, 8000, 16, 0x3),
       pcm16({16384, -16384}),
       2,
       {0.5f, -0.5f}},
      {"extensible float, no mask",
       extensible_body(3, 1, 8000, 32, 0),
       f32,
       1,
       {0.25f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode(riff({{"fmt ", c.format}, {"data", c.data}}), kLimits);
    // This has to be an ASSERT, because the lines below read through the result.
    ASSERT_TRUE(decoded) << c.name << ": " << outcome(decoded);
    EXPECT_EQ(decoded->samples, c.samples) << c.name;
    EXPECT_EQ(decoded->channels, c.channels) << c.name;
    EXPECT_EQ(decoded->hertz, 8000u) << c.name;
  }
}

TEST(SoundIngest, WavChunkWalkAcceptsAMissingLastPadAndSkipsOtherChunks) {
  // An odd data chunk last, without its pad byte; a list chunk before it is skipped, and
  // a trailing half frame is dropped.
  const Bytes file = riff(
      {{"fmt ", format_body(1, 1, 8000, 8)}, {"LIST", text("abc")}, {"data", Bytes{255, 128, 0}}},
      /*pad_last=*/false);
  // An odd size proves that the data chunk's pad byte is missing while the one after the
  // three-byte LIST body is there. The walk has to step over that inner pad byte to find the data
  // header.
  ASSERT_EQ(file.size() % 2, 1u);
  const auto decoded = decode(file, kLimits);
  ASSERT_TRUE(decoded) << outcome(decoded);
  EXPECT_EQ(decoded->samples, (std::vector<float>{127.0f / 128.0f, 0.0f, -1.0f}));
  // Bytes 0 and 64 are 0x4000 little-endian, or 16384, which gives 0.5. The 7 is half a sample and
  // must not become one.
  const Bytes half_frame = riff({{"fmt ", format_body(1, 1, 8000, 16)}, {"data", Bytes{0, 64, 7}}});
  EXPECT_EQ(decode(half_frame, kLimits)->samples, std::vector<float>{0.5f});
}

TEST(SoundIngest, DecodesOggVorbisCloseToWhatWasEncoded) {
  const Signal signal = sine(44'100, 2, 22'050);
  const Bytes file = ogg_vorbis(signal, 0.6f);
  const auto decoded = decode(file, kLimits);
  ASSERT_TRUE(decoded) << outcome(decoded);
  EXPECT_EQ(decoded->hertz, 44'100u);
  EXPECT_EQ(decoded->channels, 2);
  // Vorbis changes the sample values but not the length, so the count must match exactly: 22,050
  // frames of two channels.
  ASSERT_EQ(decoded->samples.size(), 2 * 22'050u);
  double error = 0;
  for (std::uint64_t i = 0; i < 22'050; ++i) {
    for (int c = 0; c < 2; ++c) {
      // Frame i of channel c sits at 2 * i + c. Swapped channels or a shifted start would show up
      // here as error.
      error += std::abs(decoded->samples[2 * i + c] - signal.wave(i, c));
    }
  }
  // A mean over all 44,100 samples is used because a lossy codec does not give single samples back
  // exactly.
  EXPECT_LT(error / (2 * 22'050), 0.01);
}

TEST(SoundIngest, PacketsOfEverySizeAreKeptWhole) {
  // Quiet, then clicks: the encoder switches between short and long blocks, so later
  // packets hold more frames than earlier ones, and every frame must still come out.
  const Signal clicks{48'000, 1, 48'000, [](std::uint64_t i, int) {
                        // The first click comes at frame 12,000 and the last at 44,000, each eight
                        // frames long at 0.9.
                        return i > 10'000 && i % 4'000 < 8 ? 0.9f : 0.0f;
                      }};
  const auto decoded = decode(ogg_vorbis(clicks), kLimits);
  ASSERT_TRUE(decoded) << outcome(decoded);
  EXPECT_EQ(decoded->samples.size(), 48'000u);
  // The encoder smears such short clicks, so the peak only has to stay well clear of silence, not
  // come back as 0.9.
  EXPECT_GT(*std::max_element(decoded->samples.begin(), decoded->samples.end()), 0.3f);
}

TEST(SoundIngest, OggDeclaredParametersAreCheckedBeforeDecoding) {
  const Bytes mono = ogg_vorbis(sine(48'000, 1, 4800));
  EXPECT_EQ(outcome(decode(mono, Limits{kLimits.bytes, 2'880'000, 44'100, 8})),
            "sound declares 48000 hertz, over the limit of 44100");
  // The cap is one below the real 4800 frames, so a declared length that was off by one would
  // show.
  EXPECT_EQ(outcome(decode(mono, Limits{kLimits.bytes, 4799, 192'000, 8})),
            "sound declares 4800 frames, over the limit of 4799");
  const Bytes nine = ogg_vorbis(sine(8000, 9, 800));
  EXPECT_EQ(outcome(decode(nine, kLimits)), "sound declares 9 channels, over the limit of 8");
}

// The same file goes through both paths: with seeking its length is known before decoding and it
// is refused, without seeking it is decoded up to the cap and accepted.
TEST(SoundIngest, ALongStreamIsRefusedByItsDeclaredLengthOrCutAtTheCap) {
  // 90 s of 48 kHz stereo: 4,320,000 frames.
  const Bytes file = ogg_vorbis(sine(48'000, 2, 4'320'000, 0.1f), -0.1f);
  // The file must fit the byte cap, or the refusal would be TooLarge and say nothing about the
  // length in frames.
  ASSERT_LE(file.size(), kLimits.bytes);
  const auto declared = decode(file, kLimits);
  ASSERT_FALSE(declared);
  const auto* over = declared.error().get<AudioError::OverLimit>();
  ASSERT_NE(over, nullptr) << declared.error().message();
  EXPECT_EQ(over->declared, 4'320'000u);
  EXPECT_EQ(over->limit, 2'880'000u);
  EXPECT_EQ(over->word, "frames");
  // Read as a stream that cannot seek, its length is unknown: the cap cuts it.
  const auto cut = decode(file, kLimits, Seeking::Off);
  ASSERT_TRUE(cut) << outcome(cut);
  // 2,880,000 frames of two channels: the cut falls exactly on the frame cap, and a cut sound
  // counts as decoded.
  EXPECT_EQ(cut->samples.size(), 5'760'000u);
}

TEST(SoundIngest, DamagedOggPagesAreSkippedAndAllDamagedDecodesNothing) {
  const Signal signal = sine(48'000, 1, 96'000);
  const Bytes file = ogg_vorbis(signal);
  const auto whole = decode(file, kLimits);
  ASSERT_TRUE(whole) << outcome(whole);
  const std::vector<PageSpan> pages = ogg_pages(file);
  // With six pages or more the middle index is at least 3, past the header pages, so the damage
  // below hits audio.
  ASSERT_GE(pages.size(), 6u);

  // One page in the middle fails its checksum: the rest decodes.
  Bytes one = file;
  const PageSpan middle = pages[pages.size() / 2];
  // The last byte of a page belongs to its body. Changing it breaks the checksum but leaves the
  // page header and its lengths intact, so the next page can still be found.
  one[middle.at + middle.length - 1] ^= 0x5a;
  const auto patched = decode(one, kLimits);
  ASSERT_TRUE(patched) << outcome(patched);
  // The damaged page's frames are missing, but more than half must remain: decoding goes on after
  // the gap instead of stopping there.
  EXPECT_LT(patched->samples.size(), whole->samples.size());
  EXPECT_GT(patched->samples.size(), whole->samples.size() / 2);

  // Every audio page damaged (the first two pages hold the three headers).
  Bytes all = file;
  for (std::size_t p = 2; p < pages.size(); ++p) all[pages[p].at + pages[p].length - 1] ^= 0x5a;
  // The headers still read, so the stream opens and the error is Malformed rather than Unreadable.
  EXPECT_EQ(outcome(decode(all, kLimits)), "the audio stream is malformed: no samples decoded");
}

TEST(SoundIngest, TruncatedAndCorruptedOggNeverFailsOutsideItsKinds) {
  const Bytes file = ogg_vorbis(sine(22'050, 2, 11'025));
  // The cut keeps only page 0, which in Ogg Vorbis holds the identification header alone. Without
  // the comment and setup headers the stream cannot be opened.
  const Bytes headers_only(file.begin(),
                           file.begin() + static_cast<long>(ogg_pages(file)[0].length));
  const auto refused = decode(headers_only, kLimits);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AudioError::Unreadable>()) << refused.error().message();
  // Starting at 4 keeps the OggS magic whole, so each part is taken as Ogg. Refusal and success
  // are both fine here; what counts is that nothing throws or crashes.
  for (std::size_t cut = 4; cut < file.size(); cut += 131) {
    const Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
    const auto result = decode(part, kLimits);
    if (result) {
      // Damage may lose frames but must not invent any: the bound is the 11,025 encoded frames in
      // two channels.
      EXPECT_LE(result->samples.size(), 2 * 11'025u);
    }
  }
  // Each round flips one byte in a fresh copy, so damage does not add up. Offset 0 is included,
  // which breaks the magic itself.
  for (std::size_t at = 0; at < file.size(); at += 61) {
    Bytes flipped = file;
    flipped[at] ^= 0xff;
    const auto result = decode(flipped, kLimits);
    if (result) {
      EXPECT_LE(result->samples.size(), 2 * 11'025u);
    }
  }
}

TEST(SoundIngest, IsolatedDecodingTurnsAThrowIntoMalformed) {
  // It takes the same arguments as decode, so it can be passed in its place. The return type is
  // written out because a body that only throws gives nothing to deduce it from.
  const auto thrower = [](std::span<const std::uint8_t>, const Limits&,
                          Seeking) -> std::expected<Decoded, AudioError> {
    throw std::runtime_error("boom");
  };
  const auto result = detail::decode_isolated_with(thrower, {}, kLimits);
  ASSERT_FALSE(result);
  // The exception becomes an ordinary error value, and its own text, "boom", does not reach the
  // message.
  EXPECT_TRUE(result.error().is<AudioError::Malformed>());
  EXPECT_EQ(result.error().message(),
            "the audio stream is malformed: the decoder panicked; this sound is disabled for the "
            "session");
  // Otherwise the result is decode's own.
  EXPECT_EQ(decode_isolated(small_wav(), kLimits)->samples, (std::vector<float>{0.0f, 0.5f}));
}

}  // namespace
}  // namespace client::audio::ingest
