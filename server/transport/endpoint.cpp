/*
 * Runs the network side of the server, from the certificate to the close of the last connection.
 * `bind` builds the configuration and opens the endpoint, which `network_main` then hands to
 * `accept_loop` on a blocking runtime. The loop passes each attempt through the stop flag and the
 * optional gate before spawning a task that does the handshake and awaits `serve`, so a slow
 * client does not hold up the next one. The gate's pass travels into that task and is released
 * with it. Once the loop ends, the endpoint is closed and drained before the runtime is shut down.
 */
#include "server/transport/endpoint.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <variant>

#include "core/base/log.h"
#include "net/transport/frame.h"
#include "server/transport/gate.h"

namespace orrvik_server::transport::endpoint {

namespace log = orrvik_core::log;

orrvik_core::proto::DisconnectReason frame_error_reason(const FrameError& error) {
  return {orrvik_core::proto::DisconnectReason::Rejected{error.message()}};
}

std::expected<quic::ServerConfig, TransportError> server_config(const ServerCert& certificate) {
  auto config = quic::ServerConfig::from_cert(certificate);
  if (!config) return config;
  // The keep-alive period has to stay below the idle timeout. At 10 s against 30 s, a quiet but
  // living connection sends several packets before it would be dropped.
  config->idle_timeout = kIdleTimeout;
  config->keep_alive = kKeepAlive;
  return config;
}

asio::awaitable<std::expected<quic::Endpoint, TransportError>> bind(quic::SocketAddr addr,
                                                                    const ServerCert& certificate) {
  auto config = server_config(certificate);
  // An unusable certificate ends the call before any address is bound.
  if (!config) co_return std::unexpected(std::move(config).error());
  co_return co_await quic::Endpoint::server(addr, std::move(*config));
}

namespace {

/// One accepted attempt: the handshake, then `serve`, then a line saying how it ended.
/// `pass`, the connection's place at the gate, is given back when the task ends.
asio::awaitable<void> connection_task(quic::Incoming incoming, ServeFn serve,
                                      [[maybe_unused]] std::optional<ConnectionGate::Pass> pass) {
  // Taken as text before `accept` consumes `incoming`, because the log lines below need it after
  // that.
  const std::string remote = incoming.remote_addr().to_string();
  auto connection = co_await std::move(incoming).accept();
  if (!connection) {
    log::debug(fmt::format("handshake failed: {}", connection.error().message()),
               {{"remote", remote}});
    co_return;
  }
  const ServeResult served = co_await serve(std::move(*connection));
  if (served) co_return;
  // A peer that simply goes away is ordinary and logged at debug level. Other frame failures are
  // warnings.
  if (served.error().is_early_eof()) {
    log::debug("connection closed", {{"remote", remote}});
  } else {
    log::warn(fmt::format("connection failed: {}", served.error().message()), {{"remote", remote}});
  }
}

}  // namespace

asio::awaitable<void> accept_loop(runtime::RuntimeHandle runtime, quic::Endpoint endpoint,
                                  StopFlag stopping, ServeFn serve,
                                  std::shared_ptr<ConnectionGate> gate) {
  const auto local = endpoint.local_addr();
  log::info("listening for QUIC connections", {{"addr", local ? local->to_string() : "none"}});
  for (;;) {
    // The deadline makes the wait return at least every 100 ms, so the stop flag is looked at even
    // when nobody connects.
    auto next = co_await endpoint.accept(quic::Clock::now() + kStopPollInterval);
    if (!next) {
      // No attempt for a while: a stop raised without closing the endpoint (the remote
      // console's) must not leave every player on a world that is going away.
      if (next.error() == quic::AcceptEnd::Closed || stopping()) break;
      continue;
    }
    // The flag may have been raised during the wait, so it is checked again before the attempt is
    // let in.
    if (stopping()) {
      std::move(*next).refuse();
      break;
    }
    // Stays empty without a gate, in which case no cap applies and the task has nothing to give
    // back.
    std::optional<ConnectionGate::Pass> pass;
    if (gate) {
      const std::string remote = next->remote_addr().to_string();
      std::string refusal;
      pass = gate->enter(remote, &refusal);
      if (!pass) {
        log::debug(fmt::format("connection refused: {}", refusal), {{"remote", remote}});
        std::move(*next).refuse();
        // A refusal by the gate concerns this attempt alone, so the loop carries on, unlike the
        // refusal for a stop above.
        continue;
      }
    }
    // `serve` is copied because later attempts need it too, while the attempt and its pass are
    // moved. The task takes them by value, since it outlives this round of the loop.
    runtime.spawn(connection_task(std::move(*next), serve, std::move(pass)));
  }
  endpoint.close(kCloseCode, kShuttingDown);
  // Waits until the closed connections are finished with, as `network_main` shuts the runtime down
  // as soon as this returns.
  co_await endpoint.wait_idle();
}

void network_main(runtime::Runtime runtime, quic::Endpoint endpoint, StopFlag stopping,
                  ServeFn serve, std::shared_ptr<ConnectionGate> gate) {
  // An exception that left a thread's body would end the whole process. Caught here, it is logged,
  // and the runtime is still shut down below.
  try {
    runtime.run_blocking(accept_loop(runtime.handle(), std::move(endpoint), std::move(stopping),
                                     std::move(serve), std::move(gate)));
  } catch (const std::exception& e) {
    log::error("accept loop failed", {{"error", e.what()}});
  }
  runtime.shutdown();
}

asio::awaitable<void> flush_and_close(quic::SendStream send, quic::Connection connection) {
  (void)send.finish();
  (void)co_await send.acknowledged(quic::Clock::now() + kFlushTimeout);
  // Comes after the wait because closing a QUIC connection discards data not yet delivered, and
  // the last frame could be lost. The time limit keeps a silent peer from holding the task.
  connection.close(kCloseCode, kDisconnected);
}

orrvik_core::ChunkPos chunk_of(const orrvik_core::proto::Edit& edit) {
  // The generic lambda is compiled for every kind of edit, so a new kind needs an `at` member with
  // a `chunk()` of its own.
  return std::visit([](const auto& change) { return change.at.chunk(); }, edit.value);
}

}  // namespace orrvik_server::transport::endpoint
