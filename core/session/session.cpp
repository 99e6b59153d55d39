#include "core/session/session.h"

#include <type_traits>
#include <utility>

#include "core/identity/keyset.h"
#include "core/proto/validate.h"

namespace orrvik_core::session {
namespace {

using proto::ClientMessage;
using proto::DisconnectReason;
using proto::ServerMessage;

/// A refusal that leaves the session as it is: the caller keeps the connection and the
/// client ends it from its side.
Response refuse_key(std::string detail) {
  Response response;
  response.messages.push_back(ServerMessage{ServerMessage::Disconnect{
      DisconnectReason{DisconnectReason::KeyRefused{std::move(detail)}}}});
  return response;
}

template <class T>
std::vector<T> copy_of(std::span<const T> items) {
  return {items.begin(), items.end()};
}

/// The fifteen content messages that follow a verified challenge, in their fixed order.
std::vector<ServerMessage> content_batch(const SessionContext& c) {
  std::vector<ServerMessage> out;
  out.reserve(15);
  out.push_back(ServerMessage{ServerMessage::ModList{copy_of(c.mods), c.mods_number}});
  out.push_back(ServerMessage{ServerMessage::MaterialTable{copy_of(c.materials)}});
  out.push_back(ServerMessage{ServerMessage::ToolTable{copy_of(c.tools)}});
  out.push_back(ServerMessage{ServerMessage::FluidTable{copy_of(c.fluids)}});
  out.push_back(ServerMessage{
      ServerMessage::SkyTable{c.day_length, copy_of(c.sky_frames), c.sky_position, c.cave_fog}});
  out.push_back(ServerMessage{ServerMessage::ActionTable{copy_of(c.actions)}});
  out.push_back(ServerMessage{ServerMessage::SoundTable{copy_of(c.sounds)}});
  out.push_back(ServerMessage{ServerMessage::HudScriptTable{copy_of(c.hud_scripts)}});
  out.push_back(ServerMessage{ServerMessage::SoundBindings{copy_of(c.sound_bindings)}});
  out.push_back(ServerMessage{ServerMessage::FontTable{copy_of(c.fonts)}});
  out.push_back(ServerMessage{ServerMessage::ModSettings{copy_of(c.settings)}});
  out.push_back(ServerMessage{ServerMessage::PictureTable{copy_of(c.pictures)}});
  out.push_back(ServerMessage{
      ServerMessage::Theme{c.theme ? std::optional<proto::ThemeDef>(*c.theme) : std::nullopt}});
  out.push_back(ServerMessage{ServerMessage::CloudLayer{
      c.cloud_layer ? std::optional<atmosphere::CloudLayer>(*c.cloud_layer) : std::nullopt}});
  out.push_back(ServerMessage{ServerMessage::ModelTable{copy_of(c.models)}});
  return out;
}

/// Decodes a key of a key request: malformed keys and small-order points are refused.
std::optional<PublicKey> decode_key(const proto::Bytes32& bytes) {
  auto key = identity::public_key_from_bytes(bytes);
  if (!key) return std::nullopt;
  return *std::move(key);
}

}  // namespace

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::AwaitingHello:
      return "AwaitingHello";
    case Phase::AwaitingAuth:
      return "AwaitingAuth";
    case Phase::Authenticated:
      return "Authenticated";
    case Phase::InWorld:
      return "InWorld";
    case Phase::Closed:
      return "Closed";
  }
  return "Closed";
}

Session::Session() : Session(identity::os_entropy) {}

Session::Session(identity::EntropySource entropy) : entropy_(std::move(entropy)) {}

Response Session::handle(const ClientMessage& message, const SessionContext& context,
                         const identity::AuthProvider& auth, registry::IdentityRegistry& registry) {
  if (phase_ == Phase::Closed) return {};
  if (auto valid = proto::validate_client_message(message); !valid) {
    return close_with({DisconnectReason::Rejected{valid.error().message()}});
  }
  // Accepted in every phase before Closed.
  if (std::holds_alternative<ClientMessage::BlockDelta>(message.value)) {
    return close_with({DisconnectReason::Rejected{std::string(kRetiredBlockDelta)}});
  }
  if (std::holds_alternative<ClientMessage::Disconnect>(message.value)) {
    phase_ = Phase::Closed;
    return {.messages = {}, .action = std::nullopt, .close = true};
  }

  switch (phase_) {
    case Phase::AwaitingHello:
      if (const auto* hello = std::get_if<ClientMessage::Hello>(&message.value)) {
        return handle_hello(*hello, context);
      }
      break;
    case Phase::AwaitingAuth:
      if (const auto* answer = std::get_if<ClientMessage::AuthResponse>(&message.value)) {
        return authenticate(*answer, context, auth, registry);
      }
      break;
    case Phase::Authenticated:
      // Content transfer belongs to the caller: accepted here without acting on it.
      if (std::holds_alternative<ClientMessage::ContentRequest>(message.value)) return {};
      if (std::holds_alternative<ClientMessage::JoinWorld>(message.value)) {
        return handle_join(context);
      }
      break;
    case Phase::InWorld:
      return std::visit(
          [&](const auto& m) -> Response {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ClientMessage::Hello> ||
                          std::is_same_v<M, ClientMessage::AuthResponse> ||
                          std::is_same_v<M, ClientMessage::JoinWorld>) {
              return refuse_out_of_phase(message);
            } else if constexpr (std::is_same_v<M, ClientMessage::ContentRequest> ||
                                 std::is_same_v<M, ClientMessage::ViewDistance>) {
              return {};  // the caller serves content and caps view distances
            } else if constexpr (std::is_same_v<M, ClientMessage::AddKey>) {
              return handle_add_key(m, context, registry);
            } else if constexpr (std::is_same_v<M, ClientMessage::RotateKey>) {
              return handle_rotate_key(m, context, registry);
            } else {
              return in_world(message);
            }
          },
          message.value);
    case Phase::Closed:
      break;
  }
  return refuse_out_of_phase(message);
}

Response Session::handle_hello(const ClientMessage::Hello& hello, const SessionContext& context) {
  // The order of these checks is part of the protocol: version, capacity, key.
  if (hello.protocol != kProtocolVersion) {
    return close_with({DisconnectReason::VersionMismatch{kProtocolVersion, hello.protocol}});
  }
  if (context.players_online >= context.max_players) {
    return close_with({DisconnectReason::ServerFull{context.max_players}});
  }
  auto key = identity::public_key_from_bytes(hello.public_key);
  if (!key) return close_with({DisconnectReason::KeyRefused{"malformed public key"}});

  static_assert(identity::kNonceSize == identity::kSeedSize);
  identity::Nonce nonce{};
  if (!entropy_(nonce)) {
    return close_with({DisconnectReason::KeyRefused{"server could not generate a challenge"}});
  }

  public_key_ = *std::move(key);
  nonce_ = nonce;
  name_ = hello.display_name;
  phase_ = Phase::AwaitingAuth;

  Response response;
  response.messages.push_back(
      ServerMessage{ServerMessage::Greeting{kProtocolVersion, context.fingerprint}});
  response.messages.push_back(ServerMessage{ServerMessage::Challenge{nonce}});
  return response;
}

Response Session::authenticate(const ClientMessage::AuthResponse& answer,
                               const SessionContext& context, const identity::AuthProvider& auth,
                               registry::IdentityRegistry& registry) {
  if (!nonce_ || !public_key_) {
    return close_with({DisconnectReason::KeyRefused{"no challenge outstanding"}});
  }
  // A challenge is answered once, whatever follows.
  const identity::Nonce nonce = *nonce_;
  nonce_.reset();

  const auto verified = auth.verify(registry, *public_key_, nonce, context.fingerprint,
                                    kProtocolVersion, answer.signature.bytes);
  if (!verified) return close_with({DisconnectReason::KeyRefused{"authentication failed"}});
  const PlayerUuid uuid = verified->uuid;

  const identity::Allowlist* allowlist = context.allowlist;
  if (allowlist != nullptr && allowlist->enforced && !allowlist->permitted.contains(uuid)) {
    return close_with({DisconnectReason::NotAllowlisted{}});
  }

  if (verified->is_new) {
    // A key that derives a registered identity but is not one of its active keys (a
    // revoked root) must not get in as that identity.
    if (registry.key_sets().contains(uuid)) {
      return close_with({DisconnectReason::KeyRefused{"authentication failed"}});
    }
    // Every identity is kept and loaded at each start: fresh keys must not grow that for
    // ever, nor fast from one address.
    if (registry.key_sets().size() >= context.identity_cap) {
      return close_with({DisconnectReason::KeyRefused{std::string(registry::kRegistryFull)}});
    }
    if (context.newcomer_refusal) {
      return close_with({DisconnectReason::KeyRefused{std::string(*context.newcomer_refusal)}});
    }
    registry.insert(identity::keyset::KeySet(*public_key_, std::nullopt, context.now));
  }

  const std::string requested = name_.value_or(std::string());
  auto bound = registry.bind_name_or_next(requested, uuid, kMaxNameSuffix);
  if (!bound) {
    if (bound.error().is<registry::identity_registry_error::NameTaken>()) {
      return close_with({DisconnectReason::NameClaimed{requested}});
    }
    return close_with({DisconnectReason::KeyRefused{bound.error().message()}});
  }

  if (*bound != requested) taken_name_ = requested;
  name_ = *std::move(bound);
  uuid_ = uuid;
  phase_ = Phase::Authenticated;
  return {.messages = content_batch(context), .action = std::nullopt, .close = false};
}

Response Session::handle_join(const SessionContext& context) {
  if (!uuid_) return close_with({DisconnectReason::KeyRefused{"not authenticated"}});
  // Capacity again: other handshakes may have filled the server since this one's Hello.
  if (context.players_online >= context.max_players) {
    return close_with({DisconnectReason::ServerFull{context.max_players}});
  }
  phase_ = Phase::InWorld;

  Response response;
  response.messages.push_back(ServerMessage{ServerMessage::Joined{
      *uuid_, context.spawn, context.server_tick, context.is_operator, context.world_seed}});
  std::optional<std::string> taken = std::exchange(taken_name_, std::nullopt);
  if (taken && name_) {
    response.messages.push_back(ServerMessage{ServerMessage::Chat{
        std::nullopt, "`" + *taken + "` is already somebody else's name on this server; you are `" +
                          *name_ + "` here"}});
  }
  return response;
}

Response Session::handle_add_key(const ClientMessage::AddKey& request,
                                 const SessionContext& context,
                                 registry::IdentityRegistry& registry) {
  if (!uuid_) return close_with({DisconnectReason::KeyRefused{"not authenticated"}});
  const auto new_key = decode_key(request.new_key);
  const auto signer = decode_key(request.signer);
  if (!new_key || !signer) return refuse_key("malformed key or signature");
  auto added = registry.add_key(*uuid_, *signer, *new_key, request.next_key_hash,
                                request.signature.bytes, context.now);
  if (!added) return refuse_key("key addition refused: " + added.error().message());
  return {};
}

Response Session::handle_rotate_key(const ClientMessage::RotateKey& request,
                                    const SessionContext& context,
                                    registry::IdentityRegistry& registry) {
  if (!uuid_ || !public_key_)
    return close_with({DisconnectReason::KeyRefused{"not authenticated"}});
  const auto new_key = decode_key(request.new_key);
  if (!new_key) return refuse_key("malformed key or signature");
  // The key being replaced is the one this session authenticated with; the session keeps
  // it, so a second rotation names a key the first one revoked.
  auto rotated = registry.rotate_key(*uuid_, *public_key_, *new_key, request.next_key_hash,
                                     request.signature.bytes, context.now);
  if (!rotated) return refuse_key("rotation refused: " + rotated.error().message());
  return {};
}

Response Session::in_world(const ClientMessage& message) const {
  std::optional<Action> action = std::visit(
      [](const auto& m) -> std::optional<Action> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClientMessage::StartDig>) {
          return Action{Action::Dig{m.at}};
        } else if constexpr (std::is_same_v<M, ClientMessage::CancelDig>) {
          return Action{Action::Dig{std::nullopt}};
        } else if constexpr (std::is_constructible_v<decltype(Action::value), const M&>) {
          return Action{m};
        } else {
          return std::nullopt;
        }
      },
      message.value);
  return {.messages = {}, .action = std::move(action), .close = false};
}

Response Session::refuse_out_of_phase(const ClientMessage& message) {
  std::string text(proto::kAlternativeNames<ClientMessage::Value>[message.value.index()]);
  text += " is not valid in phase ";
  text += session::name(phase_);
  return close_with({DisconnectReason::Rejected{std::move(text)}});
}

Response Session::close_with(DisconnectReason reason) {
  phase_ = Phase::Closed;
  Response response;
  // Where this is inlined beside other callers (a unity batch), GCC 12 sees the reason's
  // variant move as maybe-uninitialized.
  ORRVIK_VARIANT_MOVE_BEGIN
  response.messages.emplace_back(ServerMessage::Disconnect{std::move(reason)});
  ORRVIK_VARIANT_MOVE_END
  response.close = true;
  return response;
}

}  // namespace orrvik_core::session
