// The mesher's view of the material table: which materials are drawn how.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/world/material.h"

namespace client::mesher {

/// A set of material ids as a bit per id: the mesher asks it once per block and per
/// border cell, so membership is one load and a shift.
class MaterialSet {
 public:
  MaterialSet() = default;
  MaterialSet(std::initializer_list<orrvik_core::MaterialId> ids) {
    for (const orrvik_core::MaterialId id : ids) insert(id);
  }

  void insert(orrvik_core::MaterialId id) {
    const std::size_t word = id >> 6;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    size_ += (words_[word] & bit) == 0 ? 1 : 0;
    words_[word] |= bit;
  }
  void erase(orrvik_core::MaterialId id) {
    if (!contains(id)) return;
    words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
    --size_;
  }
  bool contains(orrvik_core::MaterialId id) const {
    const std::size_t word = id >> 6;
    return word < words_.size() && ((words_[word] >> (id & 63)) & 1u) != 0;
  }
  std::size_t count(orrvik_core::MaterialId id) const { return contains(id) ? 1 : 0; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() {
    words_.clear();
    size_ = 0;
  }
  /// The ids in ascending order.
  std::vector<orrvik_core::MaterialId> ids() const {
    std::vector<orrvik_core::MaterialId> out;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        out.push_back(static_cast<orrvik_core::MaterialId>(w * 64 + std::countr_zero(bits)));
      }
    }
    return out;
  }

  bool operator==(const MaterialSet& other) const { return ids() == other.ids(); }

 private:
  std::vector<std::uint64_t> words_;  // bit (id & 63) of word id >> 6
  std::size_t size_ = 0;              // ids held
};

/// Six material classes, filled from the server's material table when it arrives.
struct Sight {
  MaterialSet see_through;  // see-through everywhere: culled only against itself, own quad list
  MaterialSet cutout;       // see-through in places: culled per block, own quad list
  MaterialSet billboard;    // camera-facing sprites instead of faces
  MaterialSet crossed;      // billboards drawn as a fixed cross of two cards
  MaterialSet modelled;     // a per-block model instead of faces; never darkens corners
  MaterialSet listed;       // listed per block, still meshed by the other classes

  bool operator==(const Sight&) const = default;
};

}  // namespace client::mesher
