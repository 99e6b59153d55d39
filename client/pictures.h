// The pictures the server pushed, by content hash: drawn in dialogs, on the HUD, in the
// theme's art and as particle textures.
#pragma once

#include <cstdint>
#include <map>

#include "client/texture/image.h"
#include "core/proto/records.h"

namespace client::pictures {

using Hash = orrvik_core::proto::Bytes32;

class Pictures {
 public:
  /// Keeps `image` under `hash`, replacing a picture held under it.
  void insert(const Hash& hash, texture::Image image);
  /// Drops every picture.
  void clear() { by_hash_.clear(); }

  const std::map<Hash, texture::Image>& all() const { return by_hash_; }
  const texture::Image* find(const Hash& hash) const;

 private:
  std::map<Hash, texture::Image> by_hash_;
};

}  // namespace client::pictures
