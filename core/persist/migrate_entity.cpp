// Entity records of the older formats. Format 1 has no `speed` and no `item`; formats 2
// and 3 (the same bytes) have both, but their stack record has no `cells`:
//
//   format 1: transform | velocity | collider | model | health | nametag | owner
//             | source | extra
//   format 2, 3: transform | velocity | speed | collider | model | item | health
//             | nametag | owner | source | extra
//   item (2, 3): material u16 | units u32 | shape opt u32 | detail opt text
#include "core/base/fields.h"
#include "core/persist/migrate.h"
#include "core/persist/versioned.h"
#include "core/base/codec.h"

namespace orrvik_core::persist::migrate {

namespace {

/// The stack record of formats 2 and 3.
struct StackV2 {
  std::uint16_t material = 0;          // world id
  std::uint32_t units = 0;             // the stack's count
  std::optional<std::uint32_t> shape;  // cut mask
  std::optional<std::string> detail;   // attached detail

  static constexpr Fields<&StackV2::material, &StackV2::units, &StackV2::shape, &StackV2::detail>
      fields{};
};

/// The entity record of format 1.
struct EntityV1 {
  ent::Transform transform;
  phys::Vec3 velocity{};
  std::optional<phys::Shape> collider;
  std::optional<std::string> model;
  std::optional<ent::Health> health;
  std::optional<ent::Nametag> nametag;
  std::optional<ent::Owner> owner;
  std::string source;
  std::optional<std::vector<std::uint8_t>> extra;

  static constexpr Fields<&EntityV1::transform, &EntityV1::velocity, &EntityV1::collider,
                          &EntityV1::model, &EntityV1::health, &EntityV1::nametag, &EntityV1::owner,
                          &EntityV1::source, &EntityV1::extra>
      fields{};
};

/// The entity record of formats 2 and 3.
struct EntityV2 {
  ent::Transform transform;
  phys::Vec3 velocity{};
  float speed = 1.0f;
  std::optional<phys::Shape> collider;
  std::optional<std::string> model;
  std::optional<StackV2> item;
  std::optional<ent::Health> health;
  std::optional<ent::Nametag> nametag;
  std::optional<ent::Owner> owner;
  std::string source;
  std::optional<std::vector<std::uint8_t>> extra;

  static constexpr Fields<&EntityV2::transform, &EntityV2::velocity, &EntityV2::speed,
                          &EntityV2::collider, &EntityV2::model, &EntityV2::item, &EntityV2::health,
                          &EntityV2::nametag, &EntityV2::owner, &EntityV2::source, &EntityV2::extra>
      fields{};
};

/// The fields both formats share; the rest stay as a newly spawned entity has them.
template <class Record>
ent::Entity common_fields(Record& r) {
  ent::Entity e;
  e.transform = r.transform;
  e.velocity = r.velocity;
  e.collider = r.collider;
  e.model = std::move(r.model);
  e.health = r.health;
  e.nametag = std::move(r.nametag);
  e.owner = r.owner;
  e.source = std::move(r.source);
  e.extra = std::move(r.extra);
  return e;
}

}  // namespace

namespace {

std::expected<ent::Entity, proto::DecodeError> read_v1(std::span<const std::uint8_t> bytes) {
  auto read = ORRVIK_TRY(proto::decode_prefix<EntityV1>(bytes));
  return common_fields(read);  // speed 1.0, no item
}

std::expected<ent::Entity, proto::DecodeError> read_v2(std::span<const std::uint8_t> bytes) {
  auto read = ORRVIK_TRY(proto::decode_prefix<EntityV2>(bytes));
  ent::Entity e = common_fields(read);
  e.speed = read.speed;
  if (read.item) {
    inventory::Stack& item = e.item.emplace();
    item.material = read.item->material;
    item.units = read.item->units;
    if (read.item->shape) item.shape = inventory::StackShape::cut(*read.item->shape);
    if (read.item->detail) {
      item.detail.emplace(read.item->detail->begin(), read.item->detail->end());
    }
  }
  return e;
}

/// One reader per older format, format 1 first; formats 2 and 3 are the same bytes.
constexpr std::array<VersionReader<ent::Entity>, 3> kReaders{read_v1, read_v2, read_v2};

}  // namespace

[[nodiscard]] std::expected<ent::Entity, MigrationError> migrate_entity(
    std::uint8_t version, std::span<const std::uint8_t> bytes) {
  auto read = read_versioned(version, bytes, kReaders);
  if (!read) {
    if (!read.error().decode) {
      return std::unexpected(MigrationError(migration_error::NoStep{version}));
    }
    return std::unexpected(MigrationError(migration_error::Decode{version},
                                          make_source(std::move(*read.error().decode))));
  }
  return std::move(*read);
}

}  // namespace orrvik_core::persist::migrate
