#include "core/ent/replicate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace orrvik_core::ent {
namespace replicate {

std::uint8_t yaw_byte(float yaw) {
  const float q = yaw / 6.2831855f;
  float frac = q - std::trunc(q);
  if (frac < 0.0f) frac += 1.0f;
  const float scaled = frac * 256.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

std::int8_t pitch_byte(float pitch) {
  constexpr float kHalfPi = 1.5707964f;
  if (std::isnan(pitch)) return 0;
  const float p = std::min(std::max(pitch, -kHalfPi), kHalfPi);
  return static_cast<std::int8_t>(std::clamp(p / kHalfPi * 127.0f, -128.0f, 127.0f));
}

std::array<std::uint8_t, 3> shown_colour(const Entity& e) {
  if (!e.flash || e.flash->total == 0) return e.tint;
  std::array<std::uint8_t, 3> out{};
  const std::int32_t remaining = e.flash->remaining;
  const std::int32_t total = e.flash->total;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::int32_t base = e.tint[c];
    const std::int32_t value = base + (e.flash->colour[c] - base) * remaining / total;
    out[c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  }
  return out;
}

Shown shown_of(const Entity& entity) {
  return {yaw_byte(entity.transform.yaw), pitch_byte(entity.transform.pitch), shown_colour(entity)};
}

}  // namespace replicate

namespace {

using replicate::Sent;

bool in_range(const ChunkPos& at, const ChunkPos& centre, std::uint8_t horizontal,
              std::uint8_t vertical) {
  const std::int64_t dy = static_cast<std::int64_t>(at.y) - centre.y;
  if (std::llabs(dy) > vertical) return false;
  const std::int64_t dx = static_cast<std::int64_t>(at.x) - centre.x;
  const std::int64_t dz = static_cast<std::int64_t>(at.z) - centre.z;
  const std::int64_t r = horizontal;
  // Each square alone beyond r² already rules the entity out; this also keeps the sum
  // far from overflowing.
  if (std::llabs(dx) > r || std::llabs(dz) > r) return false;
  return dx * dx + dz * dz <= r * r;
}

bool moved(const Sent& old, const Entity& e, std::uint8_t yaw, std::int8_t pitch,
           const std::array<std::uint8_t, 3>& colour) {
  // The colours byte by byte: as arrays they compare through a call to memcmp.
  if (old.chunk != e.transform.chunk || old.anim != e.anim || old.colour[0] != colour[0] ||
      old.colour[1] != colour[1] || old.colour[2] != colour[2] || old.yaw != yaw ||
      old.pitch != pitch) {
    return true;
  }
  for (std::size_t a = 0; a < 3; ++a) {
    if (std::fabs(e.transform.local[a] - old.local[a]) >= replicate::kMoveThreshold) return true;
  }
  return false;
}

/// floor(a / b) for b > 0, over the 64-bit range that viewer squares reach.
std::int64_t floor_div64(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

}  // namespace

void InterestGrid::rebuild(const Entities& entities) {
  entries_.clear();
  const std::span<const Slot> slots = entities.slots();
  shown_.resize(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].entity) continue;
    shown_[i] = replicate::shown_of(*slots[i].entity);
    const ChunkPos& chunk = slots[i].entity->transform.chunk;
    entries_.push_back({static_cast<std::int32_t>(floor_div64(chunk.x, kBucketChunks)),
                        static_cast<std::int32_t>(floor_div64(chunk.z, kBucketChunks)),
                        static_cast<std::uint32_t>(i)});
  }
  std::sort(entries_.begin(), entries_.end());
}

void InterestGrid::gather(const ChunkPos& centre, std::uint8_t horizontal,
                          std::vector<std::uint32_t>& out) const {
  out.clear();
  const std::int64_t r = horizontal;
  const std::int64_t x_lo = floor_div64(centre.x - r, kBucketChunks);
  const std::int64_t x_hi = floor_div64(centre.x + r, kBucketChunks);
  const std::int64_t z_lo = floor_div64(centre.z - r, kBucketChunks);
  const std::int64_t z_hi = floor_div64(centre.z + r, kBucketChunks);
  for (std::int64_t bx = x_lo; bx <= x_hi; ++bx) {
    // Columns of one bx lie together, by ascending bz: one search finds the first of the
    // viewer's rows. Columns past the int32 range hold nothing.
    if (bx < INT32_MIN || bx > INT32_MAX) continue;
    const Entry from{static_cast<std::int32_t>(bx),
                     static_cast<std::int32_t>(std::max<std::int64_t>(z_lo, INT32_MIN)), 0};
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), from);
         it != entries_.end() && it->bx == bx && it->bz <= z_hi; ++it) {
      out.push_back(it->index);
    }
  }
  std::sort(out.begin(), out.end());
}

Replication Tracker::update(const Entities& entities, const ChunkPos& centre,
                            std::uint8_t horizontal, std::uint8_t vertical,
                            std::optional<EntityId> own, const Visible& visible) {
  candidates_.clear();
  const std::span<const Slot> slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].entity) candidates_.push_back(static_cast<std::uint32_t>(i));
  }
  Replication out;
  merge(entities, nullptr, candidates_, centre, horizontal, vertical, own, visible, out);
  return out;
}

void Tracker::update(const Entities& entities, const InterestGrid& grid, const ChunkPos& centre,
                     std::uint8_t horizontal, std::uint8_t vertical, std::optional<EntityId> own,
                     const Visible& visible, Replication& out) {
  grid.gather(centre, horizontal, candidates_);
  merge(entities, &grid, candidates_, centre, horizontal, vertical, own, visible, out);
}

void Tracker::merge(const Entities& entities, const InterestGrid* grid,
                    std::span<const std::uint32_t> candidates, const ChunkPos& centre,
                    std::uint8_t horizontal, std::uint8_t vertical, std::optional<EntityId> own,
                    const Visible& visible, Replication& out) {
  out.spawns.clear();
  out.despawns.clear();
  out.updates.clear();
  out.armed.clear();
  spawned_.clear();
  // Both the candidates and `known_` run by ascending slot index, so one merge walk pairs
  // every candidate with what the viewer holds for its slot; a known entity whose slot is
  // no candidate is out of range (or gone). What the viewer keeps is edited where it lies
  // and closed up over what it drops (`kept` entries so far); new entities wait in
  // `spawned_` and are merged in at the end, so a tick that changes nothing moves nothing.
  std::size_t k = 0;
  std::size_t kept = 0;
  const auto keep = [&](std::size_t at) {
    if (kept != at) known_[kept] = std::move(known_[at]);
    ++kept;
  };
  const std::span<const Slot> slots = entities.slots();
  for (const std::uint32_t index : candidates) {
    if (index >= slots.size() || !slots[index].entity) continue;
    const Slot& slot = slots[index];
    while (k < known_.size() && known_[k].first.index() < index) {
      out.despawns.push_back(known_[k].first);
      ++k;
    }
    std::size_t old = known_.size();  // none
    if (k < known_.size() && known_[k].first.index() == index) old = k++;
    const EntityId id = EntityId::of(index, slot.generation);
    if (old != known_.size() && known_[old].first != id) {
      out.despawns.push_back(known_[old].first);  // the slot holds a later entity now
      old = known_.size();
    }

    const Entity& e = *slot.entity;
    if ((own && *own == id) || !in_range(e.transform.chunk, centre, horizontal, vertical) ||
        !visible(id)) {
      if (old != known_.size()) out.despawns.push_back(known_[old].first);
      continue;
    }
    const replicate::Shown shown = grid ? grid->shown(index) : replicate::shown_of(e);
    const std::uint8_t yaw = shown.yaw;
    const std::int8_t pitch = shown.pitch;
    const std::array<std::uint8_t, 3>& colour = shown.colour;
    if (old != known_.size()) {
      Sent& sent = known_[old].second;
      // Movement is measured from what was last sent, so small steps add up until sent.
      if (moved(sent, e, yaw, pitch, colour)) {
        out.updates.push_back(
            {id, e.transform.chunk, e.transform.local, e.velocity, yaw, pitch, e.anim, colour});
        sent.chunk = e.transform.chunk;
        sent.local = e.transform.local;
        sent.yaw = yaw;
        sent.pitch = pitch;
        sent.anim = e.anim;
        sent.colour = colour;
      }
      if (sent.hands != e.hands) {
        sent.hands = e.hands;
        out.armed.push_back({e.hands, id});
      }
      keep(old);
      continue;
    }
    out.spawns.push_back({id, e.transform, e.velocity, usable_collider(e), e.model, e.item, e.hands,
                          e.nametag, e.anim, colour});
    spawned_.emplace_back(
        id, Sent{e.hands, e.transform.chunk, e.transform.local, yaw, pitch, e.anim, colour});
  }
  for (; k < known_.size(); ++k) out.despawns.push_back(known_[k].first);
  std::sort(out.despawns.begin(), out.despawns.end());
  known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(kept), known_.end());
  if (spawned_.empty()) return;
  scratch_.clear();
  std::merge(std::make_move_iterator(known_.begin()), std::make_move_iterator(known_.end()),
             std::make_move_iterator(spawned_.begin()), std::make_move_iterator(spawned_.end()),
             std::back_inserter(scratch_),
             [](const Known& a, const Known& b) { return a.first.index() < b.first.index(); });
  std::swap(known_, scratch_);
}

const replicate::Sent* Tracker::find(EntityId id) const {
  const auto it = std::lower_bound(
      known_.begin(), known_.end(), id.index(),
      [](const Known& entry, std::uint32_t index) { return entry.first.index() < index; });
  if (it == known_.end() || it->first != id) return nullptr;
  return &it->second;
}

}  // namespace orrvik_core::ent
