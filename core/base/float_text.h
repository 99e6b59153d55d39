// Floats as text for the messages people read: shortest digits, never an exponent.
#pragma once

#include <string>

namespace orrvik_core {

/// A float in its shortest decimal form that reads back to the same value ("1.5", "0.1",
/// "2", "-0.25"), written out in plain digits: 1e20 is "100000000000000000000" (the
/// shortest digits padded with zeros, not the exact value) and 1e-7 is "0.0000001".
/// "NaN" for any NaN, "inf" and "-inf" for the infinities.
std::string float_text(float v);

}  // namespace orrvik_core
