// The hand-written AVX2 kernel of one tabled octave of 3D simplex noise, for the fills in
// noise.cpp on processors that have AVX2 (and not AVX-512, whose kernel is wider). It gives
// the bits of the scalar functions there (`locate_3d`, `simplex_3d_tabled_at`) eight samples
// at a time; noise_avx2.cpp says how each step matches.
#pragma once

#include "core/detgen/noise_hand.h"

namespace orrvik_core::detgen::noise::avx2 {

/// The kernel's entry points (`hand::AddOctave`, `hand::AddOctavePair`). Needs AVX2; only x86-64
/// builds define them.
hand::AddOctave add_octave;
hand::AddOctavePair add_octave_pair;

}  // namespace orrvik_core::detgen::noise::avx2
