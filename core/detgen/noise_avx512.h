// The hand-written AVX-512 kernel of one tabled octave of 3D simplex noise, for the fills in
// noise.cpp on processors that have AVX-512F. It gives the bits of the scalar functions there
// (`locate_3d`, `simplex_3d_tabled_at`): each float operation is the same operation on the
// same operands in the same order, only sixteen samples at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orrvik_core::detgen::noise::avx512 {

/// An octave's lattice table as the fills lay it out: the word of the cell whose lower corner
/// is point (i0 + a, j0 + b, k0 + c) at a + ni·b + nij·c, corner (x, y, z)'s gradient index in
/// its bits 4·(x + 2y + 4z) up. Every sample handed to the kernel lies in a cell of the table.
struct Table {
  const std::int32_t* gradients = nullptr;
  std::int32_t i0 = 0, j0 = 0, k0 = 0;
  std::int32_t ni = 0, nij = 0;
};

/// How the lanes read their cells' words: sixteen scalar loads or one gather.
enum class WordLoad { scalar, gather };

/// Adds `amp` times one octave of 3D simplex at (x[k]·freq, y[k]·freq, z[k]·freq) to sum[k]
/// for every k < n, as `sum[k] + v·amp`. Needs AVX-512F; only x86-64 builds define it.
void add_octave(WordLoad load, const Table& table, float freq, float amp, const float* x,
                const float* y, const float* z, std::size_t n, float* sum);

/// As `add_octave` for two noises over the same positions, each with its own table: the
/// lattice cells and corner offsets are worked out once for both.
void add_octave_pair(WordLoad load, const Table& a, const Table& b, float freq, float amp,
                     const float* x, const float* y, const float* z, std::size_t n, float* sum_a,
                     float* sum_b);

}  // namespace orrvik_core::detgen::noise::avx512
