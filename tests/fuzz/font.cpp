// Arbitrary bytes as a mod font: the font test and, for what it accepts, the atlas build
// over FreeType answer without crashing, and an atlas that builds has every family.
#include <imgui.h>

#include <cstdlib>
#include <vector>

#include "client/gui/atlas.h"
#include "client/looks/fonts.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_font {

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (!client::fonts::font_test(bytes)) return 0;
  const std::vector<client::gui::AtlasFamily> families{{"fuzzed", {bytes}}};
  ImFontAtlas atlas;
  if (client::gui::build_atlas(atlas, families, client::gui::kRasterPixels)) {
    if (atlas.Fonts.Size != 1 || !atlas.IsBuilt() || atlas.Fonts[0]->Glyphs.empty()) std::abort();
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("font", test_one_input);

}  // namespace fuzz_font
