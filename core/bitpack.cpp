/*
 * Builds arrays of small packed entries and holds their failure paths. The detail helpers throw
 * std::logic_error, as the sized constructor does for a bad width, while from_words returns an
 * error value when the words do not match the stated length and width. Both ways of building
 * derive the mask from the width and keep one zero word after the packed ones, unless there are
 * none.
 */
#include "core/bitpack.h"

#include <algorithm>
#include <stdexcept>

namespace orrvik_core {

std::string bit_array_error::TooWide::message() const {
  return "entry width " + std::to_string(bits) + " exceeds the maximum of 16 bits";
}

std::string bit_array_error::WrongWordCount::message() const {
  return "expected " + std::to_string(expected) + " packed words, found " + std::to_string(found);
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
  // Shifted in 64 bits and then narrowed: 5 bits give 31, 16 bits give 65,535 and 0 bits give 0.
  return static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
}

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
  // Added only after the count check, since the caller's words come without the extra zero word.
  if (!out.words_.empty()) out.words_.push_back(0);
  return out;
}

BitArray BitArray::resized(std::uint8_t bits) const {
  BitArray out(len_, bits);
  // Copied entry by entry, because an entry's place in the words depends on the width.
  for (std::size_t i = 0; i < len_; ++i) out.set(i, get(i));
  return out;
}

bool BitArray::operator==(const BitArray& other) const {
  const auto a = words();
  const auto b = other.words();
  // Length and width are compared first: when both agree the word counts agree too, so std::equal
  // does not read past the end of `b`.
  return len_ == other.len_ && bits_ == other.bits_ &&
         std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace orrvik_core
