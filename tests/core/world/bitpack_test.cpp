#include "core/world/bitpack.h"
#include "core/world/bitpack_tally.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace orrvik_core {
namespace {

TEST(BitArray, EveryWidthRoundTripsAcrossWordBoundaries) {
  std::mt19937 rng(7);
  for (std::uint8_t bits = 0; bits <= kMaxBitsPerEntry; ++bits) {
    const std::size_t len = 4096;
    BitArray a(len, bits);
    ASSERT_EQ(a.words().size(), BitArray::word_count(len, bits));
    std::vector<std::uint32_t> model(len, 0);
    const std::uint32_t limit = (1u << bits) - 1;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < len; ++i) {
        model[i] = bits == 0 ? 0 : rng() & limit;
        a.set(i, model[i]);
      }
      for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(a.get(i), model[i]) << int(bits) << " " << i;
    }
    // Writing one entry leaves its neighbours (also across a word boundary) alone.
    if (bits > 0) {
      for (std::size_t i = 1; i + 1 < 200; ++i) {
        a.set(i, limit);
        a.set(i, 0);
        model[i] = 0;
        ASSERT_EQ(a.get(i - 1), model[i - 1]);
        ASSERT_EQ(a.get(i + 1), model[i + 1]);
      }
    }
  }
}

TEST(BitArray, BitLayoutIsLittleEndianAndStraddles) {
  BitArray a(64, 3);
  a.set(21, 0b101);  // bits 63..65: bit 63 of word 0, bits 0 and 1 of word 1
  EXPECT_EQ(a.words()[0], std::uint64_t{1} << 63);
  EXPECT_EQ(a.words()[1], std::uint64_t{0b10});
  EXPECT_EQ(a.get(21), 0b101u);
  auto b = BitArray::from_words(64, 3, {std::uint64_t{1} << 63, 0b10, 0});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->get(21), 0b101u);
  EXPECT_EQ(*b, a);
}

TEST(BitArray, Resized) {
  BitArray a(100, 4);
  for (std::size_t i = 0; i < 100; ++i) a.set(i, static_cast<std::uint32_t>(i % 13));
  const BitArray wide = a.resized(13);
  EXPECT_EQ(wide.bits(), 13);
  EXPECT_EQ(wide.words().size(), 21u);  // ⌈1300 / 64⌉
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(wide.get(i), i % 13);
  const BitArray none = BitArray(100, 5).resized(0);
  EXPECT_TRUE(none.words().empty());
  EXPECT_EQ(none.get(99), 0u);
}

// Resizing packs word by word; every width from and to every other that holds the values
// must give the words that writing each entry alone gives.
TEST(BitArray, ResizedMatchesWritingEachEntry) {
  std::mt19937 rng(5);
  for (std::uint8_t from = 1; from <= kMaxBitsPerEntry; ++from) {
    BitArray a(4096, from);
    for (std::size_t i = 0; i < a.len(); ++i) a.set(i, rng() & ((1u << from) - 1));
    for (std::uint8_t to = from; to <= kMaxBitsPerEntry; ++to) {
      BitArray expected(4096, to);
      for (std::size_t i = 0; i < a.len(); ++i) expected.set(i, a.get(i));
      ASSERT_EQ(a.resized(to), expected) << int{from} << " to " << int{to};
    }
  }
  BitArray odd(7, 9);
  odd.set(6, 300);
  EXPECT_EQ(odd.resized(11).get(6), 300u);
  EXPECT_THROW((void)odd.resized(8), std::logic_error);
}

// Packing goes 64 entries at a time per width and the rest one by one: every width, on
// lengths with and without a rest, gives the words that writing each entry gives; a value
// too wide for the width is refused with the first such value in order, wherever it lies.
TEST(BitArray, PackedMatchesWritingEachEntry) {
  std::mt19937 rng(3);
  for (std::uint8_t bits = 1; bits <= kMaxBitsPerEntry; ++bits) {
    const std::uint32_t limit = (1u << bits) - 1;
    for (const std::size_t len : {std::size_t{4096}, std::size_t{200}, std::size_t{63}}) {
      std::vector<std::uint16_t> values(len);
      BitArray expected(len, bits);
      for (std::size_t i = 0; i < len; ++i) {
        values[i] = static_cast<std::uint16_t>(i % 9 == 0 ? limit : rng() & limit);
        expected.set(i, values[i]);
      }
      ASSERT_EQ(BitArray::packed(values, bits), expected) << int{bits} << " over " << len;
    }
  }
  const auto refusal = [](std::vector<std::uint16_t> values, std::uint8_t bits) {
    try {
      (void)BitArray::packed(values, bits);
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  std::vector<std::uint16_t> values(200, 1);
  values[70] = 9;
  values[130] = 17;
  EXPECT_EQ(refusal(values, 3), "value 9 does not fit in 3 bits");   // in the second group
  EXPECT_EQ(refusal(values, 4), "value 17 does not fit in 4 bits");  // in the third
  values[130] = 1;
  values[199] = 40;
  EXPECT_EQ(refusal(values, 5), "value 40 does not fit in 5 bits");  // in the rest
  EXPECT_EQ(refusal(values, 6), "no error");
}

TEST(BitArray, UnpackMatchesGet) {
  std::mt19937 rng(11);
  for (std::uint8_t bits = 0; bits <= kMaxBitsPerEntry; ++bits) {
    for (const std::size_t len : {std::size_t{4096}, std::size_t{100}, std::size_t{1}}) {
      BitArray a(len, bits);
      for (std::size_t i = 0; i < len; ++i) a.set(i, bits == 0 ? 0 : rng() & ((1u << bits) - 1));
      std::vector<std::uint16_t> out(len + 1, 0xABCD);
      a.unpack(out);
      for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(out[i], a.get(i)) << int(bits) << " " << i;
      EXPECT_EQ(out[len], 0xABCD) << "wrote past the entries";
    }
  }
}

TEST(BitArray, FromWordsRefusals) {
  const auto wide = BitArray::from_words(4096, 17, {});
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().is<BitArrayError::TooWide>());
  EXPECT_EQ(wide.error().message(), "entry width 17 exceeds the maximum of 16 bits");
  const auto count = BitArray::from_words(4096, 3, std::vector<std::uint64_t>(191));
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().is<BitArrayError::WrongWordCount>());
  EXPECT_EQ(count.error().message(), "expected 192 packed words, found 191");
  EXPECT_EQ(BitArray::from_words(4096, 0, {1}).error().message(),
            "expected 0 packed words, found 1");
  EXPECT_TRUE(BitArray::from_words(4096, 0, {}));
}

TEST(BitArray, InternalErrors) {
  const auto text_of = [](auto&& f) {
    try {
      f();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  BitArray a(10, 3);
  EXPECT_EQ(text_of([&] { (void)a.get(10); }), "index 10 out of bounds (10)");
  EXPECT_EQ(text_of([&] { a.set(11, 0); }), "index 11 out of bounds (10)");
  EXPECT_EQ(text_of([&] { a.set(0, 8); }), "value 8 does not fit in 3 bits");
  EXPECT_EQ(text_of([&] { BitArray(10, 0).set(0, 1); }), "value 1 does not fit in 0 bits");
  EXPECT_EQ(text_of([] { BitArray(10, 17); }), "bits_per_entry 17 exceeds 16");
  EXPECT_EQ(text_of([] { BitArray(10, 255); }), "bits_per_entry 255 exceeds 16");
  EXPECT_EQ(text_of([&] { (void)a.resized(64); }), "bits_per_entry 64 exceeds 16");
  std::vector<std::uint16_t> short_out(9);
  EXPECT_EQ(text_of([&] { a.unpack(short_out); }), "index 9 out of bounds (9)");
}

// Counting by value, two entries at a time up to 5 bits and one at a time above: every width,
// on runs of one value (each lane's counter at its fullest) and on random values, matches
// counting entry by entry, and adds to what the tally already held.
TEST(BitArray, TallyValuesMatchesCountingEachEntry) {
  std::mt19937 rng(11);
  for (std::uint8_t bits = 1; bits <= kMaxBitsPerEntry; ++bits) {
    const std::uint32_t limit = (1u << bits) - 1;
    for (const bool uniform : {true, false}) {
      std::vector<std::uint16_t> values(kMaxTallied);
      for (auto& v : values) v = static_cast<std::uint16_t>(uniform ? limit : rng() & limit);
      const BitArray a = BitArray::packed(values, bits);
      std::vector<std::uint32_t> expected(std::size_t{1} << bits, 3);
      for (const std::uint16_t v : values) ++expected[v];
      std::vector<std::uint32_t> tally(expected.size(), 3);
      tally_values(a, tally);
      ASSERT_EQ(tally, expected) << int(bits) << (uniform ? " uniform" : " random");
    }
  }
  // Counted a few steps at a time, as a decoder counts the words it reads, then finished
  // against the array: the same counts. An odd number of steps a time leaves a step that
  // is counted alone.
  for (std::uint8_t bits = 1; bits <= kMaxBitsPerEntry; ++bits) {
    const std::uint32_t limit = (1u << bits) - 1;
    std::vector<std::uint16_t> values(kMaxTallied);
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::uint16_t>((i / 48 + (rng() % 7 == 0 ? rng() : 0)) & limit);
    }
    const BitArray a = BitArray::packed(values, bits);
    std::vector<std::uint32_t> expected(std::size_t{1} << bits, 0);
    tally_values(a, expected);
    for (const std::size_t steps : {1u, 3u, 6u, 32u}) {
      ValueTally counting;
      EXPECT_FALSE(counting.begun());
      counting.begin(bits);
      const auto words = a.words();
      for (std::size_t at = 0; at < words.size(); at += steps * counting.step_words()) {
        counting.add(words.subspan(at, std::min(steps * counting.step_words(), words.size() - at)));
      }
      std::vector<std::uint32_t> tally(expected.size(), 0);
      counting.finish(tally, a);
      ASSERT_EQ(tally, expected) << int(bits) << " by " << steps;
    }
  }
  // Words that are not whole steps, too many entries, a tally finished against another
  // array, and a width a tally cannot count.
  ValueTally counting;
  std::vector<std::uint32_t> eight(8);
  EXPECT_THROW(counting.add(BitArray(kMaxTallied, 3).words()), std::logic_error);
  EXPECT_THROW(counting.finish(eight), std::logic_error);
  counting.begin(3);
  const BitArray three(kMaxTallied, 3);
  EXPECT_THROW(counting.add(three.words().first(5)), std::logic_error);
  counting.add(three.words());
  EXPECT_THROW(counting.add(three.words().first(6)), std::logic_error);
  EXPECT_THROW(counting.finish(eight, BitArray(kMaxTallied, 4)), std::logic_error);
  EXPECT_THROW(counting.finish(eight, BitArray(kMaxTallied - 128, 3)), std::logic_error);
  counting.finish(eight, three);
  EXPECT_EQ(eight[0], kMaxTallied);
  EXPECT_THROW(counting.begin(0), std::logic_error);
  EXPECT_THROW(counting.begin(17), std::logic_error);

  // A tally too short for the width, and a length the counting does not take.
  std::vector<std::uint32_t> short_tally(3);
  EXPECT_THROW(tally_values(BitArray(kMaxTallied, 2), short_tally), std::logic_error);
  std::vector<std::uint32_t> tally(4);
  EXPECT_THROW(tally_values(BitArray(64, 2), tally), std::logic_error);
}

}  // namespace
}  // namespace orrvik_core
