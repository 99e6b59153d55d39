// The client's half of the serve task's exchange for tests and benchmarks: real Ed25519
// identities, Hello and the signed answer to a challenge, and a scripted QUIC client.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/identity.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/base/error.h"
#include "core/proto/validate.h"
#include "core/session/session.h"
#include "net/runtime/runtime.h"
#include "net/runtime/unbounded.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "tests/server/support/quic.h"

namespace orrvik_server::testing {

/// The identity whose seed is 32 bytes of `n`.
inline orrvik_core::identity::Identity person(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return orrvik_core::identity::Identity::from_seed(seed);
}

inline orrvik_core::proto::ClientMessage hello(
    const orrvik_core::identity::Identity& who, std::string name,
    std::uint32_t protocol = orrvik_core::session::kProtocolVersion) {
  return {orrvik_core::proto::ClientMessage::Hello{protocol, who.public_key().bytes(),
                                                   std::move(name)}};
}

/// The signed answer to `challenge` from a server with `fingerprint`.
inline orrvik_core::proto::ClientMessage answer(
    const orrvik_core::identity::Identity& who,
    const orrvik_core::proto::ServerMessage::Challenge& challenge,
    const orrvik_core::proto::Bytes32& fingerprint) {
  const auto payload = orrvik_core::identity::challenge_payload(
      challenge.nonce, fingerprint, orrvik_core::session::kProtocolVersion);
  orrvik_core::proto::ClientMessage::AuthResponse response;
  response.signature.bytes = who.sign(payload);
  return {response};
}

/// One scripted client: its connection and both halves of its stream, driven from the
/// test thread.
class WireClient {
 public:
  WireClient(orrvik_server::runtime::Runtime& runtime, transport::quic::SocketAddr server)
      : WireClient(runtime, server, pinned_client_config()) {}
  /// A client of a server whose certificate has the fingerprint `pinned`.
  WireClient(orrvik_server::runtime::Runtime& runtime, transport::quic::SocketAddr server,
             const Fingerprint& pinned)
      : WireClient(runtime, server, pinned_client_config(pinned)) {}
  /// A client of a server whose certificate `config` pins.
  WireClient(orrvik_server::runtime::Runtime& runtime, transport::quic::SocketAddr server,
             const transport::quic::ClientConfig& config)
      : runtime_(&runtime), pinned_(config.verifier->pinned().value_or(Fingerprint{})) {
    auto endpoint = bind_client(runtime);
    auto connection = runtime.block_on(endpoint.connect(server, config));
    if (!connection) throw std::runtime_error(connection.error().message());
    auto stream = connection->open_bi();
    if (!stream) throw std::runtime_error(stream.error().message());
    endpoint_.emplace(std::move(endpoint));
    connection_.emplace(std::move(*connection));
    send_.emplace(std::move(stream->send));
    recv_.emplace(std::move(stream->recv));
  }

  bool write(const orrvik_core::proto::ClientMessage& message) {
    if (outbox_) return !write_failed_->load() && outbox_->send(message);
    return runtime_->block_on(transport::frame::write(*send_, message)).has_value();
  }

  /// From now on `write` hands each message to a task of its own on the runtime, which
  /// writes them in order, and returns at once; it fails once a write failed. A thread
  /// that plays dozens of bots no longer waits for a runtime thread at every write
  /// (`write_bytes` is then no longer available).
  void write_from_task() {
    if (outbox_) return;
    auto [sender, receiver] = runtime::unbounded_channel<orrvik_core::proto::ClientMessage>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    runtime_->handle().spawn(
        [](transport::quic::SendStream send,
           runtime::UnboundedReceiver<orrvik_core::proto::ClientMessage> messages,
           std::shared_ptr<std::atomic<bool>> failed) -> asio::awaitable<void> {
          // Ends once the client is gone and every message it handed over is written.
          while (auto message = co_await messages.recv()) {
            if (!co_await transport::frame::write(send, *message)) {
              failed->store(true);
              co_return;
            }
          }
        }(std::move(*send_), std::move(receiver), failed));
    send_.reset();
    outbox_.emplace(std::move(sender));
    write_failed_ = std::move(failed);
  }
  bool write_bytes(std::vector<std::uint8_t> bytes) {
    return runtime_
        ->block_on(transport::frame::write_all(*send_, std::span<const std::uint8_t>(bytes)))
        .has_value();
  }
  std::expected<orrvik_core::proto::ServerMessage, transport::FrameError> read() {
    return runtime_->block_on(transport::frame::read<orrvik_core::proto::ServerMessage>(*recv_));
  }

  /// Reads until a message of kind `Kind` comes (the others are kept in `seen`). When
  /// none comes, `failure` tells why: the read's error, or the kinds read in its place.
  template <class Kind>
  std::optional<Kind> read_until(std::size_t limit = 20'000) {
    std::string instead;
    for (std::size_t i = 0; i < limit; ++i) {
      auto message = read();
      if (!message) {
        failure = "read failed: " + orrvik_core::error_chain_line(message.error());
        if (!instead.empty()) failure += " (after " + instead + ")";
        return std::nullopt;
      }
      seen.push_back(*message);
      if (const auto* kind = std::get_if<Kind>(&message->value)) return *kind;
      instead += (instead.empty() ? "#" : " #") + std::to_string(message->value.index());
    }
    failure = "message kinds " + instead + " came instead";
    return std::nullopt;
  }

  /// Asks for `hashes`, in requests of at most the 1,024 hashes one may name.
  bool request_content(std::span<const orrvik_core::proto::Bytes32> hashes) {
    constexpr std::size_t kMost = orrvik_core::proto::kMaxContentRequest;
    for (std::size_t i = 0; i < hashes.size(); i += kMost) {
      const auto part = hashes.subspan(i, std::min(kMost, hashes.size() - i));
      orrvik_core::proto::ClientMessage::ContentRequest request{{part.begin(), part.end()}};
      if (!write(orrvik_core::proto::ClientMessage{std::move(request)})) return false;
    }
    return true;
  }

  /// Hello and the signed answer, up to the last content table; every answer is kept in
  /// `seen`.
  bool authenticate(const orrvik_core::identity::Identity& who, std::string name) {
    if (!write(hello(who, std::move(name)))) return failed("Hello not sent");
    const auto challenge = read_until<orrvik_core::proto::ServerMessage::Challenge>(2);
    if (!challenge) return failed("no Challenge: " + failure);
    if (!write(answer(who, *challenge, pinned_))) return failed("the answer not sent");
    if (!read_until<orrvik_core::proto::ServerMessage::ModelTable>(15))
      return failed("no ModelTable: " + failure);
    return true;
  }

  /// Hello, the signed answer and JoinWorld; every answer is kept in `seen`.
  bool join(const orrvik_core::identity::Identity& who, std::string name) {
    if (!authenticate(who, std::move(name))) return false;
    if (!write(orrvik_core::proto::ClientMessage{orrvik_core::proto::ClientMessage::JoinWorld{}}))
      return failed("JoinWorld not sent");
    if (!read_until<orrvik_core::proto::ServerMessage::ViewDistanceCap>(4))
      return failed("no ViewDistanceCap: " + failure);
    return true;
  }

  /// The receiving half, for a caller that reads it from a task of its own (`read` and
  /// `read_until` must not run meanwhile).
  transport::quic::RecvStream& recv_stream() { return *recv_; }

  /// Whether the server closed the connection with code 0 and "disconnected".
  bool closed_by_server() const {
    const auto reason = connection_->close_reason();
    if (!reason) return false;
    const auto* closed = reason->get<transport::quic::connection_error::ApplicationClosed>();
    return closed != nullptr && closed->code == 0 && closed->reason == "disconnected";
  }
  bool is_open() const { return !connection_->close_reason().has_value(); }
  /// Why the connection ended, or none while it is open.
  std::optional<transport::quic::ConnectionError> close_reason() const {
    return connection_->close_reason();
  }
  /// Whether the server closed the connection with code 0 and `reason`.
  bool closed_with(std::string_view reason) const {
    const auto why = connection_->close_reason();
    const auto* closed =
        why ? why->get<transport::quic::connection_error::ApplicationClosed>() : nullptr;
    return closed != nullptr && closed->code == 0 && closed->reason == reason;
  }

  std::vector<orrvik_core::proto::ServerMessage> seen;
  /// Why the latest `read_until`, `authenticate` or `join` failed.
  std::string failure;

 private:
  bool failed(std::string why) {
    // A refusal the server sent on the way says more than the missing answer.
    for (const auto& message : seen)
      if (const auto* bye = std::get_if<orrvik_core::proto::ServerMessage::Disconnect>(&message.value))
        why += " (the server said: " + bye->reason.text() + ")";
    failure = std::move(why);
    return false;
  }

  orrvik_server::runtime::Runtime* runtime_;
  orrvik_core::proto::Bytes32 pinned_{};  // the server's fingerprint, signed in every answer
  std::optional<transport::quic::Endpoint> endpoint_;
  std::optional<transport::quic::Connection> connection_;
  std::optional<transport::quic::SendStream> send_;
  std::optional<transport::quic::RecvStream> recv_;
  // Once `write_from_task`: the writing task's queue, and whether a write of it failed.
  std::optional<runtime::UnboundedSender<orrvik_core::proto::ClientMessage>> outbox_;
  std::shared_ptr<std::atomic<bool>> write_failed_;
};

}  // namespace orrvik_server::testing
