#include "core/ent/replicate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
  if (old.chunk != e.transform.chunk || old.anim != e.anim || old.colour != colour ||
      old.yaw != yaw || old.pitch != pitch) {
    return true;
  }
  for (std::size_t a = 0; a < 3; ++a) {
    if (std::fabs(e.transform.local[a] - old.local[a]) >= replicate::kMoveThreshold) return true;
  }
  return false;
}

}  // namespace

Replication Tracker::update(const Entities& entities, const ChunkPos& centre,
                            std::uint8_t horizontal, std::uint8_t vertical,
                            std::optional<EntityId> own, const Visible& visible) {
  Replication out;
  scratch_.clear();
  // Both the store and `known_` run by ascending slot index, so one merge walk pairs
  // every live entity with what the viewer holds for its slot.
  std::size_t k = 0;
  const std::span<const Slot> slots = entities.slots();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    if (!slot.entity) continue;
    const auto index = static_cast<std::uint32_t>(i);
    while (k < known_.size() && known_[k].first.index() < index) {
      out.despawns.push_back(known_[k].first);
      ++k;
    }
    Known* old = nullptr;
    if (k < known_.size() && known_[k].first.index() == index) old = &known_[k++];
    const EntityId id = EntityId::of(index, slot.generation);
    if (old != nullptr && old->first != id) {
      out.despawns.push_back(old->first);  // the slot holds a later entity now
      old = nullptr;
    }

    const Entity& e = *slot.entity;
    if ((own && *own == id) || !visible(id) ||
        !in_range(e.transform.chunk, centre, horizontal, vertical)) {
      if (old != nullptr) out.despawns.push_back(old->first);
      continue;
    }

    const std::uint8_t yaw = replicate::yaw_byte(e.transform.yaw);
    const std::int8_t pitch = replicate::pitch_byte(e.transform.pitch);
    const std::array<std::uint8_t, 3> colour = replicate::shown_colour(e);
    if (old != nullptr) {
      Sent& sent = old->second;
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
      scratch_.emplace_back(id, std::move(sent));
      continue;
    }
    out.spawns.push_back({id, e.transform, e.velocity, usable_collider(e), e.model, e.item, e.hands,
                          e.nametag, e.anim, colour});
    scratch_.emplace_back(
        id, Sent{e.hands, e.transform.chunk, e.transform.local, yaw, pitch, e.anim, colour});
  }
  for (; k < known_.size(); ++k) out.despawns.push_back(known_[k].first);
  std::sort(out.despawns.begin(), out.despawns.end());
  std::swap(known_, scratch_);
  return out;
}

const replicate::Sent* Tracker::find(EntityId id) const {
  const auto it = std::lower_bound(
      known_.begin(), known_.end(), id.index(),
      [](const Known& entry, std::uint32_t index) { return entry.first.index() < index; });
  if (it == known_.end() || it->first != id) return nullptr;
  return &it->second;
}

}  // namespace orrvik_core::ent
