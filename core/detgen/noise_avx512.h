// The hand-written AVX-512 kernel of one tabled octave of 3D simplex noise, for the fills in
// noise.cpp on processors that have AVX-512F. It gives the bits of the scalar functions there
// (`locate_3d`, `simplex_3d_tabled_at`): each float operation is the same operation on the
// same operands in the same order, only sixteen samples at a time.
#pragma once

#include "core/detgen/noise_hand.h"

namespace orrvik_core::detgen::noise::avx512 {

/// The kernel's entry points (`hand::AddOctave`, `hand::AddOctavePair`). Needs AVX-512F; only
/// x86-64 builds define them.
hand::AddOctave add_octave;
hand::AddOctavePair add_octave_pair;

}  // namespace orrvik_core::detgen::noise::avx512
