// PNG decoding: files written by libpng here, decoded back through every normalisation,
// and the refusals: sizes, damage, memory, and a reader that throws.
#include "client/texture/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "tests/client/texture/png_writer.h"
#include "tests/core/support/thread_clock.h"

namespace client::texture {
namespace {

using test_png::Bytes;
using test_png::PngSpec;
using test_png::RawChunk;
using test_png::write_png;

// Joins the parts in order, so a chunk's data can be spelled field by field. A part such as {0, 0}
// becomes two zero bytes, not a length and a value.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A string literal arrives here as a string_view, whose length stops at the first zero byte. The
// compressed chunks below therefore pass their zero separators as parts of their own.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Folds both outcomes into one string, so a single comparison covers them and an unexpected
// success shows up as "decoded".
std::string error_text(const std::expected<Image, TextureError>& result) {
  return result ? std::string("decoded") : result.error().message();
}

TEST(DecodePng, NormalisesEveryColourTypeToStraightRgba) {
  // One PNG to write and the four bytes per pixel it must decode to, whatever its own channel
  // count or depth.
  struct Case {
    const char* name;
    PngSpec spec;
    Bytes rgba;  // the expected pixels
  };
  // Samples narrower than a byte are packed from the high bit down: 0b1010'0000 at one bit is 1,
  // 0, 1, 0, so white, black, white, black, and 0b0001'0000 at two bits is palette index 0, then
  // 1. The transparent palette lists alpha for two of its three entries; the third, blue, must
  // come out as 255.
  const Case cases[] = {
      {"rgba copied",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_RGB_ALPHA, .samples = {1, 2, 3, 4, 5, 6, 7, 8}},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"rgb opaque",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_RGB, .samples = {1, 2, 3, 4, 5, 6}},
       {1, 2, 3, 255, 4, 5, 6, 255}},
      {"16-bit rgb cut to its high bytes, opaque",
       {.colour_type = PNG_COLOR_TYPE_RGB,
        .bit_depth = 16,
        .samples = {0x12, 0x34, 0xab, 0xcd, 0xff, 0x01}},
       {0x12, 0xab, 0xff, 255}},
      {"grey spread over three channels",
       {.width = 2, .colour_type = PNG_COLOR_TYPE_GRAY, .samples = {7, 200}},
       {7, 7, 7, 255, 200, 200, 200, 255}},
      {"grey with alpha",
       {.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA, .samples = {9, 33}},
       {9, 9, 9, 33}},
      {"1-bit grey as black and white",
       {.width = 4, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1, .samples = {0b1010'0000}},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
      {"palette with transparency keeps each entry's alpha",
       {.width = 3,
        .colour_type = PNG_COLOR_TYPE_PALETTE,
        .bit_depth = 8,
        .samples = {0, 1, 2},
        .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
        .palette_alpha = {0, 128}},
       {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255}},
      {"palette without transparency is opaque",
       {.width = 2,
        .colour_type = PNG_COLOR_TYPE_PALETTE,
        .bit_depth = 2,
        .samples = {0b0001'0000},
        .palette = {{10, 20, 30}, {40, 50, 60}}},
       {10, 20, 30, 255, 40, 50, 60, 255}},
      {"interlaced rows land in place",
       {.width = 3,
        .height = 3,
        .colour_type = PNG_COLOR_TYPE_GRAY,
        .samples = {1, 2, 3, 4, 5, 6, 7, 8, 9},
        .interlaced = true},
       {1, 1,   1, 255, 2, 2,   2, 255, 3, 3,   3, 255, 4, 4,   4, 255, 5, 5,
        5, 255, 6, 6,   6, 255, 7, 7,   7, 255, 8, 8,   8, 255, 9, 9,   9, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode_png(write_png(c.spec));
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(image) << error_text(image);
    EXPECT_EQ(*image, (Image{c.spec.width, c.spec.height, c.rgba}));
  }
}

// 2048 × 1024 pixels of four bytes are 8388608 bytes, exactly the decoded-size limit, so this
// fixes the limit as inclusive. The refusal test below goes one row further.
TEST(DecodePng, TakesTheLargestImageTheLimitAllows) {
  Bytes samples(2048 * 1024 * 4);
  // 8192 is one row in bytes. i * 7 alone repeats every 256 bytes and would make all rows alike;
  // adding the row number makes neighbouring rows differ, so a row stored in the wrong place is
  // caught.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::uint8_t>(i * 7 + i / 8192);
  const auto image = decode_png(write_png({.width = 2048, .height = 1024, .samples = samples}));
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(image->width, 2048u);
  EXPECT_EQ(image->height, 1024u);
  EXPECT_EQ(image->pixels, samples);
}

TEST(DecodePng, RefusesWithTheReason) {
  const Bytes small = write_png({.width = 4, .height = 4});
  // One constant sample value compresses well, and the damage below is counted back from the end
  // of the file.
  const Bytes damaged_data = write_png({.width = 64,
                                        .height = 64,
                                        .colour_type = PNG_COLOR_TYPE_GRAY,
                                        .samples = Bytes(64 * 64, 77)});
  // The file ends with the image data's stream checksum, the IDAT chunk's checksum and IEND.
  Bytes damaged_stream = damaged_data, damaged_chunk = damaged_data;
  // IEND takes the last 12 bytes and the IDAT checksum the 4 before it, so 20 from the end is the
  // first byte of the stream's own checksum. The IDAT checksum is left as it was and no longer
  // matches either, but the expected error is the stream's.
  damaged_stream[damaged_data.size() - 20] ^= 0xff;
  // 16 from the end is the first byte of the IDAT checksum. The compressed stream before it stays
  // intact, so the two kinds of damage are told apart.
  damaged_chunk[damaged_data.size() - 16] ^= 0xff;
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // The first case passes both side limits and fails on total size alone: 2048 × 1025 × 4 =
  // 8396800, one row of 8192 bytes too many. The next two each break one side limit while their
  // total stays small. One-bit grey keeps these files short. The truncated file loses both
  // checksums and IEND.
  const Case cases[] = {
      {"over 2048 × 1024 pixels",
       write_png(
           {.width = 2048, .height = 1025, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}),
       "texture would decode to 8396800 bytes, over the 8388608-byte limit"},
      {"wider than 2048",
       write_png({.width = 2049, .height = 1, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}),
       "texture declares 2049x1, over the 2048px limit. Refused before decoding: a header claiming "
       "huge dimensions costs 40 bytes to send and gigabytes to honour."},
      {"taller than 2048",
       write_png({.width = 1, .height = 4000, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1}),
       "texture declares 1x4000, over the 2048px limit. Refused before decoding: a header claiming "
       "huge dimensions costs 40 bytes to send and gigabytes to honour."},
      {"not a PNG", text("GIF89a, certainly not a PNG"),
       "texture is not a decodable PNG: Not a PNG file"},
      {"nothing at all", {}, "texture is not a decodable PNG: unexpected end of file"},
      {"cut off in the image data", Bytes(small.begin(), small.end() - 20),
       "texture is not a decodable PNG: unexpected end of file"},
      {"damaged image data", damaged_stream,
       "texture is not a decodable PNG: IDAT: incorrect data check"},
      {"damaged image chunk", damaged_chunk, "texture is not a decodable PNG: IDAT: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_png(c.file)), c.error);
  }
}

TEST(DecodePng, AHugeHeaderWithNothingBehindItCostsOnlyAFewKilobytes) {
  const Bytes file = write_png(
      {.width = 2048, .height = 1025, .colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1});
  // IHDR is 25 bytes: length 4, name 4, data 13, checksum 4.
  const Bytes header(file.begin(), file.begin() + 8 + 25);  // signature and IHDR
  DecodeCost cost;
  const auto result = decode_png(header, &cost);
  ASSERT_FALSE(result);
  // The declared size is one row over the limit, yet the expected error is the undecodable one:
  // the input ends before the size is judged.
  EXPECT_TRUE(result.error().is<texture_error::NotDecodable>()) << result.error().message();
  // Above zero shows that the cost is filled in even when decoding fails; otherwise the upper
  // bound below would pass without measuring anything.
  EXPECT_GT(cost.peak_decoder_bytes, 0u);
  EXPECT_LE(cost.peak_decoder_bytes, 8u * 1024);
}

TEST(DecodePng, AThrowingReaderIsAPanickedDecoder) {
  const Bytes file = write_png({.width = 4, .height = 4});
  // The reader fails on its first, third and seventh call, so the exception comes at different
  // depths of the decode.
  for (const std::size_t throw_after : {0u, 2u, 6u}) {
    SCOPED_TRACE(throw_after);
    std::size_t calls = 0, at = 0;
    const auto result = decode_png_from([&](std::span<std::uint8_t> into) {
      // The count is compared before it is raised, so throw_after is the number of reads that
      // succeed first.
      if (calls++ == throw_after) throw std::runtime_error("the disk went away");
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      at += into.size();
      return true;
    });
    // The exception must not leave decode_png_from, and its own text does not appear in the
    // message.
    EXPECT_EQ(error_text(result), "the texture decoder panicked; this texture has been disabled");
  }
}

// Compressed ancillary chunks (texts, colour profiles) inflate against the decoder's memory
// limit, all of them together: a few kilobytes that inflate to 100 MB are refused, and the
// decoder never holds more than the limit.
TEST(DecodePng, CompressedChunksCountAgainstTheMemoryLimit) {
  // A zTXt holds a keyword, a zero to end it, a zero for the compression method, then the zlib
  // stream.
  const auto ztxt = [](std::size_t inflated) {
    return RawChunk{{'z', 'T', 'X', 't'},
                    concat({text("Comment"), {0, 0}, test_png::deflated_zeros(inflated)})};
  };
  // After the keyword's closing zero come the compression flag, 1 for compressed, and the method,
  // 0. Then follow the language and an empty translated keyword, each ended by a zero.
  const auto itxt = [](std::size_t inflated) {
    return RawChunk{{'i', 'T', 'X', 't'},
                    concat({text("Comment"),
                            {0, 1, 0},
                            text("en"),
                            {0},
                            {0},
                            test_png::deflated_zeros(inflated)})};
  };
  // Laid out like a zTXt, with the profile name in place of the keyword.
  const auto iccp = [](std::size_t inflated) {
    return RawChunk{{'i', 'C', 'C', 'P'},
                    concat({text("profile"), {0, 0}, test_png::deflated_zeros(inflated)})};
  };
  const std::string refused =
      "texture is not a decodable PNG: decoding needs more than the 8388608-byte memory limit";
  struct Case {
    const char* name;
    std::vector<RawChunk> chunks;
    bool decodes;
  };
  // Each 5 MiB text fits under the 8 MiB limit alone, but the pair needs 10 MiB, so that case
  // fails only if the chunks are summed. In the uncompressed iTXt, the five zeros are the
  // keyword's end, flag, method, empty language and empty translated keyword.
  const Case cases[] = {
      {"a zTXt of 100 MB", {ztxt(100'000'000)}, false},
      {"an iTXt of 9 MiB", {itxt(9 << 20)}, false},
      {"an iCCP of 9 MiB", {iccp(9 << 20)}, false},
      {"two zTXt of 5 MiB together", {ztxt(5 << 20), ztxt(5 << 20)}, false},
      {"a zTXt and an iCCP of 64 KiB", {ztxt(1 << 16), iccp(1 << 16)}, true},
      {"an uncompressed iTXt",
       {RawChunk{{'i', 'T', 'X', 't'}, concat({text("Title"), {0, 0, 0, 0, 0}, text("hi")})}},
       true},
      {"a malformed zTXt, dropped", {RawChunk{{'z', 'T', 'X', 't'}, text("no keyword end")}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = write_png({.width = 2, .height = 2, .chunks = c.chunks});
    // Keeps the point of the test true: the input is small, and only what it inflates to is large.
    ASSERT_LT(file.size(), 200'000u);
    DecodeCost cost;
    const auto result = decode_png(file, &cost);
    EXPECT_EQ(error_text(result), c.decodes ? "decoded" : refused);
    // Checked for refused files too, so the limit has to stop memory use before it is passed, not
    // report it afterwards.
    EXPECT_LE(cost.peak_decoder_bytes, kDecoderMemoryLimit);
  }
}

// Compressed data going on past the last row is not inflated: 4 GiB of zeros after the
// rows of the largest image took 20 s to decode; a little after them is still read, so
// the stream's checksum is checked as before.
TEST(DecodePng, CompressedDataFarPastTheLastRowIsNotInflated) {
  Bytes grey(2048 * 1024);
  // Without the row number i / 2048, the low byte of i would make every row identical.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i / 2048 + i);
  const Bytes interlaced_samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  struct Case {
    const char* name;
    PngSpec spec;
    // Has to be a multiple of 16 MiB, or with_trailing_zeros aborts.
    std::uint64_t trailing;
  };
  // Adam7 passes can be empty in small images: 5 × 3 has no pixels in the third pass, and 1 × 1
  // has them only in the first. These cases check that the end of the rows is still found.
  const Case cases[] = {
      {"2048 × 1024 rows, then 4 GiB",
       {.width = 2048, .height = 1024, .colour_type = PNG_COLOR_TYPE_GRAY, .samples = grey},
       std::uint64_t{4} << 30},
      {"interlaced 5 × 3 rows, then 1 GiB",
       {.width = 5,
        .height = 3,
        .colour_type = PNG_COLOR_TYPE_GRAY,
        .samples = interlaced_samples,
        .interlaced = true},
       std::uint64_t{1} << 30},
      {"interlaced 1 × 1 row, then 16 MiB",
       {.colour_type = PNG_COLOR_TYPE_GRAY, .samples = {99}, .interlaced = true},
       std::uint64_t{16} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = test_png::with_trailing_zeros(write_png(c.spec), c.trailing);
    ASSERT_LT(file.size(), 5'000'000u);
    // Started after the file is built, so only the decode counts towards the two seconds.
    const auto begun = orrvik_core::testing::ThreadClock::now();
    const auto image = decode_png(file);
    EXPECT_LT(orrvik_core::testing::ThreadClock::now() - begun, std::chrono::seconds(2));
    ASSERT_TRUE(image) << error_text(image);
    ASSERT_EQ(image->pixels.size(), c.spec.samples.size() * 4);
    for (std::size_t i = 0; i < c.spec.samples.size(); ++i) {
      // Grey is copied to three channels, so comparing red is enough. ASSERT stops at the first
      // wrong pixel instead of reporting up to two million.
      ASSERT_EQ(image->pixels[i * 4], c.spec.samples[i]) << "pixel " << i;
    }
  }
  // Nothing trailing: the rows' own stream, checksum included, is read to its end.
  const Bytes plain = test_png::with_trailing_zeros(write_png({.width = 3, .height = 2}), 0);
  // Zero trailing bytes still rewrites the image data as a single IDAT, so this checks the
  // helper's own output as well.
  EXPECT_TRUE(decode_png(plain));
  Bytes damaged = plain;
  damaged[damaged.size() - 20] ^= 0xff;  // the stream's checksum, before the IDAT checksum
  EXPECT_EQ(error_text(decode_png(damaged)),
            "texture is not a decodable PNG: IDAT: incorrect data check");
}

// A bad checksum on an ancillary chunk and unknown chunks are warnings to libpng: dropped,
// however many there are, and the image still decodes.
TEST(DecodePng, DropsTheDecodersWarnings) {
  std::vector<RawChunk> chunks;
  for (int i = 0; i < 500; ++i) {
    chunks.push_back(RawChunk{{'t', 'E', 'X', 't'}, text("Comment\0x"), /*bad_crc=*/true});
    chunks.push_back(RawChunk{{'p', 'r', 'V', 't'}, text("private")});
  }
  const Bytes file =
      write_png({.width = 1, .height = 1, .samples = {1, 2, 3, 4}, .chunks = chunks});
  ::testing::internal::CaptureStderr();
  const auto image = decode_png(file);
  // Ends the capture before any assertion can return early and leave stderr redirected.
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image) << error_text(image);
  EXPECT_EQ(image->pixels, (Bytes{1, 2, 3, 4}));
  // By default libpng prints warnings to stderr, so silence shows that the decoder handles them
  // itself.
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace client::texture
