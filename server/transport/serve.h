// The serve task: one per established connection. It drives the handshake through the
// session, admits the player into the world, and from then on feeds the client what the
// server has for it (content slices, inventory, sky tables, chunks, the per-player lists,
// broadcasts) while it turns the client's requests into entries of the shared queues. It
// is the only writer of its client's stream, so it fixes the order in which the client
// receives everything.
//
// `ServeState` holds the task's decisions and does no input or output: each step returns
// the messages to write, in order. `serve` is the coroutine around it that waits on the
// sources, takes the locks and writes. Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/session/session.h"
#include "net/runtime/oneshot.h"
#include "net/runtime/runtime.h"
#include "server/endpoint/chunk_request.h"
#include "server/transport/endpoint.h"
#include "server/transport/newcomers.h"
#include "net/transport/quic.h"
#include "server/endpoint/shared.h"
#include "server/transport/stream.h"
#include "server/transport/transfers.h"

namespace orrvik_server::transport::endpoint {

/// The period of the task's periodic work.
inline constexpr std::chrono::milliseconds kServeTickPeriod{50};
/// The largest view distances a client is granted, whatever the server's are.
inline constexpr std::uint8_t kMaxGrantedView = 32;
inline constexpr std::uint8_t kMaxGrantedVertical = 16;
/// Summary requests one client may have outstanding, on top of the shared allowance.
inline constexpr std::size_t kSummariesInFlight = 2;
/// The name of a player whose session carries none.
inline constexpr std::string_view kUnnamed = "<unnamed>";

/// What one step of the task writes, in order, and whether the connection is then
/// flushed and closed (the task ending with success).
struct Outbox {
  std::vector<orrvik_core::proto::ServerMessage> messages;
  bool close = false;
};

/// One outstanding chunk or summary request.
struct PendingChunk {
  orrvik_core::ChunkPos position;
  std::optional<std::uint8_t> summary;  // none: a full chunk; else the summary's level
  runtime::OneshotReceiver<std::optional<Served>> answer;
};

/// The decisions of one serve task, free of input and output.
class ServeState {
 public:
  /// A task in its first state: session awaiting Hello, no slot, no streamer.
  explicit ServeState(std::shared_ptr<Shared> shared,
                      orrvik_core::session::Session session = orrvik_core::session::Session());

  /// The session's answer to `message`, decided with the facts of `shared` now;
  /// `newcomer_refusal`, when given, refuses a new identity. The caller holds the
  /// registry's lock and the allowlist's read lock for the call.
  orrvik_core::session::Response decide(
      const orrvik_core::proto::ClientMessage& message,
      orrvik_core::session::registry::IdentityRegistry& registry, const Allowlist& allowlist,
      std::optional<std::string_view> newcomer_refusal = std::nullopt);

  /// What follows the answer once the locks are released: admission into the world (the
  /// slot, the streamer, the replaced connection's kick), the answer's messages, the first
  /// world state, the view-distance request, a content request and the in-world request.
  /// `was_in_world` is whether the session was in the world before the message.
  Outbox settle(const orrvik_core::proto::ClientMessage& message,
                orrvik_core::session::Response response, bool was_in_world);

  /// The periodic work of one tick.
  Outbox tick();
  /// One item of the broadcast channel.
  Outbox broadcast(const Broadcast& item);
  /// `broadcast` without the copy: true when the item's own message is to be written now
  /// (a broadcast writes that or nothing).
  bool relays(const Broadcast& item);
  /// The broadcast channel overwrote items before this task took them; `resume` is the
  /// sequence number of the first item it takes next. The missed items cannot be replayed,
  /// so every chunk the client holds is sent again (the messages tell it to forget what is
  /// not sent again at once). Answers in flight still come: one read before `resume` may
  /// lack a missed edit, so its chunk is written and asked for again (a summary is not
  /// written), while one read after it holds them all. Nothing waits for the broadcasts
  /// to slow down: a client that lags again and again still gets its chunks.
  Outbox lagged(std::uint64_t resume);
  /// A kick: the closing messages when it is meant for this connection, else none.
  std::optional<Outbox> kick(const Kick& kick) const;
  /// Whether the tick source is enabled: a streamer exists or content is queued.
  bool ticking() const;

  /// Chunk streaming: collects the answers that came, then requests what fits.
  void pump_chunks(std::vector<orrvik_core::proto::ServerMessage>& out);
  /// The view-distance request, capped by the server's distances.
  void resize_view(std::uint8_t horizontal, std::uint8_t vertical,
                   std::vector<orrvik_core::proto::ServerMessage>& out);
  /// Carries out one in-world request on the shared state.
  void carry_out(const orrvik_core::session::Action& action);

  const orrvik_core::session::Session& session() const { return session_; }
  const std::optional<stream::Streamer>& streamer() const { return streamer_; }
  /// Has the streamer made at admission take its offset tables from `book`.
  void share_offsets(std::shared_ptr<stream::OffsetBook> book) { offset_book_ = std::move(book); }
  const std::optional<PlayerSlot>& slot() const { return slot_; }
  const std::vector<PendingChunk>& pending() const { return pending_; }
  /// The name the player is shown and logged with.
  std::string display_name() const;

 private:
  /// The player's entry into the world; none when it went through, else the refusal.
  std::optional<Outbox> admit(const orrvik_core::session::PlayerUuid& uuid);

  std::shared_ptr<Shared> shared_;
  orrvik_core::session::Session session_;
  orrvik_server::content::Transfers transfers_;
  std::vector<PendingChunk> pending_;
  std::optional<stream::Streamer> streamer_;
  std::shared_ptr<stream::OffsetBook> offset_book_;  // none: the streamer makes its own
  std::optional<PlayerSlot> slot_;
  std::uint64_t last_sky_revision_ = 0;
  std::uint64_t lag_resume_ = 0;  // broadcasts an answer must hold since the latest lag
  std::uint8_t granted_view_ = 0;
  std::uint8_t granted_vertical_ = 0;
};

/// The serve task of one established connection; its reader and its sign-in deadline are
/// spawned on `runtime`. A client that has not signed in within the handshake timeout of
/// `shared`'s peer limits is closed ("sign-in took too long"), and until it has, frames
/// over `kHandshakeFrameBytes` are refused; a client whose stream takes nothing for the
/// send stall timeout is closed ("you stopped reading what the server sends"). Errors:
/// `Stream` when the connection failed before the client opened its stream (`Stalled`
/// for a client that stopped reading); the frame failure that ended the connection
/// (reader or write). `offsets`, when given, is the book of offset tables the player's
/// streamer shares; `gate`, when given, learns when the client has signed in;
/// `newcomers`, when given, counts the new identities made from each address and refuses
/// one past the address's allowance.
asio::awaitable<ServeResult> serve(runtime::RuntimeHandle runtime, quic::Connection connection,
                                   std::shared_ptr<Shared> shared,
                                   std::shared_ptr<stream::OffsetBook> offsets = nullptr,
                                   std::shared_ptr<ConnectionGate> gate = nullptr,
                                   std::shared_ptr<Newcomers> newcomers = nullptr);

/// `serve` bound to `runtime`, `shared` and `gate`, for the accept loop; its tasks share
/// one book of offset tables and one count of new identities by address (`newcomers`, or
/// a fresh one that leaves loopback uncounted).
ServeFn serve_fn(runtime::RuntimeHandle runtime, std::shared_ptr<Shared> shared,
                 std::shared_ptr<ConnectionGate> gate = nullptr,
                 std::shared_ptr<Newcomers> newcomers = nullptr);

/// The remote console's rebind with its consequence: under the registry's lock rebinds
/// `player` to `key` at `now`; on success asks every connection of the player signed in
/// with another key to close. Returns the registry's answer unchanged. Errors: the
/// registry's ("unknown identity").
asio::awaitable<std::expected<void, orrvik_core::session::registry::IdentityRegistryError>>
rebind_and_kick(Shared& shared, const PlayerUuid& player,
                const orrvik_core::identity::PublicKey& key, std::int64_t now);

}  // namespace orrvik_server::transport::endpoint
