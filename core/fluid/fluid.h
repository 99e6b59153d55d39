// The fluid word: one u16 per block saying which fluid fills how many of its 27 cells.
//
//   bit  15 ........ 9 | 8 ... 5 | 4 ..... 0
//        always zero   | FluidId | amount (cells, 1..27)
//
// 0 is a dry block. Ids run 1..15 so that they fit the four id bits.
#pragma once

#include <cstdint>

namespace orrvik_core::fluid {

/// One block's fluid word (layout above).
using Fluid = std::uint16_t;

/// A registered fluid's number, 1..15; 0 means no fluid.
using FluidId = std::uint8_t;

/// The highest fluid id: the word has four id bits.
inline constexpr FluidId kMaxFluidId = 15;
/// The most cells of fluid a block holds.
inline constexpr std::uint32_t kMaxAmount = 27;
/// Where the id sits in the word.
inline constexpr unsigned kIdShift = 5;
/// The amount bits of a word.
inline constexpr Fluid kAmountMask = 0x1F;

/// The amount bits (0–4) of a word.
constexpr std::uint32_t amount_of(Fluid word) {
  return word & kAmountMask;
}

/// The id field as the wetness test reads it: bits 5–12 (equal to bits 5–8 for a valid
/// word, so a stray high bit still counts as "has an id").
constexpr std::uint32_t id_bits(Fluid word) {
  return (word >> kIdShift) & 0xFF;
}

/// True when the word holds some fluid: amount and id both non-zero.
constexpr bool is_wet(Fluid word) {
  return amount_of(word) != 0 && id_bits(word) != 0;
}

/// True for the words a layer may hold: 0, or wet with bits 9–15 clear and at most 27 cells.
constexpr bool is_valid(Fluid word) {
  return word == 0 || (is_wet(word) && (word >> 9) == 0 && amount_of(word) <= kMaxAmount);
}

/// The word of `amount` cells of fluid `id`. The caller keeps id within 1..15 and amount
/// within 1..27; larger values spill into neighbouring bits.
constexpr Fluid make_word(FluidId id, std::uint32_t amount) {
  return static_cast<Fluid>((static_cast<std::uint32_t>(id) << kIdShift) | amount);
}

}  // namespace orrvik_core::fluid
