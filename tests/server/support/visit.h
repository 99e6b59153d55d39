// A short visit to a server, for the end-to-end test and the load program: a fresh
// client socket and connection, Hello (answered by Greeting and Challenge), the signed
// answer, JoinWorld, and a Disconnect once the server answered it; or a refusal at any
// step (a forged answer is refused). Every wait for an answer has a deadline, so a server that
// stops answering is reported, not waited for.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "tests/server/support/serve.h"

namespace orrvik_server::testing {

/// How a visit ended.
enum class VisitEnd {
  Joined,   // the server answered JoinWorld
  Refused,  // the server sent Disconnect on the way
  Failed,   // an answer did not come in time, or the connection broke
};

struct Visit {
  VisitEnd end = VisitEnd::Failed;
  std::string detail;  // the refusal's text, or what failed
  std::chrono::steady_clock::duration took{};
};

/// `op`'s result, or none when `deadline` passes first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

namespace visit_detail {

using orrvik_core::proto::ClientMessage;
using orrvik_core::proto::ServerMessage;
using Clock = std::chrono::steady_clock;

/// Reads until a message of kind `Kind`, at most `most` messages and until `deadline`:
/// the message, or the visit's end (a refusal or a failure).
template <class Kind>
asio::awaitable<std::variant<Kind, Visit>> answer_of(transport::quic::RecvStream& recv,
                                                     std::size_t most, Clock::time_point deadline) {
  for (std::size_t i = 0; i < most; ++i) {
    auto message = co_await within(transport::frame::read<ServerMessage>(recv), deadline);
    if (!message) co_return Visit{VisitEnd::Failed, "no answer in time", {}};
    if (!*message)
      co_return Visit{VisitEnd::Failed, "read failed: " + message->error().message(), {}};
    if (const auto* kind = std::get_if<Kind>(&(*message)->value)) co_return *kind;
    if (const auto* refused = std::get_if<ServerMessage::Disconnect>(&(*message)->value))
      co_return Visit{VisitEnd::Refused, refused->reason.text(), {}};
  }
  co_return Visit{VisitEnd::Failed, "the expected answer did not come", {}};
}

inline asio::awaitable<Visit> visit_steps(transport::quic::SocketAddr server, Fingerprint pinned,
                                          orrvik_core::identity::Identity who, std::string name,
                                          bool forged, Clock::duration limit) {
  using Failed = Visit;
  auto endpoint = co_await transport::quic::Endpoint::client(loopback_any());
  if (!endpoint) co_return Failed{VisitEnd::Failed, "no client socket", {}};
  auto connection = co_await within(endpoint->connect(server, pinned_client_config(pinned)),
                                    Clock::now() + limit);
  if (!connection) co_return Failed{VisitEnd::Failed, "the handshake took too long", {}};
  if (!*connection)
    co_return Failed{VisitEnd::Failed, "no connection: " + connection->error().message(), {}};
  auto stream = (*connection)->open_bi();
  if (!stream) co_return Failed{VisitEnd::Failed, "no stream", {}};
  auto& send = stream->send;
  auto& recv = stream->recv;

  if (!co_await transport::frame::write(send, hello(who, std::move(name))))
    co_return Failed{VisitEnd::Failed, "Hello not sent", {}};
  auto greeting = co_await answer_of<ServerMessage::Greeting>(recv, 1, Clock::now() + limit);
  if (auto* end = std::get_if<Visit>(&greeting)) co_return std::move(*end);
  auto challenge = co_await answer_of<ServerMessage::Challenge>(recv, 1, Clock::now() + limit);
  if (auto* end = std::get_if<Visit>(&challenge)) co_return std::move(*end);

  // A forged answer is signed with a key other than the one Hello named.
  const auto signer = forged ? person(0xf0) : who;
  if (!co_await transport::frame::write(
          send, answer(signer, std::get<ServerMessage::Challenge>(challenge), pinned)))
    co_return Failed{VisitEnd::Failed, "the answer not sent", {}};
  auto tables = co_await answer_of<ServerMessage::ModelTable>(recv, 15, Clock::now() + limit);
  if (auto* end = std::get_if<Visit>(&tables)) co_return std::move(*end);

  if (!co_await transport::frame::write(send, ClientMessage{ClientMessage::JoinWorld{}}))
    co_return Failed{VisitEnd::Failed, "JoinWorld not sent", {}};
  auto joined = co_await answer_of<ServerMessage::ViewDistanceCap>(recv, 4, Clock::now() + limit);
  if (auto* end = std::get_if<Visit>(&joined)) co_return std::move(*end);
  (void)co_await transport::frame::write(send, ClientMessage{ClientMessage::Disconnect{}});
  co_return Visit{VisitEnd::Joined, {}, {}};
}

}  // namespace visit_detail

/// One visit as `who` named `name` (with a `forged` answer to the challenge when asked),
/// each answer awaited at most `limit`; blocks the calling thread (not one of
/// `runtime`'s).
inline Visit visit(runtime::Runtime& runtime, const transport::quic::SocketAddr& server,
                   const Fingerprint& pinned, const orrvik_core::identity::Identity& who,
                   std::string name, bool forged, std::chrono::steady_clock::duration limit) {
  const auto started = std::chrono::steady_clock::now();
  Visit out = runtime.block_on(
      visit_detail::visit_steps(server, pinned, who, std::move(name), forged, limit));
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace orrvik_server::testing
