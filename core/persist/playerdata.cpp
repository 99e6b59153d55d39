/*
 * Turns a player's inventory into a stored blob and back, and keeps the blobs in the `players`
 * table. Saving runs from `save_player_slots` through `encode`, which translates materials to
 * world ids, to `save_player`; loading runs from `load_player_slots` through `restore_player`,
 * which fetches the blob and has `decode` lay it over a template. The two paths share
 * `held_players_`: a row that could not be read puts its player on hold, and saves for that player
 * are skipped until a later load lifts it. Load a player before saving, or the hold cannot protect
 * an unreadable row.
 */
#include "core/persist/playerdata.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/persist/versioned.h"
#include "core/persist/world_db.h"
#include "core/base/codec.h"

namespace orrvik_core::persist {

namespace playerdata {

namespace player_data_error {

std::string UnsupportedVersion::message() const {
  return fmt::format("player data is version {}; this build writes {}", version, kCurrentFormat);
}

std::string Undecodable::message() const {
  return fmt::format("player data version {} did not decode", version);
}

}  // namespace player_data_error

namespace {

/// Reads the payload with format `S`'s stack record and brings it to the current form.
template <class S>
std::expected<StoredSlotsOf<StoredStack>, proto::DecodeError> read_upgraded(
    std::span<const std::uint8_t> payload) {
  // The current format passes through here as well, so `decode` gets one result type whatever was
  // stored. View names and their order are kept; only the stack records are converted.
  auto read = ORRVIK_TRY(proto::decode_prefix<StoredSlotsOf<S>>(payload));
  StoredSlotsOf<StoredStack> out;
  out.views.reserve(read.views.size());
  for (auto& view : read.views) {
    out.views.push_back({std::move(view.name), cutcells::upgraded(std::move(view.slots))});
  }
  if (read.held) out.held = cutcells::upgraded(*read.held);
  return out;
}

/// One reader per format, format 1 first.
constexpr std::array<VersionReader<StoredSlotsOf<StoredStack>>, 3> kReaders{
    read_upgraded<StoredStackV1>, read_upgraded<StoredStackV2>, read_upgraded<StoredStack>};

}  // namespace

// Never fails: a stack that cannot be stored is left out and counted in `dropped`. The payload has
// no format number; `save_player_slots` adds it.
Encoded encode(const inventory::Slots& slots, const MaterialMap& map) {
  Encoded out;
  StoredSlotsOf<StoredStack> stored;
  stored.views.reserve(slots.views.size());
  for (const auto& view : slots.views) {
    stored.views.push_back({view.name, cutcells::freeze_all(view.slots, map, out.dropped)});
  }
  if (slots.held) {
    stored.held = cutcells::freeze(*slots.held, map);
    if (!stored.held) ++out.dropped;
  }
  out.payload = proto::encode_to_vec(stored);
  return out;
}

[[nodiscard]] std::expected<Decoded, PlayerDataError> decode(std::uint8_t version,
                                                             std::span<const std::uint8_t> payload,
                                                             const inventory::Slots& template_slots,
                                                             const MaterialMap& map) {
  auto stored = read_versioned(version, payload, kReaders);
  if (!stored) {
    return std::unexpected(
        versioned_error<PlayerDataError, player_data_error::UnsupportedVersion,
                        player_data_error::Undecodable>(stored.error(), version));
  }

  // Starting from a copy of the template means a view the payload does not name keeps the
  // template's slots.
  Decoded out{template_slots, 0};
  for (auto& view : stored->views) {
    auto thawed = cutcells::thaw_all(view.slots, map, out.lost);
    inventory::View* found = out.slots.find(view.name);
    // Looked up afresh for each view, because the `push_back` below can move the views in memory.
    if (found == nullptr) {
      out.slots.views.push_back({std::move(view.name), std::move(thawed)});
      continue;
    }
    // The main view grows to what was stored; other views keep the template's size.
    if (view.name == inventory::kMainView && thawed.size() > found->slots.size()) {
      found->slots.resize(thawed.size());
    }
    // If a view other than the main one has 4 template slots and 6 stored, the first 4 are copied
    // and stacks in the last 2 count as lost. With 2 stored, slots 2 and 3 keep the template's
    // contents.
    const std::size_t kept = std::min(thawed.size(), found->slots.size());
    for (std::size_t i = 0; i < kept; ++i) found->slots[i] = std::move(thawed[i]);
    for (std::size_t i = kept; i < thawed.size(); ++i) {
      if (thawed[i]) ++out.lost;
    }
  }
  // The held stack comes only from the stored data, never from the template.
  out.slots.held.reset();
  if (stored->held) {
    out.slots.held = cutcells::thaw(*stored->held, map);
    if (!out.slots.held) ++out.lost;
  }
  return out;
}

}  // namespace playerdata

// No row gives nullopt and an empty blob gives an empty vector; `restore_player` treats the two
// differently.
WorldResult<std::optional<std::vector<std::uint8_t>>> WorldDb::load_player(std::string_view uuid) {
  auto select = ORRVIK_TRY(conn_.prepare("SELECT data FROM players WHERE uuid = ?1"));
  ORRVIK_TRY(select.bind_text(1, uuid));
  if (!ORRVIK_TRY(select.step())) return std::nullopt;
  return ORRVIK_TRY(select.column_blob(0));
}

WorldResult<void> WorldDb::save_player(std::string_view uuid, std::uint8_t version,
                                       std::span<const std::uint8_t> data) {
  // A skipped save returns success, so the caller cannot tell it from a written one.
  if (held_players_.skip(uuid, [&] {
        log::warn(
            "a saved inventory that could not be read is kept; this player's inventory "
            "is not saved until it loads",
            {{"player", uuid}});
      })) {
    return {};
  }
  auto upsert =
      ORRVIK_TRY(conn_.prepare("INSERT INTO players (uuid, version, data) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(uuid) DO UPDATE SET version = excluded.version, "
                               "data = excluded.data"));
  // Loading selects only `data`, so the reader is chosen by the blob's first byte and not by this
  // column.
  ORRVIK_TRY(upsert.bind_all(uuid, version, data));
  ORRVIK_TRY(upsert.execute());
  return {};
}

WorldResult<std::optional<playerdata::Decoded>> WorldDb::load_player_slots(
    std::string_view uuid, const inventory::Slots& template_slots) {
  auto restored = restore_player(uuid, template_slots);
  if (!restored) {
    log::warn("could not read a saved inventory: " + restored.error().message(),
              {{"player", uuid}});
  }
  return restored;
}

WorldResult<std::optional<playerdata::Decoded>> WorldDb::restore_player(
    std::string_view uuid, const inventory::Slots& template_slots) {
  auto data = load_player(uuid);
  if (!data) {
    // After a failed read the row may still hold a good inventory, so it is held just like one
    // that does not decode.
    held_players_.hold(std::string(uuid));
    return std::unexpected(std::move(data).error());
  }
  if (!*data) {
    held_players_.release(uuid);
    return std::nullopt;
  }
  const auto& bytes = **data;
  if (bytes.empty()) {
    // Nothing is stored, so nothing is lost by writing over it later.
    held_players_.release(uuid);
    return std::unexpected(
        WorldError(world_error::Player{std::string(uuid), "the stored row is empty"}));
  }
  // Byte 0 is the format and the rest is the payload; the check for an empty row above makes
  // `bytes[0]` valid.
  auto decoded =
      playerdata::decode(bytes[0], std::span(bytes).subspan(1), template_slots, materials_);
  if (!decoded) {
    held_players_.hold(std::string(uuid));
    return std::unexpected(
        WorldError(world_error::Player{std::string(uuid), decoded.error().message()}));
  }
  // A decode that lost some stacks still counts as read: the hold is lifted, and the next save
  // writes the inventory without them.
  held_players_.release(uuid);
  if (decoded->lost != 0) {
    log::warn("some stored stacks could not be restored",
              {{"player", uuid}, {"dropped", static_cast<std::uint64_t>(decoded->lost)}});
  }
  return std::move(*decoded);
}

WorldResult<void> WorldDb::save_player_slots(std::string_view uuid, const inventory::Slots& slots) {
  auto encoded = playerdata::encode(slots, materials_);
  if (encoded.dropped != 0) {
    log::warn("some stacks hold a material this world cannot name and were not saved",
              {{"player", uuid}, {"dropped", static_cast<std::uint64_t>(encoded.dropped)}});
  }
  return save_player(uuid, playerdata::kCurrentFormat,
                     cutcells::with_format(playerdata::kCurrentFormat, encoded.payload));
}

}  // namespace orrvik_core::persist
