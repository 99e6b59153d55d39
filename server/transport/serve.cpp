// The serve task's handshake and admission, and the coroutine that waits on the task's
// four sources, takes the locks around each session call and writes what the state
// answers. The in-world work is in serve_world.cpp.
#include "server/transport/serve.h"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "core/base/log.h"
#include "core/world/sky.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/channel.h"
#include "net/runtime/interval.h"
#include "net/runtime/mutex.h"
#include "net/runtime/recv_error.h"
#include "net/runtime/select.h"
#include "net/transport/frame.h"
#include "net/runtime/wake.h"
#include "net/transport/reader.h"
#include "server/transport/gate.h"

namespace orrvik_server::transport::endpoint {

namespace log = orrvik_core::log;
namespace proto = orrvik_core::proto;
namespace session = orrvik_core::session;
using proto::ClientMessage;
using proto::DisconnectReason;
using session::Phase;

namespace {

/// Whole seconds since the Unix epoch by the system clock; 0 before it.
std::int64_t serve_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

Outbox closing_with(DisconnectReason reason) {
  Outbox out;
  // GCC 12 sees the reason's variant move as maybe-uninitialized where this is inlined.
  ORRVIK_VARIANT_MOVE_BEGIN
  out.messages.emplace_back(ServerMessage::Disconnect{std::move(reason)});
  ORRVIK_VARIANT_MOVE_END
  out.close = true;
  return out;
}

}  // namespace

ServeState::ServeState(std::shared_ptr<Shared> shared, session::Session session)
    : shared_(std::move(shared)), session_(std::move(session)) {}

std::string ServeState::display_name() const {
  return session_.name().value_or(std::string(kUnnamed));
}

bool ServeState::ticking() const {
  return streamer_.has_value() || transfers_.has_queued();
}

session::Response ServeState::decide(const ClientMessage& message,
                                     session::registry::IdentityRegistry& registry,
                                     const Allowlist& allowlist,
                                     std::optional<std::string_view> newcomer_refusal) {
  const Shared& s = *shared_;
  const std::uint64_t seed = s.seed.load();
  // The overworld's registered sky, as the sky book samples it at the world's position.
  const auto sky =
      s.skies->table_for_with(kOverworld, orrvik_core::sky::default_position(seed), std::nullopt);
  session::SessionContext c;
  c.fingerprint = s.fingerprint;
  c.max_players = s.max_players;
  c.players_online = s.online.load();
  c.now = serve_unix_now();
  c.allowlist = &allowlist;
  c.mods = s.mod_list;
  c.mods_number = s.mod_set_digest;
  c.materials = s.material_defs;
  c.tools = s.tool_defs;
  c.fluids = s.fluid_defs;
  c.actions = s.action_defs;
  c.sounds = s.sound_defs;
  c.hud_scripts = s.hud_scripts;
  c.sound_bindings = s.sound_bindings;
  c.fonts = s.font_defs;
  c.settings = s.setting_defs;
  c.pictures = s.picture_defs;
  c.models = s.model_defs;
  c.day_length = sky.day_length_ticks;
  c.sky_frames = sky.frames;
  c.sky_position = sky.world_position;
  c.cave_fog = sky.cave_fog;
  c.theme = s.theme ? &*s.theme : nullptr;
  c.cloud_layer = s.cloud_deck ? &*s.cloud_deck : nullptr;
  c.spawn = s.spawn;
  c.server_tick = s.control->ticks();
  c.world_seed = seed;
  c.is_operator = session_.uuid().has_value() && s.operators.contains(*session_.uuid());
  c.newcomer_refusal = newcomer_refusal;
  return session_.handle(message, c, orrvik_core::identity::SelfSovereign{}, registry);
}

std::optional<Outbox> ServeState::admit(const PlayerUuid& uuid) {
  const std::string name = display_name();
  auto slot = PlayerSlot::claim(shared_, uuid, name);
  if (!slot) {
    // Others filled the server between the session's own check and the claim.
    return closing_with({DisconnectReason::ServerFull{shared_->max_players}});
  }
  slot_.emplace(std::move(*slot));
  // One player is in the world once: its older connections close now, and their slots,
  // which this claim replaced, remove nothing of the player when they drop.
  (void)shared_->kick_replaced(uuid, slot_->claim_number());
  granted_view_ = shared_->view_distance;
  granted_vertical_ = shared_->vertical_view_distance;
  streamer_.emplace(std::string(kOverworld), shared_->spawn.chunk(), granted_view_,
                    granted_vertical_, offset_book_);
  log::info("player joined", {{"player", name}, {"uuid", uuid.short_form()}});
  return std::nullopt;
}

Outbox ServeState::settle(const ClientMessage& message, session::Response response,
                          bool was_in_world) {
  const auto& uuid = session_.uuid();
  bool joined = false;
  if (!was_in_world && session_.phase() == Phase::InWorld && uuid) {
    if (auto refused = admit(*uuid)) return std::move(*refused);
    joined = true;
  }

  Outbox out;
  out.messages = std::move(response.messages);
  out.close = response.close;
  if (joined) {
    last_sky_revision_ = shared_->sky_revision();
    if (shared_->has_runtime_sky(kOverworld)) {
      out.messages.push_back(shared_->sky_table_for(kOverworld));
    }
    out.messages.emplace_back(ServerMessage::ViewDistanceCap{granted_view_, granted_vertical_});
    shared_->ensure_inventory(*uuid);
    for (auto& update : shared_->view_updates(*uuid)) out.messages.push_back(std::move(update));
  }

  if (const auto* view = std::get_if<ClientMessage::ViewDistance>(&message.value);
      view != nullptr && !response.close && streamer_) {
    resize_view(view->horizontal, view->vertical, out.messages);
  }
  if (const auto* request = std::get_if<ClientMessage::ContentRequest>(&message.value);
      request != nullptr &&
      (session_.phase() == Phase::Authenticated || session_.phase() == Phase::InWorld)) {
    const std::size_t accepted = transfers_.request(request->hashes, shared_->content);
    log::debug("content requested", {{"asked", std::to_string(request->hashes.size())},
                                     {"accepted", std::to_string(accepted)}});
  }
  if (response.action && uuid && slot_) carry_out(*response.action);
  return out;
}

std::optional<Outbox> ServeState::kick(const Kick& kick) const {
  const auto& uuid = session_.uuid();
  if (!uuid || *uuid != kick.player) return std::nullopt;
  if (kick.before_claim && (!slot_ || slot_->claim_number() >= *kick.before_claim)) {
    return std::nullopt;
  }
  if (kick.spare_key && session_.public_key() == kick.spare_key) return std::nullopt;
  return closing_with({DisconnectReason::Kicked{kick.reason}});
}

// ---- The task ----

namespace {

using ClientReader = BoundedReader<ClientMessage>;

/// Frames gathered for one write: the capacity kept for the next one at most, and the
/// broadcast items already waiting that are taken together with the one that woke the task.
constexpr std::size_t kWireKept = 64 * 1024;
constexpr std::size_t kBroadcastsTogether = 64;

/// The failure of a connection that ended before its client opened the stream.
FrameError no_stream(const quic::ConnectionError& error) {
  return FrameError::stream(StreamError(stream_error::BrokenPipe{error.message()}));
}

/// What the loop does after a step: go on, or end with this result.
using Step = std::optional<ServeResult>;

/// Inbox messages decided under one hold of the registry's lock at most.
constexpr std::size_t kDecidedTogether = 16;

/// The close reasons of a client that did not sign in in time, and of one that stopped
/// reading (it cannot be told through its stream).
constexpr std::string_view kSignInTooSlow = "sign-in took too long";
constexpr std::string_view kStoppedReading = "you stopped reading what the server sends";

/// Closes `connection` at `deadline` and raises `fired`, unless the task is dropped first
/// (the client has signed in, or the connection ended).
asio::awaitable<void> close_at(quic::Connection connection, quic::Clock::time_point deadline,
                               std::string remote, std::shared_ptr<std::atomic<bool>> fired) {
  runtime::Wake wake(co_await asio::this_coro::executor);
  while (quic::Clock::now() < deadline) co_await wake.wait_until(deadline);
  log::debug("closing a connection that did not sign in in time", {{"remote", remote}});
  fired->store(true);
  connection.close(kCloseCode, kSignInTooSlow);
}

/// The message of an inbox item, its share of the reader's byte budget given back.
std::optional<ReadItem<ClientMessage>> unwrap(std::optional<Inbound<ClientMessage>> inbound) {
  if (!inbound) return std::nullopt;
  return std::move(inbound->item);
}

/// An inbox message with the session's answer, waiting to be settled.
struct Decided {
  ClientMessage message;
  session::Response response;
  bool was_in_world = false;  // the session was in the world before the message
};

}  // namespace

asio::awaitable<ServeResult> serve(runtime::RuntimeHandle runtime, quic::Connection connection,
                                   std::shared_ptr<Shared> shared,
                                   std::shared_ptr<stream::OffsetBook> offsets,
                                   std::shared_ptr<ConnectionGate> gate,
                                   std::shared_ptr<Newcomers> newcomers) {
  const PeerLimits limits = shared->peer_limits;
  const std::string remote = connection.remote_addr().to_string();
  const std::string address(ConnectionGate::address_of(remote));
  // Until the client has signed in: a deadline (opening the stream included), and frames
  // no larger than the sign-in's own messages.
  // A connection closed for it ends quietly: a flood of them logs one debug line each.
  const auto too_slow = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::AbortOnDrop> sign_in_watch(runtime.spawn(
      close_at(connection, quic::Clock::now() + limits.handshake_timeout, remote, too_slow)));
  auto frame_limit = std::make_shared<std::atomic<std::uint32_t>>(kHandshakeFrameBytes);
  const auto mark_signed_in = [&] {
    if (!sign_in_watch) return;
    sign_in_watch.reset();
    frame_limit->store(static_cast<std::uint32_t>(frame::kMaxPayloadBytes),
                       std::memory_order_release);
    if (gate) gate->signed_in(remote);
  };

  auto stream = co_await connection.accept_bi();
  if (!stream && too_slow->load()) co_return ServeResult{};
  if (!stream) co_return std::unexpected(no_stream(stream.error()));
  ClientReader reader = spawn_client_reader(runtime, co_await asio::this_coro::executor,
                                            std::move(stream->recv), frame_limit);
  quic::SendStream send = std::move(stream->send);

  ServeState state(shared);
  state.share_offsets(std::move(offsets));
  auto broadcasts = shared->subscribe_broadcast();
  runtime::SharedBroadcasts<Broadcast> casts(broadcasts);
  auto kicks = shared->subscribe_kicks();
  runtime::Interval timer(kServeTickPeriod);
  std::random_device entropy;
  runtime::Select select((std::uint64_t{entropy()} << 32) | entropy(), timer, reader.items, kicks,
                         casts);

  // What a step writes is gathered here as frames and goes to the stream in one write: a
  // write per message cost a lock, a posted flush and often a packet of its own each.
  std::vector<std::uint8_t> wire;
  // Writes every byte; a client that takes none of them for the stall timeout is closed
  // (its stream cannot carry the reason) and the task ends, which frees its queues.
  const auto write_all_or_stall = [&]() -> asio::awaitable<std::expected<void, StreamError>> {
    std::span<const std::uint8_t> rest(wire);
    while (!rest.empty()) {
      auto taken =
          co_await send.write_some_until(rest, quic::Clock::now() + limits.send_stall_timeout);
      if (!taken) co_return std::unexpected(std::move(taken).error());
      if (*taken == 0) {
        log::warn("client stopped reading; disconnected",
                  {{"player", state.display_name()}, {"remote", remote}});
        connection.close(kCloseCode, kStoppedReading);
        co_return std::unexpected(StreamError(stream_error::Stalled{limits.send_stall_timeout}));
      }
      rest = rest.subspan(std::min(*taken, rest.size()));
    }
    co_return std::expected<void, StreamError>{};
  };
  const auto write_wire = [&]() -> asio::awaitable<std::expected<void, FrameError>> {
    auto sent = co_await write_all_or_stall();
    wire.clear();
    if (wire.capacity() > kWireKept) std::vector<std::uint8_t>().swap(wire);
    if (!sent) co_return std::unexpected(FrameError::stream(std::move(sent).error()));
    co_return std::expected<void, FrameError>{};
  };
  // Adds the messages as frames; a message that does not encode stops it (what came before
  // is still written).
  const auto gather = [&](const std::vector<ServerMessage>& messages) {
    for (const ServerMessage& message : messages) {
      if (auto added = frame::append(wire, message); !added) return added;
    }
    return std::expected<void, FrameError>{};
  };
  // A broadcast item's frame, encoded by the first connection that writes it.
  const auto relay = [&](const Broadcast& item) {
    std::call_once(item.frame->once, [&item] { (void)frame::append(item.frame->bytes, item.message); });
    if (item.frame->bytes.empty()) return frame::append(wire, item.message);  // its error
    wire.insert(wire.end(), item.frame->bytes.begin(), item.frame->bytes.end());
    return std::expected<void, FrameError>{};
  };
  // Gathers `out`; writes what is gathered when `out` closes (then flushes and closes the
  // connection) or a message fails. None: go on, with frames perhaps still to write.
  const auto stage = [&](const Outbox& out) -> asio::awaitable<Step> {
    auto gathered = gather(out.messages);
    if (gathered && !out.close) co_return Step();
    if (auto written = co_await write_wire(); !written) {
      co_return Step(std::unexpected(std::move(written).error()));
    }
    if (!gathered) co_return Step(std::unexpected(std::move(gathered).error()));
    co_await flush_and_close(std::move(send), connection);
    co_return Step(ServeResult{});
  };
  // Writes `out` and what was gathered before it.
  const auto deliver = [&](const Outbox& out) -> asio::awaitable<Step> {
    if (Step step = co_await stage(out)) co_return step;
    if (auto written = co_await write_wire(); !written) {
      co_return Step(std::unexpected(std::move(written).error()));
    }
    co_return Step();
  };

  // An inbox item taken while messages were gathered for one hold of the registry's
  // lock, which is not one: handled before the next wait.
  std::optional<std::optional<ReadItem<ClientMessage>>> carried;

  // One message from the inbox, with the in-world messages already waiting behind it:
  // each is decided in arrival order under one hold of the registry's and the allowlist's
  // locks, then all are settled and written in the same order after both are released.
  // Taking the registry's lock once per message made every player's input wait in one
  // queue behind everyone else's (a hand-over per message, tens of milliseconds with 200
  // players), and tasks that waited there fell behind the broadcast stream.
  const auto take_inbox = [&](std::optional<ReadItem<ClientMessage>> read) -> asio::awaitable<Step> {
    if (!read) co_return Step(ServeResult{});  // the reader is gone
    if (!*read) {
      const FrameError error = read->error();
      // The client finished its stream between frames, or was closed for its slow
      // sign-in: nothing to tell it.
      if (error.is_early_eof() || too_slow->load()) co_return Step(ServeResult{});
      const ServerMessage bye{ServerMessage::Disconnect{frame_error_reason(error)}};
      bool told = frame::append(wire, bye).has_value();
      if (told) told = (co_await write_wire()).has_value();
      if (told) {
        co_await flush_and_close(std::move(send), connection);
      } else {
        connection.close(kCloseCode, kDisconnected);
      }
      co_return Step(std::unexpected(error));
    }
    std::vector<Decided> decided;
    {
      auto registry = co_await shared->identities().lock();
      std::shared_lock allowed(shared->allowlist_lock);
      ClientMessage message = std::move(**read);
      for (;;) {
        const bool was_in_world = state.session().phase() == Phase::InWorld;
        // Only an answer to the challenge makes an identity; it is counted by address.
        const bool answer = std::holds_alternative<ClientMessage::AuthResponse>(message.value);
        const std::size_t known = registry->key_sets().size();
        const auto now = Newcomers::Clock::now();
        std::optional<std::string_view> newcomer_refusal;
        if (answer && newcomers) newcomer_refusal = newcomers->refusal(address, now);
        session::Response response =
            state.decide(message, *registry, shared->allowlist, newcomer_refusal);
        if (answer && newcomers && registry->key_sets().size() > known) newcomers->made(address, now);
        const bool more = was_in_world && !response.close &&
                          state.session().phase() == Phase::InWorld &&
                          decided.size() + 1 < kDecidedTogether;
        decided.push_back(Decided{std::move(message), std::move(response), was_in_world});
        if (!more) break;
        auto taken = reader.items.try_recv();
        if (!taken) {
          if (taken.error() == runtime::RecvError::Closed) carried.emplace(std::nullopt);
          break;
        }
        ReadItem<ClientMessage> next = std::move(taken->item);
        if (!next) {
          carried.emplace(std::move(next));
          break;
        }
        message = std::move(*next);
      }
    }  // both released before anything is written
    const Phase phase = state.session().phase();
    if (phase == Phase::Authenticated || phase == Phase::InWorld) mark_signed_in();
    for (Decided& d : decided) {
      if (Step step = co_await stage(state.settle(d.message, std::move(d.response), d.was_in_world)))
        co_return step;
    }
    co_return co_await deliver(Outbox{});
  };

  for (;;) {
    if (carried) {
      auto read = std::move(*carried);
      carried.reset();
      if (Step step = co_await take_inbox(std::move(read))) co_return std::move(*step);
      continue;
    }
    select.set_enabled(0, state.ticking());
    auto item = co_await select.next();
    Step step;
    switch (item.index()) {
      case 0:  // the tick
        step = co_await deliver(state.tick());
        break;
      case 1:  // the inbox
        step = co_await take_inbox(unwrap(std::move(std::get<1>(item))));
        break;
      case 2: {  // a kick
        auto& kick = std::get<2>(item);
        if (const auto* k = std::get_if<Kick>(&kick)) {
          if (auto out = state.kick(*k)) step = co_await deliver(*out);
        } else if (std::holds_alternative<runtime::Closed>(kick)) {
          select.set_enabled(2, false);
        }
        break;
      }
      case 3: {  // a broadcast, with those already waiting behind it
        auto cast = std::move(std::get<3>(item));
        std::expected<void, FrameError> gathered;
        bool ended = false;
        for (std::size_t taken = 1;; ++taken) {
          if (const auto* b = std::get_if<0>(&cast)) {
            if (state.relays(**b)) gathered = relay(**b);
          } else if (const auto* lag = std::get_if<runtime::Lagged>(&cast)) {
            shared->repeated_warnings.warn("client fell behind the broadcast stream",
                                           {{"missed", std::to_string(lag->missed)}});
            gathered = gather(state.lagged(broadcasts.position()).messages);
          } else {
            ended = true;  // the simulation's end is gone
            break;
          }
          if (!gathered || taken == kBroadcastsTogether) break;
          auto next = broadcasts.try_recv_shared();
          if (!next) break;
          cast = std::move(*next);
        }
        if (auto written = co_await write_wire(); !written) {
          step = Step(std::unexpected(std::move(written).error()));
        } else if (!gathered) {
          step = Step(std::unexpected(std::move(gathered).error()));
        } else if (ended) {
          co_return ServeResult{};
        }
        break;
      }
      default:
        break;
    }
    if (step) co_return std::move(*step);
  }
}

ServeFn serve_fn(runtime::RuntimeHandle runtime, std::shared_ptr<Shared> shared,
                 std::shared_ptr<ConnectionGate> gate, std::shared_ptr<Newcomers> newcomers) {
  if (!newcomers) newcomers = std::make_shared<Newcomers>();
  return [runtime = std::move(runtime), shared = std::move(shared),
          offsets = std::make_shared<stream::OffsetBook>(), gate = std::move(gate),
          newcomers = std::move(newcomers)](quic::Connection connection) {
    return serve(runtime, std::move(connection), shared, offsets, gate, newcomers);
  };
}

asio::awaitable<std::expected<void, session::registry::IdentityRegistryError>> rebind_and_kick(
    Shared& shared, const PlayerUuid& player, const orrvik_core::identity::PublicKey& key,
    std::int64_t now) {
  std::expected<void, session::registry::IdentityRegistryError> rebound;
  {
    auto registry = co_await shared.identities().lock();
    rebound = registry->admin_rebind(player, key, now);
  }
  if (rebound) (void)shared.kick_revoked(player, key);
  co_return rebound;
}

}  // namespace orrvik_server::transport::endpoint
