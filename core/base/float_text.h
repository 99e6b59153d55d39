// The two ways the engine writes a float in texts people read: plain decimal digits that
// read back as the same f32, and the debugging form that marks whole numbers with ".0".
#pragma once

#include <string>

namespace orrvik_core {

/// The shortest decimal digits that read back as `v`, written out without an exponent:
/// "1.5", "0.1", "2", "-0.25", "-0"; 1e20 is "100000000000000000000" (the shortest digits
/// padded with zeros) and 1e-7 is "0.0000001". "NaN" for any NaN, "inf" and "-inf".
std::string float_text(float v);
/// The same form for a 64-bit float: 5e18 is "5000000000000000000", 0.1 is "0.1".
std::string float_text(double v);

/// The shortest digits that read back as `v` in the debugging form: a whole number keeps
/// ".0" ("5.0", "-0.0"), a value from 1e-4 up to below 1e16 is written in plain digits
/// ("1.5", "0.0001"), others with an exponent ("1e16", "1.5e-7"); "NaN", "inf", "-inf".
std::string debug_float_text(float v);

}  // namespace orrvik_core
