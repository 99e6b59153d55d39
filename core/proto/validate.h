// The limits of decoded messages: names, counts, floats and ranges that decoding does not
// look at. Each validator passes a message whole or refuses it with the first failing
// check's `ProtocolError`; it changes nothing and allocates only an `Invalid` error's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/world/particle.h"
#include "core/proto/client.h"
#include "core/proto/error.h"
#include "core/proto/records.h"
#include "core/proto/server.h"

namespace orrvik_core::proto {

/// Longest display name in `Hello` (an empty one is refused too).
inline constexpr std::uint64_t kMaxDisplayName = 32;
/// Most hashes in one `ContentRequest`.
inline constexpr std::uint64_t kMaxContentRequest = 1024;
/// Longest chat line, both directions.
inline constexpr std::uint64_t kMaxChat = 512;
/// Longest tool name in `SelectTool`.
inline constexpr std::uint64_t kMaxToolName = 32;
/// Longest stack detail (`Place`, every `StackDef`).
inline constexpr std::uint64_t kMaxDetail = 256;
/// Longest id or name of the 128-byte kind: action, form, widget, view, setting, sound,
/// loop, domain, mod, model, picture, font.
inline constexpr std::uint64_t kMaxName = 128;
/// Longest submitted dialog text.
inline constexpr std::uint64_t kMaxDialogText = 512;
/// The only non-empty length of a per-cell material list.
inline constexpr std::uint64_t kCellCount = 27;
/// Largest 27-bit cell mask.
inline constexpr std::uint64_t kMaxShape = 0x7FFFFFF;

/// Longest content slice.
inline constexpr std::uint64_t kMaxContentChunk = 262'144;
/// Longest chunk summary payload.
inline constexpr std::uint64_t kMaxChunkSummary = 8'450;
/// Most records of one entity message (spawns, despawns, deltas, hands).
inline constexpr std::uint64_t kMaxEntityRecords = 4096;
/// Longest entity name tag.
inline constexpr std::uint64_t kMaxNametag = 32;
/// Most actions and most sounds in their tables.
inline constexpr std::uint64_t kMaxActions = 1024;
inline constexpr std::uint64_t kMaxSounds = 1024;
/// Longest action description and default key.
inline constexpr std::uint64_t kMaxActionDescription = 512;
inline constexpr std::uint64_t kMaxActionKey = 32;
/// Most sound bindings.
inline constexpr std::uint64_t kMaxSoundBindings = 4096;
/// Most HUD scripts, and most screen space one reserves.
inline constexpr std::uint64_t kMaxHudScripts = 32;
inline constexpr std::uint64_t kMaxHudReserve = 540;
/// Most HUD values per message, longest key and longest text value.
inline constexpr std::uint64_t kMaxHudValues = 32;
inline constexpr std::uint64_t kMaxHudKey = 32;
inline constexpr std::uint64_t kMaxHudText = 64;
/// Most fonts, pictures and models in their tables.
inline constexpr std::uint64_t kMaxFonts = 8;
inline constexpr std::uint64_t kMaxPictures = 512;
inline constexpr std::uint64_t kMaxModels = 64;
/// Range of a model's scale.
inline constexpr float kMinModelScale = 0.01f;
inline constexpr float kMaxModelScale = 64.0f;
/// Most settings, longest setting name and description, most options and longest option.
inline constexpr std::uint64_t kMaxSettings = 64;
inline constexpr std::uint64_t kMaxSettingName = 32;
inline constexpr std::uint64_t kMaxSettingDescription = 512;
inline constexpr std::uint64_t kMaxSettingOptions = 64;
inline constexpr std::uint64_t kMaxSettingOption = 32;
/// Most particle bursts per message.
inline constexpr std::uint64_t kMaxBursts = 64;
/// Most hover lines, and longest line.
inline constexpr std::uint64_t kMaxHoverLines = 256;
inline constexpr std::uint64_t kMaxHoverLine = 256;
/// Most slots of one container view.
inline constexpr std::uint64_t kMaxViewSlots = 1024;

/// Checks a client message. Passes `AuthResponse`, `JoinWorld`, `AddKey`, `RotateKey`,
/// `Disconnect`, `StartDig`, `CancelDig`, `ViewDistance`, `Punch`, `SwapOffhand`,
/// `SelectSlot` and `Use` unchecked. Errors: `FieldTooLarge` with the check's label, or
/// `Invalid` "chiselled `W`: E" for a shape editor's cells that do not match its mask.
[[nodiscard]] std::expected<void, ProtocolError> validate_client_message(const ClientMessage& message);

/// Checks a server message. Passes `Greeting`, `Challenge`, `ModList`, `Joined`, `Chunk`,
/// `ForgetChunk`, `TaggedBytes`, `Disconnect`, `ToolTable`, `ChunkLight`, `TimeOfDay`,
/// `ChunkFluid`, `FluidTable`, `ViewDistanceCap` and `SelectedSlot` unchecked. Errors:
/// `FieldTooLarge` with the check's label; `Invalid` from `check_materials` and
/// `check_abilities`, or "dialog `F`: E" for a dialog tree that `ui::limits::check` refuses.
[[nodiscard]] std::expected<void, ProtocolError> validate_server_message(const ServerMessage& message);

// The checkers of the larger records. Each stops at its first failing check.

/// Every friction within 0 to 1 (`Invalid` "material `N` has friction F, outside 0 to 1"),
/// then every present model id non-empty (`Invalid` "material `N` names an empty model
/// id") and at most 128 bytes ("material_model").
[[nodiscard]] std::expected<void, ProtocolError> check_materials(std::span<const MaterialDef> materials);
/// At most 4096 records ("entity_spawn"), then per record: hand stacks (shape, detail,
/// cells), item stack (detail, cells), finite floats ("entity_spawn", 0, 0), model,
/// name tag, item shape.
[[nodiscard]] std::expected<void, ProtocolError> check_entity_spawns(std::span<const EntityDef> entities);
/// For `PlaySound`: the sound id at most 128 bytes ("sound_id"), then position, radius and
/// gain finite ("play_sound", 0, 0). Every other message passes.
[[nodiscard]] std::expected<void, ProtocolError> check_play(const ServerMessage& message);
/// A view's name length ("view"), slot count ("view_slots"), then every present slot and
/// the carried stack (detail, cells).
[[nodiscard]] std::expected<void, ProtocolError> check_view(std::uint64_t view_len,
                                              std::span<const std::optional<StackDef>> slots,
                                              const std::optional<StackDef>& carried);
/// The mod id's length ("hud_values_mod_id"), the count ("hud_values"), then per entry the
/// key ("hud_value_key"), a number finite ("hud_value_number", 0, 0), a text's length
/// ("hud_value_text"); flags are not checked.
[[nodiscard]] std::expected<void, ProtocolError> check_hud_values(
    std::uint64_t mod_id_len, std::span<const server_message::HudEntry> values);
/// The count ("mod_settings"), then per setting its id, mod, name, description, option
/// count and each option.
[[nodiscard]] std::expected<void, ProtocolError> check_mod_settings(std::span<const SettingDef> settings);
/// Absent passes; present: mod id, font and text font at most 128 bytes each.
[[nodiscard]] std::expected<void, ProtocolError> check_theme(const std::optional<ThemeDef>& theme);
/// The count ("models"), then per model id, mod id and scale (finite, 0.01 to 64).
[[nodiscard]] std::expected<void, ProtocolError> check_models(std::span<const ModelDef> models);
/// Both finite, else `Invalid` "abilities.speed is S, not a number" (then gravity, G).
[[nodiscard]] std::expected<void, ProtocolError> check_abilities(float speed, float gravity);
/// Count at most 16, seconds finite and 0 to 30, size 0 to 4; else ("badge", 0, 0).
[[nodiscard]] std::expected<void, ProtocolError> check_badge(const particle::Badge& badge);
/// Position and velocity finite; each body extent above 0 and at most 48; speed 0 to 16;
/// each seat offset within -48 to 48. False for any NaN or infinity.
bool riding_is_valid(const Riding& riding);

}  // namespace orrvik_core::proto
