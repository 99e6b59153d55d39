// What the hand-written kernels of one tabled octave of 3D simplex noise (noise_avx512.h,
// noise_avx2.h) take: the lattice table of the octave and how their lanes read it.
#pragma once

#include <cstdint>

namespace orrvik_core::detgen::noise::hand {

/// An octave's lattice table as the fills lay it out: the word of the cell whose lower corner
/// is point (i0 + a, j0 + b, k0 + c) at a + ni·b + nij·c, corner (x, y, z)'s gradient index in
/// its bits 4·(x + 2y + 4z) up. Every sample handed to a kernel lies in a cell of the table.
struct Table {
  const std::int32_t* gradients = nullptr;
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
  std::int32_t ni = 0, nij = 0;
};

/// The 3D gradients by index, as noise.cpp documents them.
inline constexpr int kGradients[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1}};

/// How the lanes read their cells' words: one scalar load a lane or one gather.
enum class WordLoad { scalar, gather };

}  // namespace orrvik_core::detgen::noise::hand
