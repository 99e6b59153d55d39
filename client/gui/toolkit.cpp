#include "client/gui/toolkit.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace client::gui {

namespace {

/// The atlas is rasterised by FreeType: it refuses damaged or hostile font files with an
/// error where the toolkit's own rasteriser would read past their tables.
void use_freetype(ImFontAtlas& atlas) {
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
}

/// Adds `data` to `atlas`, merged into the atlas's last font when `merge`.
ImFont* add_font(ImFontAtlas& atlas, std::string_view name, const FontData& data, bool merge) {
  if (data.bytes.empty() || data.bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return nullptr;
  }
  ImFontConfig config;
  // The atlas only reads the bytes; they outlive it (borrowed, or kept by the definitions).
  config.FontData = const_cast<std::uint8_t*>(data.bytes.data());
  config.FontDataSize = static_cast<int>(data.bytes.size());
  config.FontDataOwnedByAtlas = false;
  config.SizePixels = std::max(data.settings.size_pixels, 1.0f);
  config.MergeMode = merge;
  const std::size_t length = std::min(name.size(), sizeof(config.Name) - 1);
  std::memcpy(config.Name, name.data(), length);
  config.Name[length] = '\0';
  return atlas.AddFont(&config);
}

}  // namespace

FontData FontData::borrowed(std::span<const std::uint8_t> bytes, FontSettings settings) {
  return FontData{.bytes = bytes, .keep = nullptr, .settings = settings};
}

FontData FontData::owned(std::vector<std::uint8_t> bytes, FontSettings settings) {
  auto keep = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return FontData{.bytes = *keep, .keep = keep, .settings = settings};
}

Toolkit::Toolkit() {
  use_freetype(atlas_);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext(&atlas_);
  // Headless and file-less: no settings or log files beside the program.
  context_->IO.IniFilename = nullptr;
  context_->IO.LogFilename = nullptr;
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

void Toolkit::set_fonts(FontDefinitions definitions) {
  fonts_ = std::move(definitions);
  fonts_dirty_ = true;
}

bool Toolkit::rebuild_fonts() {
  // The atlas may not change while a frame is open; the next frame's start rebuilds it.
  if (!fonts_dirty_ || atlas_.Locked) return !fonts_dirty_;
  fonts_dirty_ = false;
  atlas_.Clear();
  family_fonts_.clear();
  for (const auto& [family, names] : fonts_.families) {
    ImFont* first = nullptr;
    for (const std::string& name : names) {
      auto data = fonts_.data.find(name);
      if (data == fonts_.data.end()) continue;
      ImFont* font = add_font(atlas_, name, data->second, first != nullptr);
      if (first == nullptr) first = font;
    }
    if (first != nullptr) family_fonts_.emplace(family, atlas_.Fonts.Size - 1);
  }
  bool built = atlas_.Fonts.Size > 0 && atlas_.Build();
  if (!built) {
    atlas_.Clear();
    family_fonts_.clear();
    atlas_.AddFontDefault();
    atlas_.Build();
  }
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
  texture::Image image{.width = static_cast<std::uint32_t>(width),
                       .height = static_cast<std::uint32_t>(height),
                       .pixels = {}};
  if (pixels != nullptr) {
    image.pixels.assign(pixels, pixels + std::size_t{image.width} * image.height * 4);
  }
  atlas_texture_ = register_texture("font-atlas", image, TextureOptions{});
  atlas_.SetTexID(to_imgui(atlas_texture_.id()));
  return built;
}

ImFont* Toolkit::family(std::string_view family) const {
  auto found = family_fonts_.find(family);
  if (found == family_fonts_.end() || found->second >= atlas_.Fonts.Size) return nullptr;
  return atlas_.Fonts[found->second];
}

ImGuiStyle& Toolkit::style() {
  return context_->Style;
}

void Toolkit::begin_frame(float width, float height, float seconds) {
  ImGui::SetCurrentContext(context_);
  rebuild_fonts();
  ImGuiIO& io = context_->IO;
  // Body text in the style's font when the atlas has it, else in the proportional family.
  ImFont* body = style_fonts_.text ? family(*style_fonts_.text) : nullptr;
  if (body == nullptr) body = family(kProportional);
  io.FontDefault = body;
  io.DisplaySize = ImVec2(std::max(width, 0.0f), std::max(height, 0.0f));
  io.DeltaTime = seconds > 0 ? seconds : 1.0f / 60.0f;
  ImGui::NewFrame();
}

ImDrawData* Toolkit::end_frame() {
  ImGui::SetCurrentContext(context_);
  ImGui::Render();
  return ImGui::GetDrawData();
}

bool font_loads(std::span<const std::uint8_t> bytes, FontSettings settings) {
  ImFontAtlas scratch;
  use_freetype(scratch);
  if (add_font(scratch, "trial", FontData::borrowed(bytes, settings), false) == nullptr) {
    return false;
  }
  return scratch.Build();
}

ImTextureID to_imgui(TextureId id) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id));
}

}  // namespace client::gui
