#include "core/base/unicode.h"

#include <gtest/gtest.h>

namespace orrvik_core::unicode {
namespace {

TEST(Unicode, LossyReplacesEachIllFormedStretchOnce) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement; the byte after it survives.
  EXPECT_EQ(lossy_utf8("\xE0\xA0" "A"), "\xEF\xBF\xBD" "A");
  // Surrogates and overlongs are refused byte by byte.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(first_invalid_utf8("ok \xE2\x82\xAC then \xF5"), 12u);
  EXPECT_FALSE(first_invalid_utf8("\xF0\x9F\x98\x80").has_value());
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  // Tab, no-break space, ideographic space and line separator around the text.
  EXPECT_EQ(trim_white_space("\t\xC2\xA0 base ^1.2\xE3\x80\x80\xE2\x80\xA8"), "base ^1.2");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("x"), "x");
  EXPECT_EQ(trim_end_white_space("\xC2\xA0 a b\n\xE3\x80\x80"), "\xC2\xA0 a b");
  EXPECT_EQ(trim_end_white_space(" \t"), "");
  // A zero-width space is not white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
  const auto at = find_white_space("base\xE2\x80\x83^1");  // em space
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->at, 4u);
  EXPECT_EQ(at->length, 3u);
  EXPECT_FALSE(find_white_space("base").has_value());
}

}  // namespace
}  // namespace orrvik_core::unicode
