// The client's layer over the immediate-mode interface toolkit: one context per object,
// its textures, its fonts grouped into named families, and its style. It runs headless as
// well: the font atlas is rasterised on the CPU and frames produce draw lists that a
// painter may or may not present.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/gui/fonts.h"
#include "client/gui/textures.h"
#include "client/texture/image.h"

namespace client::gui {

/// The fonts the style uses for body text and for headings and buttons, by family.
struct StyleFonts {
  std::optional<std::string> text;
  std::optional<std::string> heading;

  bool operator==(const StyleFonts&) const = default;
};

class Toolkit {
 public:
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
  const FontDefinitions& fonts() const { return fonts_; }
  /// Replaces the toolkit's fonts; the atlas is rebuilt before the next frame.
  void set_fonts(FontDefinitions definitions);
  /// Rebuilds the font atlas when the fonts changed since the last build (between frames
  /// only). Answers false when the fonts could not all be built: the toolkit's own font
  /// then stands in.
  bool rebuild_fonts();
  /// The font of `family` in the current atlas; none before a build or without the family.
  ImFont* family(std::string_view family) const;
  /// The id of the font atlas texture; 0 before the first build.
  TextureId atlas_texture() const { return atlas_texture_.id(); }

  // Style.
  ImGuiStyle& style();
  const StyleFonts& style_fonts() const { return style_fonts_; }
  void set_style_fonts(StyleFonts fonts) { style_fonts_ = std::move(fonts); }

  // Frames.
  /// Starts a frame of `width` × `height` pixels, `seconds` after the last one (the fonts
  /// rebuilt first when they changed); the context is made current.
  void begin_frame(float width, float height, float seconds);
  /// Ends the frame; its draw lists stay readable until the next one.
  ImDrawData* end_frame();

 private:
  ImFontAtlas atlas_;  // before the context: it outlives it
  ImGuiContext* context_ = nullptr;
  std::shared_ptr<TextureStore> textures_ = std::make_shared<TextureStore>();
  FontDefinitions fonts_;
  std::map<std::string, int, std::less<>> family_fonts_;  // family → index in the atlas
  bool fonts_dirty_ = true;
  TextureHandle atlas_texture_;
  StyleFonts style_fonts_;
};

/// Whether `bytes` build as a font atlas on their own: what a font must pass before it
/// joins the toolkit's fonts (one that fails would fail the whole atlas).
bool font_loads(std::span<const std::uint8_t> bytes, FontSettings settings);

/// The toolkit's id of a texture.
ImTextureID to_imgui(TextureId id);

}  // namespace client::gui
