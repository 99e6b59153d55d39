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

/// Packs `len` entries (a multiple of 64) of width `B` into `words`. 64 entries fill
/// exactly B words, so each group's shifts are constants once the loop is unrolled. A
/// group's values are checked together (any bit above the width in any of them) and,
/// when one is too wide, found in order for the error.
template <unsigned B>
void pack_width(const std::uint16_t* in, std::size_t len, std::uint64_t* words) {
  for (std::size_t i = 0; i < len; i += 64, in += 64, words += B) {
    std::uint64_t w[B + 1] = {};
    std::uint32_t seen = 0;
#pragma GCC unroll 64
    for (std::size_t j = 0; j < 64; ++j) {
      const std::uint64_t v = in[j];
      seen |= in[j];
      const std::size_t p = j * B;
      w[p / 64] |= v << (p % 64);
      if (p % 64 + B > 64) w[p / 64 + 1] |= v >> (64 - p % 64);
    }
    if ((seen >> B) != 0) [[unlikely]] {
      for (std::size_t j = 0; j < 64; ++j) {
        if ((in[j] >> B) != 0) detail::bit_value_too_wide(in[j], B);
      }
    }
    for (std::size_t k = 0; k < B; ++k) words[k] = w[k];
  }
}

using Packer = void (*)(const std::uint16_t*, std::size_t, std::uint64_t*);

/// The packer of each width from 1 to kMaxBitsPerEntry, at index width − 1.
template <std::size_t... I>
constexpr std::array<Packer, sizeof...(I)> packers(std::index_sequence<I...>) {
  return {&pack_width<I + 1>...};
}
constexpr auto kPackers = packers(std::make_index_sequence<kMaxBitsPerEntry>{});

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

/// Widest entries counted two at a time: the pair tally of 2 · 5 bits is 4 KiB of lanes,
/// and wider pairs cost more to clear and sum than counting entries one by one.
constexpr unsigned kMaxPairedBits = 5;

/// Lanes of the pair tally of width `B` up to kMaxPairedBits: two neighbouring entries are
/// one field of 2 · B bits (the first in the low bits), counted as entries of that width. A
/// pair is two entries already: two lanes are enough to keep a run's increments apart, and
/// half the lanes are half the counters to clear and sum.
constexpr std::size_t kPairLanes = 2;

/// Lanes a tally of width `B` uses: per field value (pairs up to kMaxPairedBits, else
/// single entries), its lanes.
template <unsigned B>
constexpr std::size_t lanes_for() {
  return B <= kMaxPairedBits ? (std::size_t{1} << (2 * B)) * kPairLanes
                             : (std::size_t{1} << B) * kTallyLanes;
}

/// `tally_width` for pair fields of width `F`, two groups at a time, each in two halves:
/// four runs of fields counted side by side. A chunk's blocks run along x, then y, then z,
/// so the four are four bands of rows in y, which mostly hold different blocks (ground,
/// surface and air are layers in y): where counting one field after another waits on the
/// increment of the same counter along a run of one value, the four runs' increments are
/// mostly of different counters, and wait on each other far less. The counts are the same
/// in any order.
template <unsigned F>
void tally_bands(const std::uint64_t* words, std::size_t groups, std::uint16_t* lanes) {
  constexpr std::size_t L = kPairLanes;
  std::size_t group = 0;
  for (; group + 2 <= groups; group += 2, words += 2 * F) {
    const std::uint64_t* const next = words + F;
#pragma GCC unroll 32
    for (std::size_t j = 0; j < 32; ++j) {
      ++lanes[entry_at<F>(words, j) * L + j % L];
      ++lanes[entry_at<F>(words, j + 32) * L + j % L];
      ++lanes[entry_at<F>(next, j) * L + j % L];
      ++lanes[entry_at<F>(next, j + 32) * L + j % L];
    }
  }
  if (group < groups) tally_width<F, L>(words, 1, lanes);
}

/// Counts `steps` steps of 128 entries of width `B` at `words` into `lanes`.
template <unsigned B>
void count_steps(const std::uint64_t* words, std::size_t steps, std::uint16_t* lanes) {
  if constexpr (B <= kMaxPairedBits) {
    tally_bands<2 * B>(words, steps, lanes);
  } else {
    tally_width<B>(words, 2 * steps, lanes);
  }
}

/// Adds the counts `lanes` hold to `tally`. For pairs, each value's count is the fields
/// holding it first (a column of the fields' square) plus those holding it second (a row).
template <unsigned B>
void sum_lanes(const std::uint16_t* lanes, std::uint32_t* tally) {
  constexpr std::size_t kValues = std::size_t{1} << B;
  if constexpr (B <= kMaxPairedBits) {
    constexpr std::size_t kRow = kValues * kPairLanes;  // the lanes of one second value
    // At most 2,048 fields in all: u16 sums hold every row and column.
    std::array<std::uint16_t, kRow> first{};
    for (std::size_t second = 0; second < kValues; ++second) {
      const std::uint16_t* row = lanes + second * kRow;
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
  } else {
    for (std::size_t value = 0; value < kValues; ++value) {
      for (std::size_t j = 0; j < kTallyLanes; ++j) tally[value] += lanes[value * kTallyLanes + j];
    }
  }
}

/// Clears the lanes of a tally of width `B`: a size known here is cleared inline, a few
/// wide stores, where a call to clear any size takes longer for the sizes a chunk has.
template <unsigned B>
void clear_lanes(std::uint16_t* lanes) {
  std::fill_n(lanes, lanes_for<B>(), std::uint16_t{0});
}

/// The counting of one width: its lanes, its steps and its sums.
struct TallyWidth {
  std::size_t lanes;
  void (*clear)(std::uint16_t*);
  void (*count)(const std::uint64_t*, std::size_t, std::uint16_t*);
  void (*sum)(const std::uint16_t*, std::uint32_t*);
};

/// The counting of each width from 1 to kMaxBitsPerEntry, at index width − 1.
template <std::size_t... I>
constexpr std::array<TallyWidth, sizeof...(I)> tally_widths(std::index_sequence<I...>) {
  return {TallyWidth{lanes_for<I + 1>(), &clear_lanes<I + 1>, &count_steps<I + 1>,
                     &sum_lanes<I + 1>}...};
}
constexpr auto kTallyWidths = tally_widths(std::make_index_sequence<kMaxBitsPerEntry>{});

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
  ValueTally counting;
  counting.begin(entries.bits());
  counting.add(entries.words());
  counting.finish(tally);
}

void ValueTally::begin(std::uint8_t bits) {
  if (bits == 0 || bits > kMaxBitsPerEntry) [[unlikely]]
    detail::bit_width_too_wide(bits);
  bits_ = bits;
  entries_ = 0;
  const std::size_t lanes = kTallyWidths[bits - 1].lanes;
  if (lanes <= near_.size()) {
    lanes_ = near_.data();
    kTallyWidths[bits - 1].clear(lanes_);
  } else {
    far_.assign(lanes, 0);
    lanes_ = far_.data();
  }
}

void ValueTally::add(std::span<const std::uint64_t> words) {
  if (!begun()) [[unlikely]]
    throw std::logic_error("a value tally counted before it began");
  const std::size_t steps = words.size() / step_words();
  if (words.size() % step_words() != 0 || entries_ + 128 * steps > kMaxTallied) [[unlikely]]
    detail::bit_index_out_of_bounds(entries_ + 128 * steps, kMaxTallied);
  kTallyWidths[bits_ - 1].count(words.data(), steps, lanes_);
  entries_ += 128 * steps;
}

void ValueTally::finish(std::span<std::uint32_t> tally, const BitArray& entries) const {
  if (entries.bits() != bits_ || entries.len() != entries_) [[unlikely]]
    detail::bit_index_out_of_bounds(entries_, entries.len());
  finish(tally);
}

void ValueTally::finish(std::span<std::uint32_t> tally) const {
  if (!begun()) [[unlikely]]
    throw std::logic_error("a value tally finished before it began");
  const std::size_t needed = std::size_t{1} << bits_;
  if (tally.size() < needed) [[unlikely]]
    detail::bit_index_out_of_bounds(needed, tally.size());
  kTallyWidths[bits_ - 1].sum(lanes_, tally.data());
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
  // Whole groups of 64 entries by the width's own packer; the rest (it starts on a word)
  // one by one below.
  const std::size_t grouped = values.size() / 64 * 64;
  kPackers[bits - 1](values.data(), grouped, out.words_.data());
  // Packed in order, a word at a time: entry i lies at bit i · bits, low bits first.
  std::uint64_t* word = out.words_.data() + grouped / 64 * bits;
  std::uint64_t acc = 0;
  unsigned used = 0;
  for (const std::uint16_t v : values.subspan(grouped)) {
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
