/*
 * Keeps images in a map behind a shared mutex: changes lock it exclusively, lookups share it. Ids
 * count up from 1 without being reused on release, so a stale id finds nothing rather than a newer
 * texture. A handle refers to its store weakly and marks itself empty with id 0, so releasing
 * twice or destroying a moved-from handle does nothing.
 */
#include "client/gui/textures.h"

#include <mutex>
#include <utility>

namespace client::gui {

TextureId TextureStore::insert(std::string name, const texture::Image& image,
                               TextureOptions options) {
  // An image whose bytes do not match its size draws nothing: its size may be a lie that
  // no buffer should be made for.
  const bool whole = image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
  // A 2 × 2 image needs 16 bytes; with 15 it still gets an id. The pixels are copied before
  // locking, so readers do not wait for it.
  Texture texture{.name = std::move(name),
                  .width = whole ? image.width : 0,
                  .height = whole ? image.height : 0,
                  .pixels = whole ? image.pixels : std::vector<std::uint8_t>{},
                  .options = options};
  std::unique_lock lock(mutex_);
  const TextureId id = next_++;
  textures_.emplace(id, std::move(texture));
  return id;
}

bool TextureStore::release(TextureId id) {
  std::unique_lock lock(mutex_);
  return textures_.erase(id) > 0;
}

std::size_t TextureStore::release_named(std::string_view name) {
  std::unique_lock lock(mutex_);
  return std::erase_if(textures_, [&](const auto& entry) { return entry.second.name == name; });
}

std::optional<Texture> TextureStore::describe(TextureId id) const {
  std::shared_lock lock(mutex_);
  auto found = textures_.find(id);
  if (found == textures_.end()) return std::nullopt;
  const Texture& texture = found->second;
  return Texture{.name = texture.name,
                 .width = texture.width,
                 .height = texture.height,
                 .pixels = {},
                 .options = texture.options};
}

std::vector<TextureId> TextureStore::named(std::string_view name) const {
  std::shared_lock lock(mutex_);
  std::vector<TextureId> ids;
  for (const auto& [id, texture] : textures_) {
    if (texture.name == name) ids.push_back(id);
  }
  return ids;
}

std::size_t TextureStore::size() const {
  std::shared_lock lock(mutex_);
  return textures_.size();
}

TextureHandle::TextureHandle(TextureHandle&& other) noexcept
    : store_(std::move(other.store_)), id_(std::exchange(other.id_, 0)) {}

TextureHandle& TextureHandle::operator=(TextureHandle&& other) noexcept {
  if (this != &other) {
    // The texture held so far goes first; overwriting its id would leave it in the store without
    // an owner.
    release();
    store_ = std::move(other.store_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void TextureHandle::release() {
  if (id_ == 0) return;
  // The locked pointer keeps the store alive through the call, and is null once the store is gone.
  if (auto store = store_.lock()) store->release(id_);
  id_ = 0;
  store_.reset();
}

}  // namespace client::gui
