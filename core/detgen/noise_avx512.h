// The hand-written AVX-512 kernel of one tabled octave of 3D simplex noise, for the fills in
// noise.cpp on processors that have AVX-512F. It gives the bits of the scalar functions there
// (`locate_3d`, `simplex_3d_tabled_at`): each float operation is the same operation on the
// same operands in the same order, only sixteen samples at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/detgen/noise_hand.h"

namespace orrvik_core::detgen::noise::avx512 {

using hand::Table;
using hand::WordLoad;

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
