/*
 * Keeps decoded images by content hash; pointers from find see a replacing insert's new picture
 * and dangle after clear.
 */
#include "client/pictures.h"

#include <utility>

namespace client::pictures {

void Pictures::insert(const Hash& hash, texture::Image image) {
  by_hash_.insert_or_assign(hash, std::move(image));
}

const texture::Image* Pictures::find(const Hash& hash) const {
  auto found = by_hash_.find(hash);
  return found == by_hash_.end() ? nullptr : &found->second;
}

}  // namespace client::pictures
