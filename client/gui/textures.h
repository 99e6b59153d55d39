// The interface toolkit's textures: 8-bit RGBA images registered under a name with their
// filtering, each freed when the handle that registered it lets go. The store sits behind
// its own lock, so a handle may be dropped wherever its owner lives while the painter reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/texture/image.h"

namespace client::gui {

/// A texture of the toolkit, by id; 0 is no texture.
using TextureId = std::uint64_t;

enum class Filter : std::uint8_t { Nearest, Linear };
enum class Edges : std::uint8_t { Clamp, Repeat };

/// How a texture is sampled.
struct TextureOptions {
  Filter magnify = Filter::Linear;
  Filter minify = Filter::Linear;
  Edges edges = Edges::Clamp;
  bool mipmaps = false;

  bool operator==(const TextureOptions&) const = default;
};

/// One registered texture, as a painter uploads it.
struct Texture {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4, straight alpha
  TextureOptions options;
};

class TextureStore {
 public:
  /// Registers a copy of `image` under `name`; answers its new id. An image whose pixel
  /// bytes are not width × height × 4 is registered empty (0 × 0).
  TextureId insert(std::string name, const texture::Image& image, TextureOptions options);
  /// Frees the texture `id` under the write lock; false when there is none.
  bool release(TextureId id);
  /// Frees every texture registered under `name`; answers how many there were.
  std::size_t release_named(std::string_view name);

  /// The texture's name, size and options (its pixels left out), when it is registered.
  std::optional<Texture> describe(TextureId id) const;
  /// Calls `use` with the texture under the read lock (for an uploader); false without it.
  template <class Use>
  bool with(TextureId id, Use use) const {
    std::shared_lock lock(mutex_);
    auto found = textures_.find(id);
    if (found == textures_.end()) return false;
    use(found->second);
    return true;
  }
  /// The ids registered under `name`, ascending.
  std::vector<TextureId> named(std::string_view name) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<TextureId, Texture> textures_;  // guarded by mutex_
  TextureId next_ = 1;                     // guarded by mutex_
};

/// Owns one registered texture: dropping the handle (or `release`) frees it. A handle that
/// outlives its store frees nothing.
class TextureHandle {
 public:
  TextureHandle() = default;
  TextureHandle(std::weak_ptr<TextureStore> store, TextureId id)
      : store_(std::move(store)), id_(id) {}
  TextureHandle(TextureHandle&& other) noexcept;
  TextureHandle& operator=(TextureHandle&& other) noexcept;
  TextureHandle(const TextureHandle&) = delete;
  TextureHandle& operator=(const TextureHandle&) = delete;
  ~TextureHandle() { release(); }

  /// The texture's id; 0 once released.
  TextureId id() const { return id_; }
  /// Frees the texture now.
  void release();

 private:
  std::weak_ptr<TextureStore> store_;
  TextureId id_ = 0;
};

}  // namespace client::gui
