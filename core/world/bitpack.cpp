#include "core/world/bitpack_tally.h"
#include "core/world/bitpack.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace orrvik_core {

std::string bit_array_error::TooWide::message() const {
  return fmt::format("entry width {} exceeds the maximum of 16 bits", bits);
}

std::string bit_array_error::WrongWordCount::message() const {
  return fmt::format("expected {} packed words, found {}", expected, found);
}

namespace detail {

void bit_index_out_of_bounds(std::size_t index, std::size_t len) {
  throw std::logic_error("index " + std::to_string(index) + " out of bounds (" +
                         std::to_string(len) + ")");
}

void bit_value_too_wide(std::uint32_t value, std::uint8_t bits) {
  throw std::logic_error("value " + std::to_string(value) + " does not fit in " +
                         std::to_string(bits) + " bits");
}

void bit_width_too_wide(std::uint8_t bits) {
  throw std::logic_error("bits_per_entry " + std::to_string(bits) + " exceeds " +
                         std::to_string(kMaxBitsPerEntry));
}

}  // namespace detail

namespace {

std::uint32_t mask_of(std::uint8_t bits) {
  return static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
}

/// Entry `j` of a run of entries of width `B` starting at `words`.
template <unsigned B>
std::uint16_t entry_at(const std::uint64_t* words, std::size_t j) {
  const std::size_t p = j * B;
  const unsigned s = p % 64;
  std::uint64_t v = words[p / 64] >> s;
  if (s + B > 64) v |= words[p / 64 + 1] << (64 - s);
  return static_cast<std::uint16_t>(v & ((std::uint64_t{1} << B) - 1));
}

/// Unpacks `len` entries of width `B`. 64 entries fill exactly B words, so each group of 64
/// repeats the same shifts, which the unrolled loop turns into constants; a width dividing
/// 64 needs no unrolling, since no entry straddles two words.
template <unsigned B>
void unpack_width(const std::uint64_t* words, std::size_t len, std::uint16_t* out) {
  std::size_t i = 0;
  if constexpr (64 % B == 0) {
    for (; i + 64 / B <= len; i += 64 / B, ++words) {
      for (std::size_t k = 0; k < 64 / B; ++k) out[i + k] = entry_at<B>(words, k);
    }
  } else {
    for (; i + 64 <= len; i += 64, words += B) {
#pragma GCC unroll 64
      for (std::size_t j = 0; j < 64; ++j) out[i + j] = entry_at<B>(words, j);
    }
  }
  for (std::size_t j = 0; i < len; ++i, ++j) out[i] = entry_at<B>(words, j);
}

using Unpacker = void (*)(const std::uint64_t*, std::size_t, std::uint16_t*);

/// The unpacker of each width from 1 to kMaxBitsPerEntry, at index width − 1.
template <std::size_t... I>
constexpr std::array<Unpacker, sizeof...(I)> unpackers(std::index_sequence<I...>) {
  return {&unpack_width<I + 1>...};
}
constexpr auto kUnpackers = unpackers(std::make_index_sequence<kMaxBitsPerEntry>{});

/// Counts `groups` groups of 64 entries of width `B` into `lanes`: value v in lane l counts
/// at v · L + l, entry j in lane j mod L. 64 entries fill exactly B
/// words, so each group repeats the same constant shifts.
template <unsigned B, std::size_t L = kTallyLanes>
void tally_width(const std::uint64_t* words, std::size_t groups, std::uint16_t* lanes) {
  for (std::size_t group = 0; group < groups; ++group, words += B) {
#pragma GCC unroll 64
    for (std::size_t j = 0; j < 64; ++j) {
      ++lanes[entry_at<B>(words, j) * L + j % L];
    }
  }
}

/// Widest entries counted two at a time: the pair tally of 2 · 5 bits is 8 KiB of lanes,
/// and wider pairs cost more to clear and sum than counting entries one by one.
constexpr unsigned kMaxPairedBits = 5;

/// `tally_values` for a width of `B` up to kMaxPairedBits, two entries per increment: two
/// neighbouring entries are one field of 2 · B bits (the first in the low bits), so the
/// fields are counted as entries of that width. Each value's count is then the fields
/// holding it first (a column of the fields' square) plus those holding it second (a row).
/// A pair is two entries already: two lanes are enough to keep a run's increments apart,
/// and half the lanes are half the counters to clear and sum.
template <unsigned B>
void tally_paired(const std::uint64_t* words, std::size_t len, std::uint32_t* tally) {
  constexpr std::size_t kPairLanes = 2;
  constexpr std::size_t kValues = std::size_t{1} << B;
  constexpr std::size_t kRow = kValues * kPairLanes;  // the lanes of one second value
  std::array<std::uint16_t, kValues * kRow> lanes{};
  tally_width<2 * B, kPairLanes>(words, len / 128, lanes.data());
  // At most 2,048 fields in all: u16 sums hold every row and column.
  std::array<std::uint16_t, kRow> first{};
  for (std::size_t second = 0; second < kValues; ++second) {
    const std::uint16_t* row = lanes.data() + second * kRow;
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k < kRow; ++k) {
      first[k] = static_cast<std::uint16_t>(first[k] + row[k]);
      sum = static_cast<std::uint16_t>(sum + row[k]);
    }
    tally[second] += sum;
  }
  for (std::size_t value = 0; value < kValues; ++value) {
    for (std::size_t j = 0; j < kPairLanes; ++j) tally[value] += first[value * kPairLanes + j];
  }
}

/// `tally_values` for a width of `B` above kMaxPairedBits, one entry per increment. The
/// lanes of up to 4,096 values (all that 12 bits name) live on the stack.
template <unsigned B>
void tally_single(const std::uint64_t* words, std::size_t len, std::uint32_t* tally) {
  constexpr std::size_t kLanes = (std::size_t{1} << B) * kTallyLanes;
  std::array<std::uint16_t, kMaxTallied * kTallyLanes> near;
  std::vector<std::uint16_t> far;
  std::uint16_t* lanes = near.data();
  if constexpr (kLanes <= near.size()) {
    std::fill_n(lanes, kLanes, std::uint16_t{0});
  } else {
    far.assign(kLanes, 0);
    lanes = far.data();
  }
  tally_width<B>(words, len / 64, lanes);
  for (std::size_t value = 0; value < (std::size_t{1} << B); ++value) {
    for (std::size_t j = 0; j < kTallyLanes; ++j) tally[value] += lanes[value * kTallyLanes + j];
  }
}

using Tally = void (*)(const std::uint64_t*, std::size_t, std::uint32_t*);
/// The tally of each width from 1 to kMaxBitsPerEntry, at index width − 1.
template <std::size_t... I>
constexpr std::array<Tally, sizeof...(I)> tallies(std::index_sequence<I...>) {
  return {(I + 1 <= kMaxPairedBits ? &tally_paired<std::min<unsigned>(I + 1, kMaxPairedBits)>
                                   : &tally_single<I + 1>)...};
}
constexpr auto kTallies = tallies(std::make_index_sequence<kMaxBitsPerEntry>{});

}  // namespace

BitArray::BitArray(std::size_t len, std::uint8_t bits) : len_(len), bits_(bits) {
  // Checked before the mask is formed: a width of 64 or more would shift past the word.
  if (bits > kMaxBitsPerEntry) detail::bit_width_too_wide(bits);
  mask_ = mask_of(bits);
  const std::size_t n = word_count(len, bits);
  if (n > 0) words_.assign(n + 1, 0);
}

std::expected<BitArray, BitArrayError> BitArray::from_words(std::size_t len, std::uint8_t bits,
                                                            std::vector<std::uint64_t> words) {
  if (bits > kMaxBitsPerEntry) return std::unexpected(BitArrayError(BitArrayError::TooWide{bits}));
  const std::size_t expected = word_count(len, bits);
  if (words.size() != expected) {
    return std::unexpected(BitArrayError(BitArrayError::WrongWordCount{expected, words.size()}));
  }
  BitArray out;
  out.len_ = len;
  out.bits_ = bits;
  out.mask_ = mask_of(bits);
  out.words_ = std::move(words);
  if (!out.words_.empty()) out.words_.push_back(0);
  return out;
}

void BitArray::unpack(std::span<std::uint16_t> out) const {
  if (out.size() < len_) [[unlikely]]
    detail::bit_index_out_of_bounds(len_ - 1, out.size());
  if (bits_ == 0) {
    std::fill_n(out.begin(), len_, std::uint16_t{0});
    return;
  }
  kUnpackers[bits_ - 1](words_.data(), len_, out.data());
}

void tally_values(const BitArray& entries, std::span<std::uint32_t> tally) {
  const std::size_t needed = std::size_t{1} << entries.bits();
  if (entries.bits() == 0 || entries.len() % 128 != 0 || entries.len() > kMaxTallied ||
      tally.size() < needed) [[unlikely]]
    detail::bit_index_out_of_bounds(needed, tally.size());
  kTallies[entries.bits() - 1](entries.words().data(), entries.len(), tally.data());
}

BitArray BitArray::resized(std::uint8_t bits) const {
  std::vector<std::uint16_t> values(len_);
  unpack(values);
  return packed(values, bits);
}

BitArray BitArray::packed(std::span<const std::uint16_t> values, std::uint8_t bits) {
  BitArray out(values.size(), bits);
  if (bits == 0) {
    for (const std::uint16_t v : values) {
      if (v != 0) detail::bit_value_too_wide(v, bits);
    }
    return out;
  }
  // Packed in order, a word at a time: entry i lies at bit i · bits, low bits first.
  std::uint64_t* word = out.words_.data();
  std::uint64_t acc = 0;
  unsigned used = 0;
  for (const std::uint16_t v : values) {
    if (v > out.mask_) [[unlikely]]
      detail::bit_value_too_wide(v, bits);
    acc |= std::uint64_t{v} << used;
    used += bits;
    if (used >= 64) {
      *word++ = acc;
      used -= 64;
      // The entry's bits that did not fit start the next word.
      acc = used == 0 ? 0 : std::uint64_t{v} >> (bits - used);
    }
  }
  if (used > 0) *word = acc;
  return out;
}

bool BitArray::operator==(const BitArray& other) const {
  const auto a = words();
  const auto b = other.words();
  return len_ == other.len_ && bits_ == other.bits_ &&
         std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace orrvik_core
