// One connection's handshake and in-world message handling, free of I/O: it takes the
// decoded client messages one at a time, checks each against the message limits and the
// connection's phase, runs the handshake (version, capacity, key, challenge, signature,
// allowlist, identity, name) and answers with the messages to send, at most one in-world
// request for the caller, and whether to close the connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/world/atmosphere.h"
#include "core/world/coords.h"
#include "core/identity/identity.h"
#include "core/base/uuid.h"
#include "core/proto/client.h"
#include "core/proto/records.h"
#include "core/proto/server.h"
#include "core/session/registry.h"
#include "core/world/sky.h"

namespace orrvik_core::session {

using identity::PlayerUuid;
using identity::PublicKey;

/// The protocol version this server speaks.
inline constexpr std::uint32_t kProtocolVersion = 90;
/// The highest number tried after a taken name ("Ann 2" to "Ann 99").
inline constexpr std::uint32_t kMaxNameSuffix = 99;
/// The text that refuses the retired direct block change.
inline constexpr std::string_view kRetiredBlockDelta =
    "BlockDelta was retired in Task 09; use StartDig or Place";

/// Where a connection stands in the handshake. The names are the display form used in
/// refusals ("JoinWorld is not valid in phase AwaitingHello").
enum class Phase : std::uint8_t {
  AwaitingHello,  // accepts Hello
  AwaitingAuth,   // accepts AuthResponse
  Authenticated,  // accepts ContentRequest and JoinWorld
  InWorld,        // accepts the in-world messages
  Closed,         // final: every call answers an empty response
};

/// "AwaitingHello", "AwaitingAuth", "Authenticated", "InWorld" or "Closed".
std::string_view name(Phase phase);

namespace action {
/// Dig a cell, or stop digging.
struct Dig {
  std::optional<SubNodePos> cell;  // the cell to dig; none stops the dig under way
  bool operator==(const Dig&) const = default;
};
}  // namespace action

/// The in-world request an accepted message becomes, for the server's shared state. Where
/// a request carries exactly the fields of its message, it is that message's record,
/// copied out of it.
struct Action {
  using Chat = proto::ClientMessage::Chat;                // the text
  using Dig = action::Dig;                                // StartDig (a cell), CancelDig
  using SelectTool = proto::ClientMessage::SelectTool;    // optional tool name
  using Place = proto::ClientMessage::Place;              // every field of Place
  using Use = proto::ClientMessage::Use;                  // optional target cell
  using Punch = proto::ClientMessage::Punch;              // entity id
  using KeyAction = proto::ClientMessage::Action;         // action_id, pressed
  using DialogEvent = proto::ClientMessage::DialogEvent;  // form and event
  using SwapOffhand = proto::ClientMessage::SwapOffhand;  // slot
  using SelectSlot = proto::ClientMessage::SelectSlot;    // slot
  using SetSetting = proto::ClientMessage::SetSetting;    // setting_id, option
  using Input = proto::ClientMessage::PlayerInput;        // seq, movement, yaw, pitch, flags

  std::variant<Chat, Dig, SelectTool, Place, Use, Punch, KeyAction, DialogEvent, SwapOffhand,
               SelectSlot, SetSetting, Input>
      value;

  bool operator==(const Action&) const = default;
};

/// What every call of `Session::handle` answers.
struct Response {
  std::vector<proto::ServerMessage> messages;  // to send, in this order, one frame each
  std::optional<Action> action;                // the in-world request for the caller
  bool close = false;                          // end the connection after the sends

  bool operator==(const Response&) const = default;
};

/// What the running server tells the session for one call; read only. The lists and the
/// optional theme and cloud layer are views of the caller's data, which must outlive the
/// call.
struct SessionContext {
  proto::Bytes32 fingerprint{};      // the server certificate's fingerprint
  std::uint32_t max_players = 0;     // capacity
  std::uint32_t players_online = 0;  // players now in the world
  std::int64_t now = 0;              // seconds since the Unix epoch (0 before it): key times
  const identity::Allowlist* allowlist = nullptr;  // none: no allowlist at all
  std::span<const proto::ModEntry> mods;
  std::uint64_t mods_number = 0;  // what ModList carries as `number`
  std::span<const proto::MaterialDef> materials;
  std::span<const proto::ToolDef> tools;
  std::span<const proto::FluidDef> fluids;
  std::span<const proto::ActionDef> actions;
  std::span<const proto::SoundDef> sounds;
  std::span<const proto::HudScriptDef> hud_scripts;
  std::span<const proto::SoundBinding> sound_bindings;
  std::span<const proto::FontDef> fonts;
  std::span<const proto::SettingDef> settings;
  std::span<const proto::PictureDef> pictures;
  std::span<const proto::ModelDef> models;
  std::uint32_t day_length = 0;  // ticks per day, for the sky table
  std::span<const proto::SkyFrame> sky_frames;
  sky::UniversalPos sky_position;                       // the world's place in the star field
  std::array<float, 3> cave_fog{};                      // fog colour underground, each 0 to 1
  const proto::ThemeDef* theme = nullptr;               // none: the server has no theme
  const atmosphere::CloudLayer* cloud_layer = nullptr;  // none: no cloud layer
  BlockPos spawn;                                       // where a joining player enters
  std::uint64_t server_tick = 0;                        // `Joined`'s tick
  std::uint64_t world_seed = 0;                         // `Joined`'s seed
  bool is_operator = false;  // the session's identity is one of the server's operators
  /// Why no new identity may be made for this connection now (its address made many
  /// lately), or none.
  std::optional<std::string_view> newcomer_refusal;
  /// Identities the registry takes new ones up to (tests lower it).
  std::size_t identity_cap = registry::kMaxIdentities;
};

/// One connection's session. Used by one task at a time; no locks of its own. Nothing of
/// it is stored: the registry marks its own changes for the identity store.
class Session {
 public:
  /// A session whose challenges come from the operating system's secure random source.
  Session();
  /// A session whose challenges come from `entropy` (one 32-byte request per Hello).
  explicit Session(identity::EntropySource entropy);

  /// Handles one decoded message: validates it, checks it against the phase and acts on
  /// it. `auth` verifies the challenge answer (the server passes `SelfSovereign`);
  /// `registry` may gain an identity, a name binding or keys. The caller holds the
  /// registry's lock for the call and calls in arrival order. Never fails: every refusal
  /// is a `ServerMessage::Disconnect` in the response.
  Response handle(const proto::ClientMessage& message, const SessionContext& context,
                  const identity::AuthProvider& auth, registry::IdentityRegistry& registry);

  Phase phase() const { return phase_; }
  /// The authenticated identity.
  const std::optional<PlayerUuid>& uuid() const { return uuid_; }
  /// The display name from Hello; once authenticated, the name actually bound.
  const std::optional<std::string>& name() const { return name_; }
  /// The key from Hello (the key the session authenticated with).
  const std::optional<PublicKey>& public_key() const { return public_key_; }

 private:
  Response handle_hello(const proto::ClientMessage::Hello& hello, const SessionContext& context);
  Response authenticate(const proto::ClientMessage::AuthResponse& answer,
                        const SessionContext& context, const identity::AuthProvider& auth,
                        registry::IdentityRegistry& registry);
  Response handle_join(const SessionContext& context);
  Response handle_add_key(const proto::ClientMessage::AddKey& request,
                          const SessionContext& context, registry::IdentityRegistry& registry);
  Response handle_rotate_key(const proto::ClientMessage::RotateKey& request,
                             const SessionContext& context, registry::IdentityRegistry& registry);
  /// The request of an in-world message that needs no more than a copy of its fields.
  Response in_world(const proto::ClientMessage& message) const;
  /// Closes with `Rejected` "V is not valid in phase P".
  Response refuse_out_of_phase(const proto::ClientMessage& message);
  /// Closes with a single `Disconnect` for `reason`.
  Response close_with(proto::DisconnectReason reason);

  identity::EntropySource entropy_;        // where challenge nonces come from
  std::optional<PublicKey> public_key_;    // the key from Hello, once it decoded
  std::optional<std::string> name_;        // requested name, then the bound name
  std::optional<std::string> taken_name_;  // the requested name when another held it
  std::optional<identity::Nonce> nonce_;   // the challenge sent and not yet answered
  std::optional<PlayerUuid> uuid_;         // the authenticated identity
  Phase phase_ = Phase::AwaitingHello;
};

}  // namespace orrvik_core::session
