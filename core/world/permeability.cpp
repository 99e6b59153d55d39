#include "core/world/permeability.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orrvik_core::light {

std::uint8_t mixed_permeability(std::span<const MaterialId, kCellsPerBlock> cells) {
  static_assert(sizeof(MaterialId) == 2 && kCellsPerBlock == 27);
  std::uint32_t air = 0;
#if defined(__SSE2__)
  // Chunk decoding takes this for every mixed row: the 27 cells compared with air eight at a
  // time, the last load taking cells 19 to 26 so that it stays inside the row.
  const auto load = [&](std::size_t first) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells.data() + first));
  };
  const __m128i zero = _mm_setzero_si128();
  const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_cmpeq_epi16(load(0), zero), _mm_cmpeq_epi16(load(8), zero))));
  const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_packs_epi16(_mm_cmpeq_epi16(load(16), zero), _mm_cmpeq_epi16(load(19), zero))));
  // `high`: bits 0 to 7 are cells 16 to 23, bits 13 to 15 cells 24 to 26.
  air = low | (high & 0xFFu) << 16 | (high >> 13) << 24;
#else
  for (std::size_t i = 0; i < kCellsPerBlock; ++i) {
    air |= static_cast<std::uint32_t>(cells[i] == material::kAir) << i;
  }
#endif
  return open_faces(~air & kAllCells);
}

}  // namespace orrvik_core::light
