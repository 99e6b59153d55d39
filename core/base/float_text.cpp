// Floats as text: the shortest round-trip digits moved around the decimal point.
#include "core/base/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace orrvik_core {

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form, "-d.ddde-XX", then move the point.
  std::array<char, 32> buf{};
  const char* const end =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr;
  const char* p = buf.data();
  std::string text;
  if (*p == '-') text += *p++;
  std::string digits;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  const int before_point = exponent + 1;  // digits in front of the decimal point
  const int count = static_cast<int>(digits.size());
  if (before_point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-before_point), '0');
    text += digits;
  } else if (before_point >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(before_point - count), '0');
  } else {
    text.append(digits, 0, static_cast<std::size_t>(before_point));
    text += '.';
    text.append(digits, static_cast<std::size_t>(before_point));
  }
  return text;
}

}  // namespace orrvik_core
