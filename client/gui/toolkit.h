// The client's layer over the immediate-mode interface toolkit: one context per object,
// its textures, its fonts grouped into named families over one atlas, and two looks (a
// dark and a light style with their text styles) kept side by side. It runs headless as
// well: the font atlas is rasterised on the CPU and frames produce draw lists that a
// painter may or may not present.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/gui/atlas.h"
#include "client/gui/fonts.h"
#include "client/gui/textures.h"
#include "client/texture/image.h"

namespace client::gui {

/// Which of the two looks the interface wears.
enum class Visuals : std::uint8_t { Dark, Light };

/// One look: the toolkit's colours and metrics, and what each text style draws with.
struct Look {
  ImGuiStyle style;
  TextStyles text;
};

/// The font and size one text style draws with in this frame.
struct StyledFont {
  ImFont* font = nullptr;
  float size = 0;
};

class Toolkit {
 public:
  /// A context with both looks at their defaults and the client's own font as the one font
  /// of the proportional and monospace families, its atlas built.
  Toolkit();
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  ImGuiContext* context() const { return context_; }

  // Textures.
  /// Registers `image` (straight-alpha RGBA) under `name`; the handle frees it.
  TextureHandle register_texture(std::string name, const texture::Image& image,
                                 TextureOptions options);
  /// Frees a texture by id (false when none) or every texture of a name (how many).
  bool release_texture(TextureId id);
  std::size_t release_texture(std::string_view name);
  TextureStore& textures() const { return *textures_; }

  // Fonts.
  /// The definitions of the atlas in use, or of the one waiting for the next pass.
  const FontDefinitions& fonts() const { return fonts_; }
  /// Builds an atlas of `definitions` now (every family at the raster size); the toolkit
  /// takes it at the start of its next pass and registers its texture again then. False,
  /// with nothing changed, when the atlas cannot be built.
  [[nodiscard]] bool set_fonts(FontDefinitions definitions);
  /// The font of `family` in the atlas in use; none without the family.
  ImFont* family(std::string_view family) const;
  /// The id of the font atlas texture in the store.
  TextureId atlas_texture() const { return atlas_texture_.id(); }
  /// The number of the current pass: 0 before the first, then one more at each start.
  std::uint64_t pass() const { return pass_; }
  /// How many atlases the toolkit has taken since it was made: text measured or fonts
  /// looked up under one number are good until it changes.
  std::uint64_t atlas_number() const { return atlas_number_; }
  /// The glyphs of the font files of the last atlas built, kept for the next build.
  const GlyphCache& glyph_cache() const { return glyphs_; }

  // Looks.
  Look& look(Visuals visuals) { return looks_[static_cast<std::size_t>(visuals)]; }
  const Look& look(Visuals visuals) const { return looks_[static_cast<std::size_t>(visuals)]; }
  Visuals visuals() const { return visuals_; }
  /// Wears the other look from now on.
  void set_visuals(Visuals visuals);
  /// Changes both looks with `edit` (called once for each), then wears the result.
  template <class Edit>
  void edit_looks(Edit&& edit) {
    for (Look& look : looks_) edit(look);
    wear();
  }
  /// Keeps both looks as they are now as the defaults `restore_looks` goes back to (the
  /// toolkit's own until this is called).
  void keep_looks_as_defaults() { defaults_ = looks_; }
  /// Puts both looks back to the defaults and wears the result: whatever a theme changed
  /// is gone.
  void restore_looks() {
    looks_ = defaults_;
    wear();
  }
  /// The style worn in this frame (a copy of the worn look's, changed by `edit_looks`).
  ImGuiStyle& style();
  /// What `style` draws with in the worn look: its family when the atlas has it, else the
  /// proportional family (monospace for Monospace text), at the style's size.
  StyledFont text_font(TextStyle style) const;

  // Frames.
  /// Starts a frame of `width` × `height` pixels, `seconds` after the last one (a waiting
  /// atlas taken first); the context is made current.
  void begin_frame(float width, float height, float seconds);
  /// Ends the frame; its draw lists stay readable until the next one.
  ImDrawData* end_frame();

 private:
  void take_staged_atlas();
  void wear();

  std::unique_ptr<ImFontAtlas> atlas_;  // before the context: it outlives it
  ImGuiContext* context_ = nullptr;
  std::shared_ptr<TextureStore> textures_ = std::make_shared<TextureStore>();
  FontDefinitions fonts_;
  std::map<std::string, int, std::less<>> family_fonts_;  // family → index in the atlas
  std::unique_ptr<ImFontAtlas> staged_;                   // built, taken at the next pass
  std::map<std::string, int, std::less<>> staged_families_;
  TextureHandle atlas_texture_;
  std::array<Look, 2> looks_;
  std::array<Look, 2> defaults_ = looks_;  // what `restore_looks` puts back
  Visuals visuals_ = Visuals::Dark;
  std::uint64_t pass_ = 0;
  std::uint64_t atlas_number_ = 0;
  GlyphCache glyphs_;  // a new atlas rasterises only the files the last one lacked
};

/// Draws the items added while it lives in one text style (its family and size).
class TextStyleScope {
 public:
  TextStyleScope(const Toolkit& ui, TextStyle style);
  ~TextStyleScope();
  TextStyleScope(const TextStyleScope&) = delete;
  TextStyleScope& operator=(const TextStyleScope&) = delete;

 private:
  ImFont* font_ = nullptr;
  float resting_scale_ = 1;
};

/// The toolkit's id of a texture.
ImTextureID to_imgui(TextureId id);

}  // namespace client::gui
