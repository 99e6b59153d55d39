// The pictures the server pushed, by content hash: drawn in dialogs, on the HUD, in the
// theme's art and as particle textures. Interface code never holds the images: it asks
// the store to resolve the hashes it is about to paint, which registers each picture with
// the interface toolkit on first use. A picture nothing current names any more is dropped,
// its texture with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "client/gui/textures.h"
#include "client/texture/image.h"
#include "core/proto/records.h"

struct ImDrawList;

namespace client::gui {
class Toolkit;
}

namespace client::pictures {

using Hash = orrvik_core::proto::Bytes32;

/// The most bytes of pixels the store keeps: a server can name more pictures than a
/// client can hold, each up to 8 MiB decoded.
inline constexpr std::uint64_t kMaxPictureBytes = 268'435'456;

/// Prefix of a picture texture's name, before the hash's 64 lower-case hex digits.
inline constexpr std::string_view kTexturePrefix = "mod-picture-";

/// A picture ready to paint: its texture and its size in pixels.
struct Drawable {
  gui::TextureId texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Drawable&) const = default;
};

/// The pictures resolved for one painting pass; it keeps no texture alive.
struct Resolved {
  std::map<Hash, Drawable> entries;

  std::optional<Drawable> get(const Hash& hash) const;
  bool empty() const { return entries.empty(); }
  bool operator==(const Resolved&) const = default;
};

class Pictures {
 public:
  /// A store keeping at most `limit` bytes of pixels.
  explicit Pictures(std::uint64_t limit = kMaxPictureBytes) : limit_(limit) {}

  /// Keeps `image` under `hash`, replacing a picture held under it and freeing the
  /// texture registered for the old one. False, and nothing changed, when the pictures
  /// kept would pass the store's limit.
  bool insert(const Hash& hash, texture::Image image);
  /// Drops the picture under `hash` and frees its texture, giving its bytes back to the
  /// limit; nothing without one.
  void drop(const Hash& hash);
  /// How many pictures `insert` refused since the last `clear`.
  std::size_t refused() const { return refused_; }
  std::uint64_t limit() const { return limit_; }
  /// The bytes of pixels kept.
  std::uint64_t bytes() const { return bytes_; }
  /// Drops every picture and every texture.
  void clear();

  /// The texture of the picture under `hash`, registered on first use ("mod-picture-" and
  /// the hash in hex; linear filtering, clamped edges, no mipmaps); none without a picture.
  std::optional<gui::TextureId> texture(gui::Toolkit& ui, const Hash& hash);
  /// Every listed hash (repeats allowed) that has a picture, with its texture and size.
  Resolved resolve_hashes(gui::Toolkit& ui, std::span<const Hash> hashes);

  const std::map<Hash, texture::Image>& all() const { return by_hash_; }
  const texture::Image* find(const Hash& hash) const;

 private:
  std::map<Hash, texture::Image> by_hash_;
  std::map<Hash, gui::TextureHandle> textures_;  // registered on first resolve
  std::uint64_t limit_;
  std::uint64_t bytes_ = 0;  // pixel bytes of `by_hash_`
  std::size_t refused_ = 0;
};

/// A screen rectangle in pixels: top-left and bottom-right corners.
struct Rect {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
};

/// Paints the whole texture stretched into `rect`, untinted.
void paint(ImDrawList& painter, gui::TextureId texture, Rect rect);
/// Paints the texture as a nine-slice frame into `rect`: corners of scale × a third of the
/// picture's `width` × `height` (at most half the rectangle) keep their proportions, the
/// edges stretch along one axis and the middle along both.
void paint_nine_slice(ImDrawList& painter, gui::TextureId texture, Rect rect, std::uint32_t width,
                      std::uint32_t height, float scale);

}  // namespace client::pictures
