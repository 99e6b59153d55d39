// ClientMessage: everything a client sends over the game connection, one message per
// frame. The variant index is the wire tag, so variants are only ever appended; index 5
// (`BlockDelta`) stays although every session refuses it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/base/codec.h"
#include "core/proto/error.h"
#include "core/proto/message.h"
#include "core/proto/records.h"

namespace orrvik_core::proto {

/// Bytes in an Ed25519 signature.
inline constexpr std::size_t kSignatureBytes = 64;

/// A 64-byte signature in its wire form: a byte string (count 64, then the bytes) rather
/// than a fixed array. A count other than 64 does not decode.
struct WireSignature {
  std::array<std::uint8_t, kSignatureBytes> bytes{};

  void encode(Writer& w) const;
  /// Fails with `decode_error::BadValue` for a count other than 64, `decode_error::UnexpectedEnd`
  /// for missing bytes.
  static bool decode(Reader& r, WireSignature& out);
  bool operator==(const WireSignature&) const = default;
};

/// How a dialog button was pressed.
enum class PressKind : std::uint8_t { Left, Right, Double };
constexpr std::uint32_t variant_count(PressKind) {
  return 3;
}
/// The name a mod sees: "left", "right" or "double".
std::string_view name(PressKind kind);

/// How a slot was clicked.
enum class SlotClick : std::uint8_t { Left, Right, ShiftLeft, ShiftRight };
constexpr std::uint32_t variant_count(SlotClick) {
  return 4;
}
/// The name a mod sees: "left", "right", "shift_left" or "shift_right".
std::string_view name(SlotClick click);

namespace dialog_event {

/// A button was pressed.
struct Pressed {
  std::string widget;
  PressKind click = PressKind::Left;
  static constexpr Fields<&Pressed::widget, &Pressed::click> fields{};
  bool operator==(const Pressed&) const = default;
};
/// A text field was submitted.
struct Submitted {
  std::string widget;
  std::string text;
  static constexpr Fields<&Submitted::widget, &Submitted::text> fields{};
  bool operator==(const Submitted&) const = default;
};
/// A checkbox changed.
struct Toggled {
  std::string widget;
  bool checked = false;
  static constexpr Fields<&Toggled::widget, &Toggled::checked> fields{};
  bool operator==(const Toggled&) const = default;
};
/// A slider moved.
struct Slid {
  std::string widget;
  std::int32_t value = 0;
  static constexpr Fields<&Slid::widget, &Slid::value> fields{};
  bool operator==(const Slid&) const = default;
};
/// An option of a list was chosen (counted from 0).
struct Chose {
  std::string widget;
  std::uint16_t index = 0;
  static constexpr Fields<&Chose::widget, &Chose::index> fields{};
  bool operator==(const Chose&) const = default;
};
/// A slot of an inventory view in the dialog was clicked (counted from 0).
struct Clicked {
  std::string view;
  std::uint16_t slot = 0;
  SlotClick click = SlotClick::Left;
  static constexpr Fields<&Clicked::view, &Clicked::slot, &Clicked::click> fields{};
  bool operator==(const Clicked&) const = default;
};
/// The dialog was closed.
struct Closed {
  static constexpr Fields<> fields{};
  bool operator==(const Closed&) const = default;
};
/// A shape editor produced a cell mask and optional per-cell materials.
struct Chiselled {
  std::string widget;
  std::uint32_t shape = 0;        // at most 27 bits
  std::vector<MaterialId> cells;  // empty or 27 stored ids (0 air)
  static constexpr Fields<&Chiselled::widget, &Chiselled::shape, &Chiselled::cells> fields{};
  bool operator==(const Chiselled&) const = default;
};
/// The stack carried in the dialog was dropped outside any slot.
struct Dropped {
  SlotClick click = SlotClick::Left;
  static constexpr Fields<&Dropped::click> fields{};
  bool operator==(const Dropped&) const = default;
};

}  // namespace dialog_event

/// An interaction with an open mod dialog.
struct DialogEvent {
  using Pressed = dialog_event::Pressed;
  using Submitted = dialog_event::Submitted;
  using Toggled = dialog_event::Toggled;
  using Slid = dialog_event::Slid;
  using Chose = dialog_event::Chose;
  using Clicked = dialog_event::Clicked;
  using Closed = dialog_event::Closed;
  using Chiselled = dialog_event::Chiselled;
  using Dropped = dialog_event::Dropped;

  std::variant<Pressed, Submitted, Toggled, Slid, Chose, Clicked, Closed, Chiselled, Dropped> value;

  static constexpr Fields<&DialogEvent::value> fields{};
  bool operator==(const DialogEvent&) const = default;

  /// The kind name under which the mod's dialog function receives it ("pressed", ...).
  std::string_view kind_name() const;
};

/// Bits of `PlayerInput::flags`; bits 4 to 31 are ignored.
inline constexpr std::uint32_t kInputJump = 1u << 0;
inline constexpr std::uint32_t kInputSprint = 1u << 1;
inline constexpr std::uint32_t kInputSneak = 1u << 2;  // wins over sprint
inline constexpr std::uint32_t kInputFly = 1u << 3;    // honoured only when the player may fly

namespace client_message {

/// First message of a connection.
struct Hello {
  std::uint32_t protocol = 0;  // the client's protocol version
  Bytes32 public_key{};        // compressed Ed25519 public key of the player's identity
  std::string display_name;    // wanted name, 1 to 32 bytes; control characters are kept
  static constexpr std::uint32_t kTag = 0;  // wire tag
  static constexpr Fields<&Hello::protocol, &Hello::public_key, &Hello::display_name> fields{};
  bool operator==(const Hello&) const = default;
};
/// The signature of the challenge payload.
struct AuthResponse {
  WireSignature signature;
  static constexpr std::uint32_t kTag = 1;  // wire tag
  static constexpr Fields<&AuthResponse::signature> fields{};
  bool operator==(const AuthResponse&) const = default;
};
/// Content hashes of assets the client lacks (at most 1024).
struct ContentRequest {
  std::vector<Bytes32> hashes;
  static constexpr std::uint32_t kTag = 2;  // wire tag
  static constexpr Fields<&ContentRequest::hashes> fields{};
  bool operator==(const ContentRequest&) const = default;
};
/// Enter the world.
struct JoinWorld {
  static constexpr std::uint32_t kTag = 3;  // wire tag
  static constexpr Fields<> fields{};
  bool operator==(const JoinWorld&) const = default;
};
/// One tick of movement input.
struct PlayerInput {
  std::uint64_t seq = 0;                    // the simulation tick the input is meant for
  std::array<float, 3> movement{};          // wished direction; y is always 0, x and z are used
  float yaw = 0;                            // turns, 0 up to 1
  float pitch = 0;                          // turns, within ±0.2498
  std::uint32_t flags = 0;                  // kInput* bits
  static constexpr std::uint32_t kTag = 4;  // wire tag
  static constexpr Fields<&PlayerInput::seq, &PlayerInput::movement, &PlayerInput::yaw,
                          &PlayerInput::pitch, &PlayerInput::flags>
      fields{};
  bool operator==(const PlayerInput&) const = default;
};
/// A direct block change: retired, still decoded and validated, refused by every session.
struct BlockDelta {
  Edit edit;
  static constexpr std::uint32_t kTag = 5;  // wire tag
  static constexpr Fields<&BlockDelta::edit> fields{};
  bool operator==(const BlockDelta&) const = default;
};
/// A chat line (at most 512 bytes).
struct Chat {
  std::string text;
  static constexpr std::uint32_t kTag = 6;  // wire tag
  static constexpr Fields<&Chat::text> fields{};
  bool operator==(const Chat&) const = default;
};
/// Authorise one more key, signed by a key already authorised.
struct AddKey {
  Bytes32 new_key{};
  std::optional<Bytes32> next_key_hash;  // the new key's pre-committed successor
  WireSignature signature;               // over the key-addition payload, by `signer`
  Bytes32 signer{};
  static constexpr std::uint32_t kTag = 7;  // wire tag
  static constexpr Fields<&AddKey::new_key, &AddKey::next_key_hash, &AddKey::signature,
                          &AddKey::signer>
      fields{};
  bool operator==(const AddKey&) const = default;
};
/// Replace the session's key by its committed successor.
struct RotateKey {
  Bytes32 new_key{};
  std::optional<Bytes32> next_key_hash;     // the new key's own successor commitment
  WireSignature signature;                  // over the rotation payload, by the replaced key
  static constexpr std::uint32_t kTag = 8;  // wire tag
  static constexpr Fields<&RotateKey::new_key, &RotateKey::next_key_hash, &RotateKey::signature>
      fields{};
  bool operator==(const RotateKey&) const = default;
};
/// The client leaves.
struct Disconnect {
  static constexpr std::uint32_t kTag = 9;  // wire tag
  static constexpr Fields<> fields{};
  bool operator==(const Disconnect&) const = default;
};
/// Start or go on digging a cell.
struct StartDig {
  SubNodePos at;
  static constexpr std::uint32_t kTag = 10;  // wire tag
  static constexpr Fields<&StartDig::at> fields{};
  bool operator==(const StartDig&) const = default;
};
/// Stop the dig under way.
struct CancelDig {
  static constexpr std::uint32_t kTag = 11;  // wire tag
  static constexpr Fields<> fields{};
  bool operator==(const CancelDig&) const = default;
};
/// The tool held in the selected slot, by name (at most 32 bytes); absent for none.
struct SelectTool {
  std::optional<std::string> tool;
  static constexpr std::uint32_t kTag = 12;  // wire tag
  static constexpr Fields<&SelectTool::tool> fields{};
  bool operator==(const SelectTool&) const = default;
};
/// Place the held stack. `material` and `cells` are stored material ids, as the client
/// learnt them from the material table; the server translates them.
struct Place {
  SubNodePos at;                             // target cell: the looked-at cell moved along `face`
  MaterialId material = 0;                   // held stack's material (stored id)
  std::uint32_t shape = 0;                   // held stack's 27-bit cell mask
  std::array<std::int8_t, 3> face{};         // outward normal of the looked-at face, each -1..1
  std::optional<std::string> detail;         // held stack's detail (at most 256 bytes)
  std::vector<MaterialId> cells;             // empty, or 27 stored ids for a cut stack
  static constexpr std::uint32_t kTag = 13;  // wire tag
  static constexpr Fields<&Place::at, &Place::material, &Place::shape, &Place::face, &Place::detail,
                          &Place::cells>
      fields{};
  bool operator==(const Place&) const = default;
};
/// The view distances the player wants, in chunks.
struct ViewDistance {
  std::uint8_t horizontal = 0;
  std::uint8_t vertical = 0;
  static constexpr std::uint32_t kTag = 14;  // wire tag
  static constexpr Fields<&ViewDistance::horizontal, &ViewDistance::vertical> fields{};
  bool operator==(const ViewDistance&) const = default;
};
/// Punch an entity.
struct Punch {
  std::uint64_t entity = 0;                  // EntityId
  static constexpr std::uint32_t kTag = 15;  // wire tag
  static constexpr Fields<&Punch::entity> fields{};
  bool operator==(const Punch&) const = default;
};
/// A mod's key action was pressed or released.
struct Action {
  std::string action_id;  // at most 128 bytes
  bool pressed = false;
  static constexpr std::uint32_t kTag = 16;  // wire tag
  static constexpr Fields<&Action::action_id, &Action::pressed> fields{};
  bool operator==(const Action&) const = default;
};
/// An interaction with the open dialog named `form`.
struct DialogEvent {
  std::string form;  // at most 128 bytes
  proto::DialogEvent event;
  static constexpr std::uint32_t kTag = 17;  // wire tag
  static constexpr Fields<&DialogEvent::form, &DialogEvent::event> fields{};
  bool operator==(const DialogEvent&) const = default;
};
/// Swap the stack of a hotbar slot with the off-hand stack.
struct SwapOffhand {
  std::uint16_t slot = 0;
  static constexpr std::uint32_t kTag = 18;  // wire tag
  static constexpr Fields<&SwapOffhand::slot> fields{};
  bool operator==(const SwapOffhand&) const = default;
};
/// The player selected a hotbar slot.
struct SelectSlot {
  std::uint16_t slot = 0;
  static constexpr std::uint32_t kTag = 19;  // wire tag
  static constexpr Fields<&SelectSlot::slot> fields{};
  bool operator==(const SelectSlot&) const = default;
};
/// The player chose an option of a mod setting.
struct SetSetting {
  std::string setting_id;                    // at most 128 bytes
  std::uint32_t option = 0;                  // index into the setting's options
  static constexpr std::uint32_t kTag = 20;  // wire tag
  static constexpr Fields<&SetSetting::setting_id, &SetSetting::option> fields{};
  bool operator==(const SetSetting&) const = default;
};
/// Use the held item or the targeted cell.
struct Use {
  std::optional<SubNodePos> target;          // absent when not aimed at a cell
  static constexpr std::uint32_t kTag = 21;  // wire tag
  static constexpr Fields<&Use::target> fields{};
  bool operator==(const Use&) const = default;
};

}  // namespace client_message

/// Everything a client sends; the variant index is the wire tag.
struct ClientMessage {
  using Hello = client_message::Hello;
  using AuthResponse = client_message::AuthResponse;
  using ContentRequest = client_message::ContentRequest;
  using JoinWorld = client_message::JoinWorld;
  using PlayerInput = client_message::PlayerInput;
  using BlockDelta = client_message::BlockDelta;
  using Chat = client_message::Chat;
  using AddKey = client_message::AddKey;
  using RotateKey = client_message::RotateKey;
  using Disconnect = client_message::Disconnect;
  using StartDig = client_message::StartDig;
  using CancelDig = client_message::CancelDig;
  using SelectTool = client_message::SelectTool;
  using Place = client_message::Place;
  using ViewDistance = client_message::ViewDistance;
  using Punch = client_message::Punch;
  using Action = client_message::Action;
  using DialogEvent = client_message::DialogEvent;
  using SwapOffhand = client_message::SwapOffhand;
  using SelectSlot = client_message::SelectSlot;
  using SetSetting = client_message::SetSetting;
  using Use = client_message::Use;

  using Value = std::variant<Hello, AuthResponse, ContentRequest, JoinWorld, PlayerInput,
                             BlockDelta, Chat, AddKey, RotateKey, Disconnect, StartDig, CancelDig,
                             SelectTool, Place, ViewDistance, Punch, Action, DialogEvent,
                             SwapOffhand, SelectSlot, SetSetting, Use>;

  Value value;

  ClientMessage();
  /// Wraps one message: `ClientMessage{ClientMessage::Chat{...}}`.
  template <class M>
  requires kIsAlternative<std::remove_cvref_t<M>, Value> ClientMessage(
      M&& message)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<M>>, std::forward<M>(message)) {}
  // Copy, move, destruction and comparison of the whole catalogue are defined once in the
  // .cpp file: instantiating them in every file that handles messages is most of its cost.
  ClientMessage(const ClientMessage&);
  ClientMessage(ClientMessage&&) noexcept;
  ClientMessage& operator=(const ClientMessage&);
  ClientMessage& operator=(ClientMessage&&) noexcept;
  ~ClientMessage();
  bool operator==(const ClientMessage&) const;

  static constexpr Fields<&ClientMessage::value> fields{};
};

extern template std::expected<std::vector<std::uint8_t>, ProtocolError> encode<ClientMessage>(
    const ClientMessage&);
extern template std::expected<ClientMessage, ProtocolError> decode<ClientMessage>(
    std::span<const std::uint8_t>);

}  // namespace orrvik_core::proto
