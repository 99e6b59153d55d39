/*
 * Keeps entities in a table of slots and turns them to and from their stored records. An id pairs
 * a slot index with the slot's generation; removing an entity moves the generation on, so an id
 * held from before no longer matches once the slot is reused. Free slots wait in a list kept
 * ascending, which rebuilding, spawning and despawning must all preserve along with the live
 * count. Queries walk the table in slot order. A patch changes an entity field by field and passes
 * over values it cannot use.
 */
#include "core/ent/store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/fields.h"
#include "core/base/float_text.h"
#include "core/base/trig.h"
#include "core/base/codec.h"
#include "core/base/saturating.h"

namespace orrvik_core::ent {
namespace {

/// A stack as an entity record stores it:
///   material u16 | units u32 | cut mask: optional u32 (absent for a whole block)
///   | cells: optional 27 × u16 | detail: optional text (count, then bytes)
struct StoredStack {
  std::uint16_t material = 0;                          // stored material id
  std::uint32_t units = 0;                             // amount in units
  std::optional<std::uint32_t> cut;                    // cut mask; absent: whole block
  std::optional<std::array<std::uint16_t, 27>> cells;  // per-cell materials
  // Attached data. Written as text, but read as bytes like the player and container records
  // do, so detail a mod set that is not UTF-8 cannot make the chunk's entities unreadable.
  std::optional<std::vector<std::uint8_t>> detail;

  // The codec follows this list, so its order is the byte order of saved stacks; reordering it
  // would make existing records unreadable.
  static constexpr Fields<&StoredStack::material, &StoredStack::units, &StoredStack::cut,
                          &StoredStack::cells, &StoredStack::detail>
      fields{};
};

/// The eleven stored fields of an entity, in their stored order.
struct StoredEntity {
  Transform transform;
  phys::Vec3 velocity{};
  float speed = 0;
  std::optional<phys::Shape> collider;
  std::optional<std::string> model;
  std::optional<StoredStack> item;
  std::optional<Health> health;
  std::optional<Nametag> nametag;
  std::optional<Owner> owner;
  std::string source;
  std::optional<std::vector<std::uint8_t>> extra;

  static constexpr Fields<&StoredEntity::transform, &StoredEntity::velocity, &StoredEntity::speed,
                          &StoredEntity::collider, &StoredEntity::model, &StoredEntity::item,
                          &StoredEntity::health, &StoredEntity::nametag, &StoredEntity::owner,
                          &StoredEntity::source, &StoredEntity::extra>
      fields{};
};

StoredStack to_stored(const Stack& stack) {
  StoredStack out;
  out.material = stack.material;
  out.units = stack.units;
  // A whole block is written as an absent mask, which `from_stored` turns back into the whole
  // shape.
  if (!stack.shape.is_whole()) out.cut = stack.shape.cut_mask();
  if (stack.cells) out.cells = *stack.cells;
  out.detail = stack.detail;
  return out;
}

Stack from_stored(const StoredStack& stored) {
  Stack out;
  out.material = stored.material;
  out.units = stored.units;
  out.shape = stored.cut ? inventory::StackShape::cut(*stored.cut) : inventory::StackShape::whole();
  // The cells get an allocation of their own here, held as const, because the stored form has them
  // by value.
  if (stored.cells) out.cells = std::make_shared<const CellMaterials>(*stored.cells);
  out.detail = stored.detail;
  return out;
}

/// Chunk b - a in wrapping 32-bit arithmetic, as a float.
float chunk_delta(std::int32_t a, std::int32_t b) {
  // Subtracting as unsigned avoids signed overflow, which is undefined: from chunk 2147483647 to
  // -2147483648 the result is 1.
  return static_cast<float>(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a)));
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

}  // namespace

std::string debug_string(const EntityId& id) {
  return "EntityId(" + std::to_string(id.value) + ")";
}

std::string debug_string(const Transform& t) {
  return "Transform { chunk: " + orrvik_core::debug_string(t.chunk) + ", local: [" +
         debug_float_text(t.local[0]) + ", " + debug_float_text(t.local[1]) + ", " +
         debug_float_text(t.local[2]) + "], yaw: " + debug_float_text(t.yaw) +
         ", pitch: " + debug_float_text(t.pitch) + " }";
}

// Both bounds are inclusive and the height is tested like the other two axes.
bool chunk_in_world(const ChunkPos& chunk) {
  const auto axis = [](std::int32_t c) { return c >= kMinEntityChunk && c <= kMaxEntityChunk; };
  return axis(chunk.x) && axis(chunk.y) && axis(chunk.z);
}

// One bad side refuses the whole collider: width and height must each be finite, above 0 and at
// most `kMaxColliderExtent`. The entity itself is left as it was.
std::optional<phys::Shape> usable_collider(const Entity& entity) {
  const auto side = [](float v) { return std::isfinite(v) && v > 0.0f && v <= kMaxColliderExtent; };
  if (!entity.collider || !side(entity.collider->width) || !side(entity.collider->height))
    return std::nullopt;
  return entity.collider;
}

Transform Transform::from_world(double x, double y, double z) {
  Transform t;
  const auto axis = [](double v, std::int32_t& chunk, float& local) {
    // Flooring, not truncating, keeps negative places in the right chunk: at 16 blocks per chunk,
    // -1 gives -0.0625, so chunk -1 and local (-1 + 16) * 3 = 45 cells.
    const auto q = static_cast<float>(v * (1.0 / kChunkSize));
    chunk = saturating_floor(q);
    // Worked out in double from the chunk just chosen, so chunk and local still add up to `v` when
    // the narrowed quotient rounds onto the next chunk, and fractions survive far from the origin.
    local = static_cast<float>((v - static_cast<double>(chunk) * kChunkSize) * 3.0);
  };
  axis(x, t.chunk.x, t.local[0]);
  axis(y, t.chunk.y, t.local[1]);
  axis(z, t.chunk.z, t.local[2]);
  return t;
}

// Tint, flash, hands, animation and drive have no stored field, so an entity that is saved and
// read back has their defaults.
std::vector<std::uint8_t> encode_stored(const Entity& e) {
  StoredEntity s;
  s.transform = e.transform;
  s.velocity = e.velocity;
  s.speed = e.speed;
  s.collider = e.collider;
  s.model = e.model;
  if (e.item) s.item = to_stored(*e.item);
  s.health = e.health;
  s.nametag = e.nametag;
  s.owner = e.owner;
  s.source = e.source;
  s.extra = e.extra;
  return proto::encode_to_vec(s);
}

[[nodiscard]] std::expected<Entity, proto::DecodeError> decode_stored(std::span<const std::uint8_t> bytes) {
  auto decoded = proto::decode_prefix<StoredEntity>(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  // A reference into the local result, so the strings and byte vectors below can be moved out
  // instead of copied.
  StoredEntity& s = *decoded;
  Entity e;
  e.transform = s.transform;
  e.velocity = s.velocity;
  e.speed = s.speed;
  e.collider = s.collider;
  e.model = std::move(s.model);
  if (s.item) e.item = from_stored(*s.item);
  e.health = s.health;
  e.nametag = std::move(s.nametag);
  e.owner = s.owner;
  e.source = std::move(s.source);
  e.extra = std::move(s.extra);
  return e;
}

// Rebuilds the live count and the free list from the slots alone. Going by rising index leaves the
// list ascending, and an empty slot at `kRetiredGeneration` is not offered again.
Entities Entities::with_slots(std::vector<Slot> slots) {
  Entities out;
  out.slots_ = std::move(slots);
  for (std::size_t i = 0; i < out.slots_.size(); ++i) {
    const Slot& slot = out.slots_[i];
    if (slot.entity) {
      ++out.live_;
    } else if (slot.generation < kRetiredGeneration) {
      out.free_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

EntityId Entities::spawn(Entity entity) {
  ++live_;
  if (!free_.empty()) {
    // The lowest free index goes first: with 2 and 5 free, 2 is taken. The generation was already
    // raised at despawn, so it is used as it stands.
    const std::uint32_t index = free_.front();
    free_.erase(free_.begin());
    Slot& slot = slots_[index];
    slot.entity = std::move(entity);
    return EntityId::of(index, slot.generation);
  }
  const auto index = static_cast<std::uint32_t>(slots_.size());
  // This may reallocate the table, so pointers obtained from `get` must not be kept across a
  // spawn.
  slots_.push_back(Slot{std::move(entity), 0});
  return EntityId::of(index, 0);
}

std::optional<Entity> Entities::despawn(EntityId id) {
  const std::uint32_t index = id.index();
  if (index >= slots_.size() || slots_[index].generation != id.generation()) return std::nullopt;
  Slot& slot = slots_[index];
  // A matching generation does not prove the slot is occupied: a retired slot keeps its generation
  // after its entity is gone.
  if (!slot.entity) return std::nullopt;
  std::optional<Entity> out = std::move(slot.entity);
  // Moving from an optional leaves it engaged, so without this reset the slot would still count as
  // occupied.
  slot.entity.reset();
  --live_;
  // Raising the generation makes old ids miss: after slot 3 at generation 0 is emptied, its next
  // entity has generation 1. At the retired value the slot is left out of the free list, so the
  // counter cannot wrap and repeat an id.
  if (slot.generation < kRetiredGeneration) {
    ++slot.generation;
    free_.insert(std::lower_bound(free_.begin(), free_.end(), index), index);
  }
  return out;
}

const Entity* Entities::get(EntityId id) const {
  const std::uint32_t index = id.index();
  if (index >= slots_.size()) return nullptr;
  const Slot& slot = slots_[index];
  if (!slot.entity || slot.generation != id.generation()) return nullptr;
  return &*slot.entity;
}

Entity* Entities::get(EntityId id) {
  // Casting const away is sound because this overload is called on a non-const table.
  return const_cast<Entity*>(std::as_const(*this).get(id));
}

std::vector<EntityId> Entities::ids() const {
  std::vector<EntityId> out;
  out.reserve(live_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].entity)
      out.push_back(EntityId::of(static_cast<std::uint32_t>(i), slots_[i].generation));
  }
  return out;
}

// Works in cells, and the second value of each pair is the squared distance, not the distance.
std::vector<std::pair<EntityId, float>> Entities::within(const Transform& centre,
                                                         float radius) const {
  std::vector<std::pair<EntityId, float>> out;
  const float limit = radius * radius;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.entity) continue;
    const Transform& t = slot.entity->transform;
    // Chunks are subtracted before scaling, so precision holds far from the origin. From local 47
    // in chunk 0 to local 1 in chunk 1 is 48 + 1 - 47 = 2 cells.
    const float dx = chunk_delta(centre.chunk.x, t.chunk.x) * 48.0f + t.local[0] - centre.local[0];
    const float dy = chunk_delta(centre.chunk.y, t.chunk.y) * 48.0f + t.local[1] - centre.local[1];
    const float dz = chunk_delta(centre.chunk.z, t.chunk.z) * 48.0f + t.local[2] - centre.local[2];
    const float d2 = dx * dx + dy * dy + dz * dz;
    // The edge of the radius is included. A NaN distance fails this test, so none reaches the
    // sort.
    if (limit >= d2)
      out.emplace_back(EntityId::of(static_cast<std::uint32_t>(i), slot.generation), d2);
  }
  // Ids are unique, so ordering by (distance, id) needs no stable sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::strong_ordering by_distance = std::strong_order(a.second, b.second);
    if (by_distance != 0) return by_distance < 0;
    return a.first < b.first;
  });
  return out;
}

// Chunks without entities get no key, and the ids under each chunk run by ascending slot index.
std::map<ChunkPos, std::vector<EntityId>> Entities::by_chunk() const {
  std::map<ChunkPos, std::vector<EntityId>> out;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.entity) continue;
    out[slot.entity->transform.chunk].push_back(
        EntityId::of(static_cast<std::uint32_t>(i), slot.generation));
  }
  return out;
}

// Each field is judged by itself, so a refused one does not stop the rest. The result says that
// something was written, even if the value equals the old one.
bool Patch::apply(Entity& e) const {
  bool wrote = false;
  if (tint) {
    e.tint = *tint;
    wrote = true;
  }
  if (tint_flash) {
    const auto& [colour, ticks] = *tint_flash;
    // Remaining and total start equal, so `shown_colour` begins at the full flash colour; with 5
    // of 10 ticks left, tint 100 and flash 200 show 150. Zero ticks end a running flash, which
    // also counts as a write.
    if (ticks != 0) {
      e.flash = TintFlash{ticks, ticks, colour};
    } else {
      e.flash.reset();
    }
    wrote = true;
  }
  if (pos && std::isfinite((*pos)[0]) && std::isfinite((*pos)[1]) && std::isfinite((*pos)[2])) {
    // A place past the world's edge is skipped like one that is no number.
    const Transform moved = Transform::from_world((*pos)[0], (*pos)[1], (*pos)[2]);
    if (chunk_in_world(moved.chunk)) {
      // Only the place is copied: `moved` carries default yaw and pitch, and assigning it whole
      // would reset the entity's facing.
      e.transform.chunk = moved.chunk;
      e.transform.local = moved.local;
      wrote = true;
    }
  }
  if (velocity && all_finite(*velocity)) {
    e.velocity = *velocity;
    wrote = true;
  }
  if (yaw && std::isfinite(*yaw)) {
    e.transform.yaw = *yaw;
    wrote = true;
  }
  if (pitch && std::isfinite(*pitch)) {
    e.transform.pitch = *pitch;
    wrote = true;
  }
  if (drive && all_finite(drive->walk)) {
    e.drive = *drive;
    wrote = true;
  }
  // Negative, NaN and infinite speeds are skipped, while a finite one above `kMaxSpeed` is lowered
  // to it.
  if (speed && (*speed == 0.0f || (*speed > 0.0f && std::isfinite(*speed)))) {
    e.speed = std::min(*speed, kMaxSpeed);
    wrote = true;
  }
  if (anim) {
    e.anim = *anim;
    wrote = true;
  }
  // An entity without health does not gain any here. A value above the maximum is cut to it: 30
  // against a maximum of 20 stores 20.
  if (health && e.health) {
    e.health->current = std::min(*health, e.health->max);
    wrote = true;
  }
  if (extra) {
    e.extra = *extra;
    wrote = true;
  }
  return wrote;
}

namespace mount {

// Turns the seat about the vertical axis with the mount, leaving its height alone. At yaw 0 the
// offset is unchanged; at a quarter turn (0, h, 1) becomes about (1, h, 0).
phys::Vec3 seat_offset(const phys::Vec3& offset, float yaw) {
  // A seat on the axis does not move with yaw, so it is returned exactly, without trigonometry.
  if (offset[0] == 0.0f && offset[2] == 0.0f) return offset;
  const float s = detgen::trig::sin(yaw);
  const float c = detgen::trig::cos(yaw);
  return {offset[2] * s + offset[0] * c, offset[1], offset[2] * c - offset[0] * s};
}

}  // namespace mount

}  // namespace orrvik_core::ent
