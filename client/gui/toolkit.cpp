#include "client/gui/toolkit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "client/gui/atlas.h"
#include "client/gui/builtin_font.h"

namespace client::gui {

namespace {

/// The name of the client's own font in the definitions the toolkit starts with.
constexpr std::string_view kOwnFont = "orrvik-fallback";

/// A builder that builds nothing: the toolkit must never rasterise font bytes itself (see
/// atlas.h); every atlas here is built by `build_atlas` before the toolkit sees it.
bool refuse_to_build(ImFontAtlas* /*atlas*/) {
  return false;
}
constexpr ImFontBuilderIO kNoBuilder{&refuse_to_build};

std::unique_ptr<ImFontAtlas> new_atlas() {
  auto atlas = std::make_unique<ImFontAtlas>();
  atlas->FontBuilderIO = &kNoBuilder;
  return atlas;
}

FontDefinitions own_definitions() {
  FontDefinitions definitions;
  definitions.data.emplace(kOwnFont, FontData::borrowed(go_mono()));
  for (std::string_view family : {kProportional, kMonospace}) {
    definitions.families.emplace(family, std::vector<std::string>{std::string(kOwnFont)});
  }
  return definitions;
}

Look default_look(Visuals visuals) {
  Look look;
  if (visuals == Visuals::Dark) {
    ImGui::StyleColorsDark(&look.style);
  } else {
    ImGui::StyleColorsLight(&look.style);
  }
  look.text = default_text_styles();
  return look;
}

}  // namespace

FontData FontData::borrowed(std::span<const std::uint8_t> bytes) {
  return FontData{.bytes = bytes, .keep = nullptr};
}

FontData FontData::shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  std::span<const std::uint8_t> view;
  if (bytes) view = *bytes;
  return FontData{.bytes = view, .keep = std::move(bytes)};
}

TextStyles default_text_styles() {
  const std::string proportional(kProportional);
  return TextStyles{
      {TextStyle::Small, TextFont{proportional, 10.625f}},
      {TextStyle::Body, TextFont{proportional, 12.5f}},
      {TextStyle::Monospace, TextFont{std::string(kMonospace), 12.0f}},
      {TextStyle::Button, TextFont{proportional, 12.5f}},
      {TextStyle::Heading, TextFont{proportional, 18.0f}},
  };
}

Toolkit::Toolkit()
    : atlas_(new_atlas()), looks_{default_look(Visuals::Dark), default_look(Visuals::Light)} {
  if (!set_fonts(own_definitions())) {
    // Only the embedded font is in play here; should it ever fail, the toolkit's own
    // embedded font keeps the interface readable.
    staged_ = std::make_unique<ImFontAtlas>();
    staged_->AddFontDefault();
    staged_->Build();
    staged_->FontBuilderIO = &kNoBuilder;
    staged_families_ = {{std::string(kProportional), 0}, {std::string(kMonospace), 0}};
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext(atlas_.get());
  // Headless and file-less: no settings or log files beside the program.
  context_->IO.IniFilename = nullptr;
  context_->IO.LogFilename = nullptr;
  // The painter draws each command from its own vertex offset, so a list may pass the
  // 65,536 vertices a 16-bit index reaches (a dense HUD frame or dialog) instead of failing
  // the toolkit's assertion.
  context_->IO.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  take_staged_atlas();
  wear();
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
}

Toolkit::~Toolkit() {
  ImGui::DestroyContext(context_);
}

TextureHandle Toolkit::register_texture(std::string name, const texture::Image& image,
                                        TextureOptions options) {
  return TextureHandle(textures_, textures_->insert(std::move(name), image, options));
}

bool Toolkit::release_texture(TextureId id) {
  return textures_->release(id);
}

std::size_t Toolkit::release_texture(std::string_view name) {
  return textures_->release_named(name);
}

bool Toolkit::set_fonts(FontDefinitions definitions) {
  std::vector<AtlasFamily> families;
  std::map<std::string, int, std::less<>> indices;
  for (const auto& [name, members] : definitions.families) {
    AtlasFamily family{.name = name, .fonts = {}};
    for (const std::string& member : members) {
      auto data = definitions.data.find(member);
      if (data != definitions.data.end()) family.fonts.push_back(data->second.bytes);
    }
    if (family.fonts.empty()) continue;
    indices.emplace(name, static_cast<int>(families.size()));
    families.push_back(std::move(family));
  }
  auto atlas = new_atlas();
  if (!build_atlas(*atlas, families, kRasterPixels, &glyphs_)) return false;
  staged_ = std::move(atlas);
  staged_families_ = std::move(indices);
  fonts_ = std::move(definitions);
  return true;
}

void Toolkit::take_staged_atlas() {
  if (!staged_) return;
  ++atlas_number_;
  atlas_ = std::exchange(staged_, nullptr);
  family_fonts_ = std::exchange(staged_families_, {});
  context_->IO.Fonts = atlas_.get();
  context_->IO.FontDefault = nullptr;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas_->GetTexDataAsRGBA32(&pixels, &width, &height);
  texture::Image image{.width = static_cast<std::uint32_t>(std::max(width, 0)),
                       .height = static_cast<std::uint32_t>(std::max(height, 0)),
                       .pixels = {}};
  if (pixels != nullptr) {
    image.pixels.assign(pixels, pixels + std::size_t{image.width} * image.height * 4);
  }
  // The painter uploads what the store lists: the new atlas replaces the old one there.
  atlas_texture_ = register_texture("font-atlas", image, TextureOptions{});
  atlas_->SetTexID(to_imgui(atlas_texture_.id()));
}

ImFont* Toolkit::family(std::string_view family) const {
  auto found = family_fonts_.find(family);
  if (found == family_fonts_.end() || found->second >= atlas_->Fonts.Size) return nullptr;
  return atlas_->Fonts[found->second];
}

void Toolkit::set_visuals(Visuals visuals) {
  visuals_ = visuals;
  wear();
}

void Toolkit::wear() {
  context_->Style = look(visuals_).style;
}

ImGuiStyle& Toolkit::style() {
  return context_->Style;
}

StyledFont Toolkit::text_font(TextStyle style) const {
  const TextStyles& text = look(visuals_).text;
  auto entry = text.find(style);
  StyledFont styled{.font = nullptr, .size = 12.5f};
  if (entry != text.end()) {
    styled.font = family(entry->second.family);
    styled.size = entry->second.size;
  }
  if (styled.font == nullptr) {
    styled.font = family(style == TextStyle::Monospace ? kMonospace : kProportional);
  }
  if (styled.font == nullptr && atlas_->Fonts.Size > 0) styled.font = atlas_->Fonts[0];
  if (!(styled.size > 0)) styled.size = 12.5f;
  return styled;
}

void Toolkit::begin_frame(float width, float height, float seconds) {
  ImGui::SetCurrentContext(context_);
  take_staged_atlas();
  ++pass_;
  // Every family is rasterised once; text draws at its style's size by scaling from it.
  const StyledFont body = text_font(TextStyle::Body);
  for (ImFont* font : atlas_->Fonts) font->Scale = body.size / font->FontSize;
  ImGuiIO& io = context_->IO;
  io.FontDefault = body.font;
  io.DisplaySize = ImVec2(std::max(width, 0.0f), std::max(height, 0.0f));
  io.DeltaTime = seconds > 0 ? seconds : 1.0f / 60.0f;
  ImGui::NewFrame();
}

ImDrawData* Toolkit::end_frame() {
  ImGui::SetCurrentContext(context_);
  ImGui::Render();
  return ImGui::GetDrawData();
}

TextStyleScope::TextStyleScope(const Toolkit& ui, TextStyle style) {
  const StyledFont styled = ui.text_font(style);
  font_ = styled.font;
  if (font_ == nullptr) return;
  resting_scale_ = font_->Scale;
  font_->Scale = styled.size / font_->FontSize;
  ImGui::PushFont(font_);
}

TextStyleScope::~TextStyleScope() {
  if (font_ == nullptr) return;
  // Restored before the pop, which measures the font underneath (often this same font).
  font_->Scale = resting_scale_;
  ImGui::PopFont();
}

ImTextureID to_imgui(TextureId id) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
}

}  // namespace client::gui
