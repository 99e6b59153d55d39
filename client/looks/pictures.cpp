/*
 * Keeps decoded images by content hash within a byte budget, and registers a toolkit texture for
 * one only when it is first asked for. Images and texture handles sit in two maps under the same
 * hash: replacing or dropping an image also erases its handle, so a texture never outlives its
 * picture. resolve_hashes turns hashes into plain ids and sizes, which the two paint functions can
 * then draw.
 */
#include "client/looks/pictures.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "client/gui/toolkit.h"
#include "client/trust.h"

namespace client::pictures {

namespace {

/// Pictures are drawn at any size: sampled linearly both ways, never wrapped.
constexpr gui::TextureOptions kPictureSampling{.magnify = gui::Filter::Linear,
                                               .minify = gui::Filter::Linear,
                                               .edges = gui::Edges::Clamp,
                                               .mipmaps = false};

constexpr ImU32 kUntinted = IM_COL32(255, 255, 255, 255);

/// The smaller of two values, taking the other where one is NaN.
float smaller(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

std::optional<Drawable> Resolved::get(const Hash& hash) const {
  auto found = entries.find(hash);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

bool Pictures::insert(const Hash& hash, texture::Image image) {
  const texture::Image* old = find(hash);
  // A replaced picture's bytes count as free already. With a limit of 100 and 90 bytes held, 40 of
  // them under this hash, kept is 50 and a new picture of up to 50 bytes fits.
  const std::uint64_t kept = bytes_ - (old == nullptr ? 0 : old->pixels.size());
  // Taking the minimum first keeps the unsigned subtraction from wrapping. The check comes before
  // any change, so a refusal leaves the old picture and its texture in place.
  if (image.pixels.size() > limit_ - std::min(kept, limit_)) {
    ++refused_;
    return false;
  }
  bytes_ = kept + image.pixels.size();
  // Without this, texture() would find the old handle and go on returning the old picture's id.
  textures_.erase(hash);  // the handle frees the texture of the old picture
  by_hash_.insert_or_assign(hash, std::move(image));
  return true;
}

void Pictures::drop(const Hash& hash) {
  auto found = by_hash_.find(hash);
  if (found == by_hash_.end()) return;
  // The size must be read before the entry is erased, as that ends the life of the image.
  bytes_ -= found->second.pixels.size();
  textures_.erase(hash);  // the handle frees the texture
  by_hash_.erase(found);
}

void Pictures::clear() {
  textures_.clear();
  by_hash_.clear();
  bytes_ = 0;
  refused_ = 0;
}

// The pointer leads into the map: it survives inserts under other hashes, but not drop or clear.
const texture::Image* Pictures::find(const Hash& hash) const {
  auto found = by_hash_.find(hash);
  return found == by_hash_.end() ? nullptr : &found->second;
}

std::optional<gui::TextureId> Pictures::texture(gui::Toolkit& ui, const Hash& hash) {
  if (auto held = textures_.find(hash); held != textures_.end()) return held->second.id();
  const texture::Image* image = find(hash);
  if (image == nullptr) return std::nullopt;
  std::string name(kTexturePrefix);
  name += trust::to_hex(hash);
  auto handle = ui.register_texture(std::move(name), *image, kPictureSampling);
  // The id is read before the handle moves into the map, which then keeps the texture registered.
  const gui::TextureId id = handle.id();
  textures_.emplace(hash, std::move(handle));
  return id;
}

// The ids returned hold nothing alive, so a later insert over the same hash, a drop or a clear
// makes them stale.
Resolved Pictures::resolve_hashes(gui::Toolkit& ui, std::span<const Hash> hashes) {
  Resolved resolved;
  for (const Hash& hash : hashes) {
    if (resolved.entries.contains(hash)) continue;
    const texture::Image* image = find(hash);
    if (image == nullptr) continue;
    if (auto id = texture(ui, hash)) {
      resolved.entries.emplace(hash, Drawable{*id, image->width, image->height});
    }
  }
  return resolved;
}

void paint(ImDrawList& painter, gui::TextureId texture, Rect rect) {
  painter.AddImage(gui::to_imgui(texture), ImVec2(rect.x0, rect.y0), ImVec2(rect.x1, rect.y1),
                   ImVec2(0, 0), ImVec2(1, 1), kUntinted);
}

// Cuts picture and rectangle into a 3 × 3 grid. A picture 48 wide at scale 0.5 has corners 8 wide,
// so a rectangle from 0 to 100 splits at 8 and 92; one only 10 wide caps them at 5 and has no
// middle column.
void paint_nine_slice(ImDrawList& painter, gui::TextureId texture, Rect rect, std::uint32_t width,
                      std::uint32_t height, float scale) {
  const float corner_x = smaller(scale * static_cast<float>(width) / 3.0f, (rect.x1 - rect.x0) / 2);
  const float corner_y =
      smaller(scale * static_cast<float>(height) / 3.0f, (rect.y1 - rect.y0) / 2);
  const std::array<float, 4> xs{rect.x0, rect.x0 + corner_x, rect.x1 - corner_x, rect.x1};
  const std::array<float, 4> ys{rect.y0, rect.y0 + corner_y, rect.y1 - corner_y, rect.y1};
  const ImTextureID id = gui::to_imgui(texture);
  for (int row = 0; row < 3; ++row) {
    // Written as a negated test so that NaN sizes are skipped along with empty and reversed
    // strips.
    if (!(ys[row + 1] - ys[row] > 0)) continue;
    for (int column = 0; column < 3; ++column) {
      if (!(xs[column + 1] - xs[column] > 0)) continue;
      painter.AddImage(id, ImVec2(xs[column], ys[row]), ImVec2(xs[column + 1], ys[row + 1]),
                       ImVec2(static_cast<float>(column) / 3, static_cast<float>(row) / 3),
                       ImVec2(static_cast<float>(column + 1) / 3, static_cast<float>(row + 1) / 3),
                       kUntinted);
    }
  }
}

}  // namespace client::pictures
