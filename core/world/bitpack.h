// A packed array of unsigned entries of one width (0 to 16 bits). Entry i occupies bits
// i·bits to i·bits + bits − 1 of the words read as one little-endian bit string (bit p is
// bit p mod 64 of word p / 64), so an entry may straddle two words. Width 0 has no words and
// reads 0 everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core {

/// The widest entry a `BitArray` holds.
inline constexpr std::uint8_t kMaxBitsPerEntry = 16;

namespace bit_array_error {
/// A width above kMaxBitsPerEntry.
struct TooWide {
  std::uint8_t bits;  // the width asked for
  std::string message() const;
};
/// A word count other than ⌈len · bits / 64⌉.
struct WrongWordCount {
  std::size_t expected;  // ⌈len · bits / 64⌉
  std::size_t found;     // the count given
  std::string message() const;
};
}  // namespace bit_array_error

struct BitArrayError : ErrorOf<bit_array_error::TooWide, bit_array_error::WrongWordCount> {
  using ErrorOf::ErrorOf;
  using TooWide = bit_array_error::TooWide;
  using WrongWordCount = bit_array_error::WrongWordCount;
};

namespace detail {
/// Internal errors of a `BitArray` (broken invariants, never data errors): they throw
/// std::logic_error with the texts "index {} out of bounds ({})", "value {} does not fit in {}
/// bits" and "bits_per_entry {} exceeds {}".
[[noreturn]] void bit_index_out_of_bounds(std::size_t index, std::size_t len);
[[noreturn]] void bit_value_too_wide(std::uint32_t value, std::uint8_t bits);
[[noreturn]] void bit_width_too_wide(std::uint8_t bits);
}  // namespace detail

class BitArray {
 public:
  /// No entries, width 0.
  BitArray() = default;
  /// `len` entries of width `bits`, all 0. A width above 16 is an internal error.
  BitArray(std::size_t len, std::uint8_t bits);

  /// An array over stored words. Errors: `TooWide` for a width above 16, `WrongWordCount`
  /// when `words` does not hold exactly ⌈len · bits / 64⌉ words.
  [[nodiscard]] static std::expected<BitArray, BitArrayError> from_words(std::size_t len, std::uint8_t bits,
                                                           std::vector<std::uint64_t> words);

  /// The number of words an array of `len` entries of width `bits` has.
  static constexpr std::size_t word_count(std::size_t len, std::uint8_t bits) {
    return (len * bits + 63) / 64;
  }

  /// Entry `index` (below `len()`); 0 when the width is 0.
  std::uint32_t get(std::size_t index) const {
    if (index >= len_) [[unlikely]]
      detail::bit_index_out_of_bounds(index, len_);
    if (bits_ == 0) return 0;
    const std::size_t p = index * bits_;
    const std::uint64_t* w = words_.data() + (p >> 6);
    const unsigned s = p & 63;
    // The storage keeps one zero word past the last, so reading w[1] is always in bounds;
    // the double shift yields 0 for s = 0 instead of shifting by 64.
    const std::uint64_t v = (w[0] >> s) | ((w[1] << 1) << (63 - s));
    return static_cast<std::uint32_t>(v & mask_);
  }

  /// Writes entry `index` (below `len()`), leaving every other bit unchanged; `value` must fit
  /// the width (only 0 at width 0, which writes nothing).
  void set(std::size_t index, std::uint32_t value) {
    if (index >= len_) [[unlikely]]
      detail::bit_index_out_of_bounds(index, len_);
    if (value > mask_) [[unlikely]]
      detail::bit_value_too_wide(value, bits_);
    if (bits_ == 0) return;
    const std::size_t p = index * bits_;
    std::uint64_t* w = words_.data() + (p >> 6);
    const unsigned s = p & 63;
    const std::uint64_t m = mask_;
    const std::uint64_t v = value;
    w[0] = (w[0] & ~(m << s)) | (v << s);
    // The part that spills into the next word; empty unless s + bits > 64, so the padding
    // word stays zero.
    w[1] = (w[1] & ~((m >> 1) >> (63 - s))) | ((v >> 1) >> (63 - s));
  }

  /// A new array of the same length holding the same values at width `bits` (at most 16, and
  /// wide enough for every entry).
  BitArray resized(std::uint8_t bits) const;
  /// An array of `values` at width `bits` (at most 16, and wide enough for every value).
  static BitArray packed(std::span<const std::uint16_t> values, std::uint8_t bits);

  /// Every entry in order into `out`, which holds at least `len()` values. Much faster than
  /// `get` per entry: each width has its own loop with every shift known in advance.
  void unpack(std::span<std::uint16_t> out) const;

  /// The stored words, exactly ⌈len · bits / 64⌉ of them.
  std::span<const std::uint64_t> words() const {
    return std::span<const std::uint64_t>(words_).first(word_count(len_, bits_));
  }
  std::size_t len() const { return len_; }
  std::uint8_t bits() const { return bits_; }

  bool operator==(const BitArray& other) const;

 private:
  std::vector<std::uint64_t> words_;  // the words, plus one zero word when there are any
  std::size_t len_ = 0;               // number of entries
  std::uint8_t bits_ = 0;             // entry width, 0 to 16
  std::uint32_t mask_ = 0;            // the low `bits_` bits set
};

}  // namespace orrvik_core
