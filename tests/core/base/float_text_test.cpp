/*
 * Checks the text made from floating-point values, with tables of exact expected strings for the
 * plain form in both widths and for the debug form, which may use an exponent.
 */
#include "core/base/float_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace orrvik_core {
namespace {

TEST(FloatText, PlainDigitsNeverUseAnExponent) {
  // Digits are the shortest for a float: 0.1f widened to double first would print as
  // 0.10000000149011612. Negative zero keeps its sign.
  const std::pair<float, const char*> cases[] = {
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {2.0f, "2"},
      {-0.25f, "-0.25"},
      {-0.0f, "-0"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text);
}

TEST(FloatText, DoublesUseTheirOwnShortestDigits) {
  const std::pair<double, const char*> cases[] = {
      {5e18, "5000000000000000000"},
      {0.1, "0.1"},
      {-3.9, "-3.9"},
      {0.72, "0.72"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing text also lets the NaN row pass, since NaN never equals itself as a number.
  for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text);
}

TEST(FloatText, DebugFormMarksWholeNumbers) {
  // A whole number gains ".0" only in plain digits: 5 becomes "5.0", while 1e16 stays without it.
  const std::pair<float, const char*> cases[] = {
      {5.0f, "5.0"},
      {1.5f, "1.5"},
      {-0.0f, "-0.0"},
      {0.0001f, "0.0001"},
      {1e16f, "1e16"},
      {1.5e-7f, "1.5e-7"},
      {-3e20f, "-3e20"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(debug_float_text(v), text);
}

}  // namespace
}  // namespace orrvik_core
