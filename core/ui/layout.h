// Layout of a checked dialog tree: the natural size of any node, and the rectangles of a
// node and its descendants placed inside a given rectangle. Only containers and scrolls
// are known here; every other widget's size comes from the caller's `Measure`. Sizes are
// whole points in signed 32-bit integers; products and sums are formed in 64 bits and
// saturate back to 32, so huge grows or sizes cannot overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ui/tree.h"

namespace orrvik_core::ui::layout {

/// Both recursions stop this many levels down.
inline constexpr std::uint32_t kMaxDepth = 32;

/// A width and a height in points.
struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

/// A rectangle in points, y downwards.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

/// One placed node: its rectangle, and the placements of its children in child order
/// (containers and scrolls only; the k-th entry is the node at `first` + k).
struct Laid {
  Rect rect;
  std::vector<Laid> children;
  bool operator==(const Laid&) const = default;
};

/// The measurer of every widget that is neither a container nor a scroll.
class Measure {
 public:
  virtual ~Measure() = default;
  virtual Size natural(const tree::Widget& widget, const tree::Style& style) = 0;
};

/// The natural size of node `index` (callers pass depth 0): (0, 0) at depth 32 or for an
/// index past the nodes; (`size`, `cross_size`) when both are set; a container's or
/// scroll's from its children; otherwise `measure`'s. Never fails.
Size natural_at(const tree::Tree& tree, std::size_t index, Measure& measure, std::uint32_t depth);

/// Node `index` placed in `rect` (callers pass depth 0), with its descendants. The natural
/// sizes it needs are computed afresh, each from depth 0. Never fails.
Laid place(const tree::Tree& tree, std::size_t index, Rect rect, Measure& measure,
           std::uint32_t depth);

/// The natural sizes of one tree, each computed once: for a frame that lays out the same
/// tree with the same measurer more than once. Answers exactly as `natural_at` and `place`
/// do; the tree and the measurer must outlive it and stay unchanged while it is used.
class Naturals {
 public:
  Naturals(const tree::Tree& tree, Measure& measure);

  /// As `natural_at`.
  Size at(std::size_t index, std::uint32_t depth);
  /// As `place`, taking natural sizes from the memo.
  Laid place(std::size_t index, Rect rect, std::uint32_t depth);

 private:
  struct Found {
    Size size;
    std::uint32_t height = 0;  // levels the walk went down, the node's own included
    bool cut = false;          // the walk stopped at the depth limit somewhere below
  };
  struct Entry {
    Size size;
    std::uint32_t height = 0;
    bool known = false;
  };
  Found find(std::size_t index, std::uint32_t depth);

  const tree::Tree& tree_;
  Measure& measure_;
  // An entry holds a result whose walk was not cut: it is the answer for every depth from
  // which the walk still stays above the limit.
  std::vector<Entry> memo_;
};

}  // namespace orrvik_core::ui::layout
