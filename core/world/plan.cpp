/*
 * Records block parts into a plan, totals them by material and converts the plan to and from its
 * compact form. Entries hold a palette slot instead of a name, so `entries` only has meaning
 * together with `names`, and a block's index only together with `size`. Encoding and decoding must
 * therefore handle the three in the same order.
 */
#include "core/world/plan.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/base/codec.h"

namespace orrvik_core::plan {

std::string plan_error::TooBig::message() const {
  return fmt::format("the box is {} blocks long on {}, more than {}", length, axis,
                     kMaxCaptureSide);
}

std::string plan_error::TooManyBlocks::message() const {
  return fmt::format("the plan already holds {} entries", kMaxEntries);
}

std::string plan_error::OutOfBox::message() const {
  return fmt::format("position ({}, {}, {}) is outside the plan's box of {} x {} x {} blocks",
                     position[0], position[1], position[2], size[0], size[1], size[2]);
}

std::string plan_error::PaletteFull::message() const {
  return fmt::format("the plan already names {} materials", kMaxNames);
}

std::string plan_error::NoWorld::message() const {
  return "there is no world to read";
}

std::string plan_error::NotLoaded::message() const {
  return fmt::format("block ({}, {}, {}) is not loaded", position[0], position[1], position[2]);
}

std::expected<void, PlanError> Plan::set(std::uint16_t x, std::uint16_t y, std::uint16_t z,
                                         std::string_view name, std::uint32_t mask) {
  if (x >= size[0] || y >= size[1] || z >= size[2]) {
    return std::unexpected(PlanError(plan_error::OutOfBox{{x, y, z}, size}));
  }
  // Returns before the limit checks, so an empty mask succeeds even on a full plan.
  if (mask == 0) return {};
  // Must precede the palette append, or a refused call would leave an unused name behind.
  if (entries.size() >= kMaxEntries) return std::unexpected(PlanError(plan_error::TooManyBlocks{}));

  const auto found = std::ranges::find(names, name);
  // For a new name this is the current palette size, exactly where the append below puts it. It is
  // taken as a number because appending may invalidate the iterator.
  const auto slot = static_cast<std::size_t>(found - names.begin());
  if (found == names.end()) {
    if (names.size() >= kMaxNames) return std::unexpected(PlanError(plan_error::PaletteFull{}));
    names.emplace_back(name);
  }
  // Stored as u32, which holds every index of a captured box (at most 64 a side); only a
  // box of more than 2^32 blocks, which nothing builds, would wrap.
  const std::uint64_t index =
      (static_cast<std::uint64_t>(z) * size[1] + y) * static_cast<std::uint64_t>(size[0]) + x;
  // In a 4 x 3 x 2 box, block (1, 2, 1) gets (1·3 + 2)·4 + 1 = 21. Entries are not merged, so
  // setting the same cells twice counts them twice in `tally`.
  entries.push_back({static_cast<std::uint32_t>(index), static_cast<std::uint16_t>(slot), mask});
  return {};
}

std::map<std::string, std::uint32_t> Plan::tally() const {
  std::map<std::string, std::uint32_t> totals;
  for (const PlanEntry& e : entries) {
    // Decoding does not compare slots with the palette, so this guards the lookup below.
    if (e.slot >= names.size()) continue;
    totals[names[e.slot]] += static_cast<std::uint32_t>(std::popcount(e.mask));
  }
  return totals;
}

void Plan::encode(proto::Writer& w) const {
  proto::encode_into(w, size);
  proto::encode_into(w, names);
  proto::encode_into(w, entries);
}

bool Plan::decode(proto::Reader& r, Plan& out) {
  if (!proto::decode_into(r, out.size)) return false;
  // `out.size` is already overwritten here, so a failed decode can leave `out` partly changed.
  if (std::ranges::find(out.size, std::uint16_t{0}) != out.size.end()) {
    return r.fail(proto::decode_error::BadValue{
        "a plan's box has a zero extent (" + std::to_string(out.size[0]) + " x " +
        std::to_string(out.size[1]) + " x " + std::to_string(out.size[2]) + ")"});
  }
  return proto::decode_into(r, out.names) && proto::decode_into(r, out.entries);
}

}  // namespace orrvik_core::plan
