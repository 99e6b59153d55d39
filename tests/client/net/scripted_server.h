// A server in the test binary that sends exactly the frames a case needs: the transport's
// server role with the test certificate on loopback, driven step by step from the test
// thread (each step blocks until done), so a case reads as the conversation it checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/identity/identity.h"
#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/session/session.h"
#include "core/ui/tree.h"
#include "net/runtime/runtime.h"
#include "net/transport/frame.h"
#include "net/transport/quic.h"
#include "tests/net/support/runtime.h"
#include "tests/server/support/quic.h"

namespace client::testing {

namespace quic = orrvik_server::transport::quic;
namespace frame = orrvik_server::transport::frame;
namespace proto = orrvik_core::proto;

class ScriptedServer {
 public:
  using Clock = std::chrono::steady_clock;

  /// A server whose connection ends after `idle` without a packet from the client.
  explicit ScriptedServer(std::chrono::milliseconds idle = std::chrono::seconds(3))
      : runtime_(orrvik_server::testing::start_runtime(2)),
        endpoint_(orrvik_server::testing::bind_server(
            runtime_, orrvik_server::testing::short_server_config(idle))) {
    std::promise<Accepted> promise;
    accepted_ = promise.get_future();
    runtime_.handle().spawn(accept_one(endpoint_, std::move(promise)));
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    if (connection_) connection_->close(0, "script over");
    endpoint_.close(0, "script over");
    runtime_.shutdown();
  }

  quic::SocketAddr at() const { return *endpoint_.local_addr(); }
  static const std::array<std::uint8_t, 32>& fingerprint() {
    return orrvik_server::testing::test_cert().fingerprint;
  }

  /// Waits for the client's connection and its stream.
  void accept() {
    if (connection_) return;
    if (accepted_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("no client connected");
    }
    Accepted got = accepted_.get();
    connection_.emplace(std::move(got.connection));
    send_.emplace(std::move(got.stream.send));
    recv_.emplace(std::move(got.stream.recv));
  }

  /// The next client message, or the frame error that ended the stream.
  std::expected<proto::ClientMessage, orrvik_server::transport::FrameError> read() {
    accept();
    return runtime_.block_on(frame::read<proto::ClientMessage>(*recv_));
  }
  /// The next client message; fails the test when there is none.
  proto::ClientMessage next() {
    auto message = read();
    if (!message) throw std::runtime_error("no message: " + message.error().message());
    return std::move(*message);
  }
  template <class M>
  M next_as() {
    auto message = next();
    const M* one = std::get_if<M>(&message.value);
    if (one == nullptr) {
      throw std::runtime_error("another message came, index " +
                               std::to_string(message.value.index()));
    }
    return *one;
  }

  void send(const proto::ServerMessage& message) {
    accept();
    auto sent = runtime_.block_on(frame::write(*send_, message));
    if (!sent) throw std::runtime_error(sent.error().message());
  }
  void send_raw(std::vector<std::uint8_t> bytes) {
    accept();
    auto sent = runtime_.block_on(frame::write_all(*send_, std::span<const std::uint8_t>(bytes)));
    if (!sent) throw std::runtime_error(sent.error().message());
  }
  /// Ends the stream after what was sent.
  void finish() { (void)send_->finish(); }

  /// Takes the Hello and answers with a challenge, then checks the client's signature
  /// over it. Returns the Hello.
  proto::client_message::Hello authenticate() {
    auto hello = next_as<proto::client_message::Hello>();
    const proto::Bytes32 nonce{7, 7, 7};
    send(proto::server_message::Challenge{nonce});
    auto answer = next_as<proto::client_message::AuthResponse>();
    auto verified = orrvik_core::identity::verify_challenge(
        orrvik_core::identity::public_key_from_bytes(hello.public_key).value(), nonce,
        fingerprint(), orrvik_core::session::kProtocolVersion, answer.signature.bytes);
    if (!verified) throw std::runtime_error("the challenge answer does not verify");
    return hello;
  }

  /// Why the connection ended, waiting for it.
  quic::ConnectionError closed() {
    accept();
    return runtime_.block_on(connection_->closed());
  }

 private:
  struct Accepted {
    quic::Connection connection;
    quic::BiStream stream;
  };

  static asio::awaitable<void> accept_one(quic::Endpoint endpoint, std::promise<Accepted> promise) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    auto connection = co_await std::move(*incoming).accept();
    if (!connection) co_return;
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    promise.set_value(Accepted{std::move(*connection), std::move(*stream)});
  }

  orrvik_server::runtime::Runtime runtime_;
  quic::Endpoint endpoint_;
  std::future<Accepted> accepted_;
  std::optional<quic::Connection> connection_;
  std::optional<quic::SendStream> send_;
  std::optional<quic::RecvStream> recv_;
};

/// A dialog of one node framed by `picture`.
inline orrvik_core::ui::tree::Tree framed(const proto::Bytes32& picture) {
  orrvik_core::ui::tree::Tree tree;
  tree.nodes.resize(1);
  tree.nodes[0].style.nine_slice = picture;
  return tree;
}

}  // namespace client::testing
