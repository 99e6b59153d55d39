// What the hand-written kernels of one tabled octave of 3D simplex noise (noise_avx512.h,
// noise_avx2.h) take: the lattice table of the octave and how their lanes read it.
#pragma once

#include <array>
#include <cstddef>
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

/// Per axis and gradient index, `plus`, `minus` or `zero` as the gradient's component on the
/// axis is +1, −1 or 0: the tables a kernel decodes a component by.
template <class T>
constexpr std::array<std::array<T, 16>, 3> component_table(T plus, T minus, T zero) {
  std::array<std::array<T, 16>, 3> table{};
  for (int axis = 0; axis < 3; ++axis) {
    for (int g = 0; g < 16; ++g) {
      const int c = kGradients[g][axis];
      table[axis][g] = c == 0 ? zero : c > 0 ? plus : minus;
    }
  }
  return table;
}

/// How the lanes read their cells' words: one scalar load a lane or one gather.
enum class WordLoad { scalar, gather };

/// A kernel's entry point: adds `amp` times one octave of 3D simplex at (x[k]·freq,
/// y[k]·freq, z[k]·freq) to sum[k] for every k < n, as `sum[k] + v·amp`.
using AddOctave = void(WordLoad load, const Table& table, float freq, float amp, const float* x,
                       const float* y, const float* z, std::size_t n, float* sum);

/// As `AddOctave` for two noises over the same positions, each with its own table: the
/// lattice cells and corner offsets are worked out once for both.
using AddOctavePair = void(WordLoad load, const Table& a, const Table& b, float freq, float amp,
                           const float* x, const float* y, const float* z, std::size_t n,
                           float* sum_a, float* sum_b);

}  // namespace orrvik_core::detgen::noise::hand
