#include "client/theme.h"

namespace client::theme {

Theme Theme::from_def(const orrvik_core::proto::ThemeDef& def) {
  return Theme{.mod_id = def.theme_mod_id,
               .font = def.theme_font,
               .text_font = def.theme_text_font,
               .button_art = def.button_art,
               .sheet_art = def.sheet_art,
               .text = def.text,
               .heading = def.heading,
               .button = def.button,
               .background = def.background,
               .accent = def.accent};
}

std::vector<Hash> Theme::art() const {
  std::vector<Hash> hashes;
  if (button_art) hashes.push_back(*button_art);
  if (sheet_art) hashes.push_back(*sheet_art);
  return hashes;
}

}  // namespace client::theme
