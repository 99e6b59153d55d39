/*
 * Builds one constant table of limits at compile time and hands it out as a read-only span. Rows
 * take nearly all their numbers from named constants in the included headers, so a changed
 * constant shows up here by itself, while an edited row changes only what is reported. Nothing
 * here enforces a limit: the row for new identities from one address carries the 32 of
 * kNewIdentitiesPerAddress, but the comparison with a real count happens in Newcomers::refusal.
 * Because the data is constant, a reader needs no lock and no set-up call.
 */
#include "server/transport/ledger.h"

#include <array>

#include "core/identity/keyset.h"
#include "core/phys/input_queue.h"
#include "core/proto/validate.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "net/transport/quic_internal.h"
#include "net/transport/reader.h"
#include "server/endpoint/limits.h"
#include "server/endpoint/shared.h"
#include "core/session/registry.h"
#include "server/transport/endpoint.h"
#include "server/transport/newcomers.h"
#include "server/transport/serve.h"
#include "server/transport/stream.h"
#include "server/transport/transfers.h"

namespace orrvik_server::transport::endpoint {

namespace {

// Bound::limit is a bare unsigned number, so the parameter type fixes the unit before the count is
// taken. A coarser duration converts exactly and implicitly: 10 seconds arrives as 10000. A finer
// one, such as microseconds, does not compile, since its remainder could be lost. count() is
// signed, so a negative duration would wrap to a huge limit; pass only zero or more. It is
// constexpr because the table is. The three timeout rows go through it, and each must name "ms" as
// its unit.
constexpr std::uint64_t ms(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count());
}

using orrvik_server::content::Transfers;
namespace keyset = orrvik_core::identity::keyset;
namespace proto = orrvik_core::proto;
namespace registry = orrvik_core::session::registry;

// The element type and the length are deduced from the rows, so a new row needs no count changed,
// but each must be spelled as a Bound. Fields are positional (what, scope, limit, unit, why) and
// four of the five are text, so two swapped strings still compile. The braces refuse a negative
// constant as a limit, because that would narrow. Some parts follow no constant and need editing
// by hand: the literal 1 in three rows, and wording such as "in an hour", which restates the 60
// minutes of kNewIdentityWindow.
constexpr std::array kLedger = {
    // ---- Connections ----
    Bound{"attempts waiting for the accept loop", "in total", quic::kMaxPendingAttempts, "items",
          "further attempts are refused at once, before any handshake state"},
    Bound{"connections held beyond the player limit", "in total", kSpareConnections, "items",
          "clients signing in or fetching content; more are refused before the handshake"},
    Bound{"connections from one address still signing in", "per address", kHandshakesPerAddress,
          "items", "a household signs in a few at a time; a flood from one host is refused"},
    Bound{"time to sign in, the stream's opening included", "per connection",
          ms(kHandshakeTimeout), "ms", "Hello and the signed answer take a round trip or two"},
    Bound{"time a write may take nothing", "per connection", ms(kSendStallTimeout), "ms",
          "a client that stopped reading is let go with its queues and send buffer"},
    Bound{"time without a packet", "per connection", ms(kIdleTimeout), "ms",
          "a vanished peer is dropped; keep-alives hold an idle honest one"},
    // ---- Bytes the peer sends ----
    Bound{"stream receive window", "per connection", quic::detail::kStreamWindow, "bytes",
          "what the peer may send before the reader takes it"},
    Bound{"connection receive window", "per connection", quic::detail::kConnWindow, "bytes",
          "the stream's window and the handshake's data"},
    Bound{"stream receive window, grown for a fast reader", "per connection",
          quic::detail::kMaxStreamWindow, "bytes",
          "the transport widens it only while the reader keeps up"},
    Bound{"connection receive window, grown", "per connection", quic::detail::kMaxConnWindow,
          "bytes", "as the stream's"},
    Bound{"streams the peer may open", "per connection", 1, "items",
          "one bidirectional stream carries every frame; no unidirectional ones"},
    Bound{"frame before sign-in", "per connection", kHandshakeFrameBytes, "bytes",
          "Hello and the signed answer are under 100 bytes each"},
    Bound{"frame after sign-in", "per connection", frame::kMaxPayloadBytes, "bytes",
          "the protocol's message limit"},
    Bound{"payload buffer ahead of the bytes that came", "per connection",
          frame::kFirstGrowthBytes, "bytes",
          "it doubles as bytes arrive, never by the declared length"},
    Bound{"decoded messages waiting for the serve task", "per connection", kReaderCapacity,
          "items", "the serve task takes them in batches; a full queue holds the peer back"},
    Bound{"payload bytes waiting for the serve task", "per connection", kReaderQueuedBytes,
          "bytes", "checked against the message limits before they are queued"},
    Bound{"chat line", "per message", proto::kMaxChat, "bytes",
          "checked before the message is queued"},
    Bound{"hashes in one content request", "per message", proto::kMaxContentRequest, "items",
          "checked before the message is queued"},
    Bound{"display name", "per message", proto::kMaxDisplayName, "bytes",
          "checked before the message is queued"},
    Bound{"names in a request (action, setting, form, widget)", "per message", proto::kMaxName,
          "bytes", "checked before the message is queued; a queued request stays small"},
    Bound{"dialog text submitted", "per message", proto::kMaxDialogText, "bytes",
          "checked before the message is queued"},
    Bound{"detail of a placed stack", "per message", proto::kMaxDetail, "bytes",
          "checked before the message is queued"},
    Bound{"inputs numbered ahead of the simulation", "per player",
          orrvik_core::phys::InputQueue::kMaxAhead, "ticks",
          "an input further ahead is dropped"},
    // ---- What the server keeps or sends for a peer ----
    Bound{"send buffer", "per connection", quic::kSendBufferBytes, "bytes",
          "a write waits beyond it; the stall timeout ends the wait"},
    Bound{"content sent", "per connection", Transfers::kBudget, "bytes",
          "each hash once a connection, and only files the index holds"},
    Bound{"summary requests outstanding", "per connection", kSummariesInFlight, "items",
          "on top of the shared allowance"},
    Bound{"chunk requests waiting", "in total", kChunkQueueLimit, "items",
          "the simulation serves them in batches; more wait in the client's view"},
    Bound{"chunk answers awaited", "in total", kChunksInFlight, "items",
          "every serve task shares them; each keeps a floor"},
    Bound{"edits held for a chunk in flight", "per connection", stream::Held::kMaxEdits, "items",
          "a busier chunk is sent again whole"},
    Bound{"entries of each request queue", "in total", kQueueLimit, "items",
          "chat, placements, uses, punches, actions, dialog events, settings: a full queue "
          "drops"},
    Bound{"dig target, chosen tool, selected slot", "per player", 1, "items",
          "each request replaces the last"},
    Bound{"inventory and selected slot kept after leaving", "per identity", 1, "items",
          "kept for the player's return; identities are bounded below"},
    Bound{"broadcast items", "in total", kBroadcastCapacity, "items",
          "a slow receiver skips and is sent its chunks again"},
    Bound{"kicks waiting", "in total", kKickCapacity, "items", "a kick is rare"},
    Bound{"badges pending", "per player", kBadgeLimit, "items", "a badge for a new entity waits"},
    Bound{"particle bursts pending", "per player", kBurstLimit, "items", "newer bursts are dropped"},
    Bound{"notices pending", "per player", kNoticeLimit, "items", "newer notices are dropped"},
    Bound{"entity messages pending", "per player", kPendingMessageLimit, "items",
          "past it the list is cleared and resent whole"},
    // ---- Identities ----
    Bound{"active keys", "per identity", keyset::kMaxActiveKeys, "items",
          "a player's devices; every key is loaded at start and checked at sign-in"},
    Bound{"keys, revoked ones included", "per identity", keyset::kMaxKeysHeld, "items",
          "revoked keys stay so they cannot return; rotations cannot grow a set for ever"},
    Bound{"identities new ones are made up to", "in total", registry::kMaxIdentities, "items",
          "every identity is loaded at each start; a world holding more still loads them"},
    Bound{"new identities made from one address in an hour", "per address",
          kNewIdentitiesPerAddress, "items",
          "a household or classroom behind one router; fresh keys in a loop are refused"},
    Bound{"addresses whose new identities are counted", "in total", kNewcomerAddresses,
          "items", "the oldest count is forgotten first"},
};

}  // namespace

// The span views the array without copying it. The array and the literals its texts point to have
// static storage, so a caller may keep the span, or a string_view from a row, for as long as the
// program runs, and may read it from several threads. Rows come in the order written above, so an
// inserted row shifts the indexes after it; the text in `what` is the steadier way to find one.
// The timeouts given are the constants, whereas serve() waits by the values in
// Shared::peer_limits.
std::span<const Bound> server_ledger() { return kLedger; }

}  // namespace orrvik_server::transport::endpoint
