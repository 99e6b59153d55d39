/*
 * Exercises two small value holders: pictures kept by hash, and a theme read from a protocol
 * definition, where fields the definition leaves out stay unset.
 */
#include <gtest/gtest.h>

#include "client/looks/pictures.h"
#include "client/looks/theme.h"

namespace client {
namespace {

TEST(Pictures, APictureUnderAHeldHashReplacesItAndClearForgetsAll) {
  pictures::Pictures held;
  const pictures::Hash a{1}, b{2};
  held.insert(a, texture::Image::missing());
  held.insert(b, texture::Image::solid(1, 1, {1, 2, 3, 4}));
  // `a` is already held, so the new image takes its place: the count stays at two and the lookup
  // gives the 2 × 2 image.
  held.insert(a, texture::Image::solid(2, 2, {9, 9, 9, 9}));
  ASSERT_EQ(held.all().size(), 2u);
  ASSERT_NE(held.find(a), nullptr);
  EXPECT_EQ(*held.find(a), texture::Image::solid(2, 2, {9, 9, 9, 9}));
  EXPECT_EQ(held.find(pictures::Hash{3}), nullptr);
  held.clear();
  EXPECT_TRUE(held.all().empty());
}

TEST(Theme, TheDefaultSetsNothingAndADefinitionNamesItsArtInOrder) {
  EXPECT_TRUE(theme::Theme{}.art().empty());
  orrvik_core::proto::ThemeDef def;
  def.theme_mod_id = "looks";
  def.sheet_art = theme::Hash{7};
  def.button_art = theme::Hash{8};
  def.accent = orrvik_core::proto::Rgba{1, 2, 3, 255};
  const theme::Theme theme = theme::Theme::from_def(def);
  // Vector equality also compares order, so the sheet's hash must come before the button's.
  EXPECT_EQ(theme.art(), (std::vector<theme::Hash>{theme::Hash{7}, theme::Hash{8}}));
  EXPECT_EQ(theme.accent, IM_COL32(1, 2, 3, 255));
  EXPECT_FALSE(theme.text.has_value());
  EXPECT_EQ(theme.mod_id, "looks");
}

}  // namespace
}  // namespace client
