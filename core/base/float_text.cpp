// Floats as text: the shortest round-trip digits of std::to_chars, moved around the point.
#include "core/base/float_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace orrvik_core {

namespace {

/// The shortest round-trip digits of a finite `v` (sign excluded) and the exponent of the
/// first digit: v = ±0.d1d2d3… × 10^(exponent + 1).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F v) {
  std::array<char, 32> buf{};
  const char* const end =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
  const char* p = buf.data();
  Digits d;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.digits += *p;
  }
  std::from_chars(p + 1 + (p[1] == '+'), end, d.exponent);
  return d;
}

/// The digits written out in plain positional form (no sign, no exponent).
std::string positional(const Digits& d) {
  const int before_point = d.exponent + 1;  // digits in front of the decimal point
  const int count = static_cast<int>(d.digits.size());
  std::string text;
  if (before_point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-before_point), '0');
    text += d.digits;
  } else if (before_point >= count) {
    text += d.digits;
    text.append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    text.append(d.digits, 0, static_cast<std::size_t>(before_point));
    text += '.';
    text.append(d.digits, static_cast<std::size_t>(before_point));
  }
  return text;
}

template <class F>
const char* non_finite(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return nullptr;
}

template <class F>
std::string plain_text(F v) {
  if (const char* text = non_finite(v)) return text;
  const Digits d = shortest_digits(v);
  std::string text = positional(d);
  if (d.negative) text.insert(text.begin(), '-');
  return text;
}

}  // namespace

std::string float_text(float v) { return plain_text(v); }

std::string float_text(double v) { return plain_text(v); }

std::string debug_float_text(float v) {
  if (const char* text = non_finite(v)) return text;
  // Built by appending: GCC 12 at -O3 warns falsely about chains of string `+`.
  const Digits d = shortest_digits(v);
  const float magnitude = std::fabs(v);
  std::string text;
  if (magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f)) {
    text = positional(d);
    if (text.find('.') == std::string::npos) text.append(".0");
  } else {
    text.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      text.push_back('.');
      text.append(d.digits, 1);
    }
    text.push_back('e');
    text.append(std::to_string(d.exponent));
  }
  if (d.negative) text.insert(text.begin(), '-');
  return text;
}

}  // namespace orrvik_core
