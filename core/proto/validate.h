// The limits of decoded messages: names, counts, floats and ranges that decoding does not
// look at. Each validator passes a message whole or refuses it with the first failing
// check's `ProtocolError`; it changes nothing and allocates only an `Invalid` error's text.
#pragma once

#include <cstdint>
#include <expected>

#include "core/proto/client.h"
#include "core/proto/error.h"
#include "core/proto/records.h"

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

/// Checks a client message. Passes `AuthResponse`, `JoinWorld`, `AddKey`, `RotateKey`,
/// `Disconnect`, `StartDig`, `CancelDig`, `ViewDistance`, `Punch`, `SwapOffhand`,
/// `SelectSlot` and `Use` unchecked. Errors: `FieldTooLarge` with the check's label, or
/// `Invalid` "chiselled `W`: E" for a shape editor's cells that do not match its mask.
std::expected<void, ProtocolError> validate_client_message(const ClientMessage& message);

}  // namespace orrvik_core::proto
