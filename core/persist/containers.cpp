/*
 * Turns container inventories into versioned byte records and back, and moves those records
 * between memory and the `containers` table. Saving runs from a view through `encode` and a
 * leading format byte to an upsert; loading reads the rows first and then decodes them one by one,
 * so one bad row does not stop the others. The two directions share a record of what could not be
 * read: a failed table read blocks saves and deletes for every container, a failed decode only for
 * that name. Loading therefore has to come before saving for this protection to work, and a later
 * successful load lifts it.
 */
#include "core/persist/containers.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/persist/versioned.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

namespace containers {

namespace container_error {

std::string UnsupportedVersion::message() const {
  return fmt::format("container data is version {}; this build writes {}", version, kCurrentFormat);
}

std::string Undecodable::message() const {
  return fmt::format("container data version {} did not decode", version);
}

}  // namespace container_error

namespace {

/// Reads the payload with format `S`'s stack record, in the current form.
template <class S>
std::expected<std::vector<std::optional<StoredStack>>, proto::DecodeError> read_upgraded(
    std::span<const std::uint8_t> payload) {
  // Decoding a prefix accepts bytes after the record, so trailing data is not an error.
  auto read = ORRVIK_TRY(proto::decode_prefix<StoredContainerOf<S>>(payload));
  return cutcells::upgraded(std::move(read.slots));
}

/// One reader per format, format 1 first.
constexpr std::array<VersionReader<std::vector<std::optional<StoredStack>>>, 2> kReaders{
    read_upgraded<StoredStackV1>, read_upgraded<StoredStack>};

}  // namespace

Encoded encode(const inventory::View& view, const MaterialMap& map) {
  Encoded out;
  // `freeze_all` reports the stacks it leaves out through `out.dropped`, which is why `out` exists
  // before the payload is built.
  const StoredContainerOf<StoredStack> stored{cutcells::freeze_all(view.slots, map, out.dropped)};
  out.payload = proto::encode_to_vec(stored);
  return out;
}

[[nodiscard]] std::expected<Decoded, ContainerError> decode(std::uint8_t version,
                                                            std::span<const std::uint8_t> payload,
                                                            std::string_view name,
                                                            std::size_t slot_count,
                                                            const MaterialMap& map) {
  // The position in `kReaders` decides the format: version 1 takes the first reader, version 2 the
  // second. Either way the result has the current stack form, so the code below needs no version
  // checks.
  auto stored = read_versioned(version, payload, kReaders);
  if (!stored) {
    return std::unexpected(versioned_error<ContainerError, container_error::UnsupportedVersion,
                                           container_error::Undecodable>(stored.error(), version));
  }

  // The view starts with `slot_count` empty slots, so a record with fewer slots leaves the rest
  // empty.
  Decoded out{{std::string(name), std::vector<std::optional<inventory::Stack>>(slot_count)}, 0};
  auto thawed = cutcells::thaw_all(*stored, map, out.lost);
  for (std::size_t i = 0; i < thawed.size(); ++i) {
    if (!thawed[i]) continue;
    // With `slot_count` 27 and stacks stored at 26 and 28, the first is restored and the second
    // counted as lost. Empty positions past the end are not counted.
    if (i < slot_count) {
      out.view.slots[i] = std::move(thawed[i]);
    } else {
      ++out.lost;  // beyond the container's size
    }
  }
  return out;
}

}  // namespace containers

namespace {

void warn_container_kept(std::string_view name) {
  log::warn(
      "a container row that could not be read is kept; the container is not saved "
      "until it loads",
      {{"container", name}});
}

}  // namespace

// True means the stored row must stay as it is, and the caller then skips its write.
bool WorldDb::container_row_kept(std::string_view name) {
  if (containers_unread_) {
    // One warning per failed load is enough; without the flag every save would log it again.
    if (!containers_unread_warned_) {
      containers_unread_warned_ = true;
      log::warn("the container rows could not be read; containers are not saved until they load");
    }
    return true;
  }
  return held_containers_.skip(name, [&] { warn_container_kept(name); });
}

WorldResult<void> WorldDb::save_container(std::string_view name, std::uint8_t version,
                                          std::span<const std::uint8_t> data) {
  // A kept row also returns success, so a result without an error does not prove that anything was
  // written.
  if (container_row_kept(name)) return {};
  auto upsert =
      ORRVIK_TRY(conn_.prepare("INSERT INTO containers (name, version, data) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(name) DO UPDATE SET version = excluded.version, "
                               "data = excluded.data"));
  ORRVIK_TRY(upsert.bind_all(name, version, data));
  ORRVIK_TRY(upsert.execute());
  return {};
}

WorldResult<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>>
WorldDb::load_containers() {
  auto rows = read_container_rows();
  // Set before the error returns, because later saves and deletes depend on it. Resetting the
  // warned flag lets a new failure be logged again.
  containers_unread_ = !rows.has_value();
  containers_unread_warned_ = false;
  if (!rows) return std::unexpected(WorldError(std::move(rows).error()));
  return std::move(*rows);
}

sqlite::Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>>
WorldDb::read_container_rows() {
  auto select = ORRVIK_TRY(conn_.prepare("SELECT name, data FROM containers"));
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  // An error at any row discards those already collected, so callers get the whole table or an
  // error.
  while (ORRVIK_TRY(select.step())) {
    std::string name = ORRVIK_TRY(select.column_text(0));
    out.emplace_back(std::move(name), ORRVIK_TRY(select.column_blob(1)));
  }
  return out;
}

WorldResult<void> WorldDb::delete_container(std::string_view name) {
  // Removing the row of a container that never loaded would lose what it holds.
  if (container_row_kept(name)) return {};
  auto remove = ORRVIK_TRY(conn_.prepare("DELETE FROM containers WHERE name = ?1"));
  ORRVIK_TRY(remove.bind_text(1, name));
  ORRVIK_TRY(remove.execute());
  return {};
}

WorldResult<std::vector<containers::Decoded>> WorldDb::load_container_views(
    const std::function<std::optional<std::size_t>(std::string_view)>& slots_of) {
  const auto rows = ORRVIK_TRY(load_containers());
  std::vector<containers::Decoded> out;
  out.reserve(rows.size());
  for (const auto& [name, data] : rows) {
    // `data[0]` below needs at least one byte. A row holding only the format byte passes and gives
    // `decode` an empty payload.
    if (data.empty()) {
      log::warn("a container row is empty and was skipped", {{"container", name}});
      continue;
    }
    // The default size applies both when no `slots_of` is given and when it does not know the
    // name.
    const std::size_t slots =
        slots_of ? slots_of(name).value_or(containers::kDefaultSlots) : containers::kDefaultSlots;
    auto decoded = containers::decode(data[0], std::span(data).subspan(1), name, slots, materials_);
    if (!decoded) {
      log::warn("could not read a container: " + decoded.error().message(), {{"container", name}});
      // From here on, saves and deletes of this name leave the row alone, so its unread contents
      // are not overwritten.
      held_containers_.hold(name);
      continue;
    }
    // Clears a hold left by an earlier load, so the container can be saved again.
    held_containers_.release(name);
    out.push_back(std::move(*decoded));
  }
  return out;
}

WorldResult<void> WorldDb::save_container_view(std::string_view name, const inventory::View& view) {
  auto encoded = containers::encode(view, materials_);
  if (encoded.dropped != 0) {
    log::warn("some stacks hold a material this world cannot name and were not saved",
              {{"container", name}, {"dropped", static_cast<std::uint64_t>(encoded.dropped)}});
  }
  // The format is stored twice, in the `version` column and at the front of the data; loading goes
  // by the byte in the data.
  return save_container(name, containers::kCurrentFormat,
                        cutcells::with_format(containers::kCurrentFormat, encoded.payload));
}

}  // namespace orrvik_core::persist
