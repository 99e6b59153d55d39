// The server's network edge: the QUIC configuration from the server certificate,
// binding the endpoint, the accept loop with one connection task per attempt, closing a
// connection after its last frame, the chunk a block edit touches, and the reason a
// client is given when its frames cannot be read. Networking code only (it brings in
// Asio's coroutine support).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/world/coords.h"
#include "core/proto/records.h"
#include "net/cert.h"
#include "net/runtime/runtime.h"
#include "net/transport/quic.h"

namespace orrvik_server::transport {

struct FrameError;

namespace endpoint {

class ConnectionGate;

/// A connection without a packet from the peer for this long is dropped.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};
/// After this long without traffic a keep-alive packet is sent.
inline constexpr std::chrono::milliseconds kKeepAlive{10'000};
/// How long `flush_and_close` waits for the peer to acknowledge the last bytes.
inline constexpr std::chrono::milliseconds kFlushTimeout{2'000};
/// How often the accept loop looks at the stop flag while no attempt arrives.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};
/// The application close code of every close the server makes.
inline constexpr std::uint64_t kCloseCode = 0;
/// The close reason of a connection whose serve task finished.
inline constexpr std::string_view kDisconnected = "disconnected";
/// The close reason of every connection when the endpoint closes.
inline constexpr std::string_view kShuttingDown = "server shutting down";

using quic::TransportError;

/// The server's QUIC configuration: TLS 1.3 only with the certificate's chain and key,
/// no client authentication, the application protocol "orrvik/1" alone, idle timeout
/// 30,000 ms and keep-alive 10 s. Errors: `Tls` when the certificate and key are unusable.
[[nodiscard]] std::expected<quic::ServerConfig, TransportError> server_config(
    const ServerCert& certificate);

/// Binds the server endpoint to `addr`, driven by the runtime that awaits this. Errors:
/// `Tls` as `server_config`; `Bind` ("could not bind {addr}") with the system's error.
asio::awaitable<std::expected<quic::Endpoint, TransportError>> bind(quic::SocketAddr addr,
                                                                    const ServerCert& certificate);

/// What `serve` returns: success, or the frame failure that ended the connection.
using ServeResult = std::expected<void, FrameError>;
/// The serve task, run in each connection task on the established connection.
using ServeFn = std::function<asio::awaitable<ServeResult>(quic::Connection)>;
/// Whether the engine is stopping (the stop flag of the simulation's control block).
using StopFlag = std::function<bool()>;

/// Logs "listening for QUIC connections", then hands every attempt to a connection task
/// of its own on `runtime` and goes straight back to accepting. An attempt that `gate`
/// (when given) refuses is refused before its handshake; an admitted one holds its place
/// until its task ends. Ends when the endpoint is closed, or once `stopping` holds: at
/// the next attempt (which is refused) or within `kStopPollInterval` when none comes.
/// Then closes the endpoint with code 0 and "server shutting down" and returns once it
/// is idle.
asio::awaitable<void> accept_loop(runtime::RuntimeHandle runtime, quic::Endpoint endpoint,
                                  StopFlag stopping, ServeFn serve,
                                  std::shared_ptr<ConnectionGate> gate = nullptr);

/// The thread body of `network`: runs `accept_loop` on `runtime`, blocking, and then
/// shuts the runtime down, which ends every task still on it.
void network_main(runtime::Runtime runtime, quic::Endpoint endpoint, StopFlag stopping,
                  ServeFn serve, std::shared_ptr<ConnectionGate> gate = nullptr);

/// Finishes `send` (a failure is ignored), waits at most 2 s until the peer acknowledged
/// it or stopped it, and closes the connection with code 0 and "disconnected".
asio::awaitable<void> flush_and_close(quic::SendStream send, quic::Connection connection);

/// The chunk an edit touches: cells floor-divided by 48 for a single-cell edit, blocks
/// shifted right by 4 for the others.
orrvik_core::ChunkPos chunk_of(const orrvik_core::proto::Edit& edit);

/// The reason sent to a client disconnected for a frame failure: always `Rejected`,
/// carrying the error's display text (for `Protocol`, the protocol error's own text).
orrvik_core::proto::DisconnectReason frame_error_reason(const FrameError& error);

}  // namespace endpoint
}  // namespace orrvik_server::transport
