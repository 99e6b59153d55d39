// The remote console's listener task and its connection tasks.
#include "server/rcon/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>

#include "core/base/unicode.h"

namespace orrvik_server::rcon {

namespace log = orrvik_core::log;
using asio::ip::tcp;

namespace {

// Hands an Asio call's error back as the first tuple element instead of throwing it, so the
// callers can turn it into an `RconError`.
constexpr asio::experimental::as_tuple_t<asio::use_awaitable_t<>> kRconToken{asio::use_awaitable};

tcp::endpoint to_endpoint(const SocketAddr& addr) {
  if (!addr.v6) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(addr.bytes.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), addr.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(addr.bytes.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), addr.port};
}

SocketAddr from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddr addr;
  addr.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), addr.bytes.begin());
  } else {
    addr.v6 = true;
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), addr.bytes.begin());
  }
  return addr;
}

/// Writes `text` and the terminator, all of it.
asio::awaitable<std::expected<void, RconError>> send_message(tcp::socket& socket,
                                                             std::string_view text) {
  std::string message;
  message.reserve(text.size() + kTerminator.size());
  message.append(text).append(kTerminator);
  const auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(message), kRconToken);
  if (error) co_return std::unexpected(RconError(rcon_error::Io{error}));
  if (written != message.size()) co_return std::unexpected(RconError(rcon_error::WriteZero{}));
  co_return std::expected<void, RconError>{};
}

/// The exchange of one connection, from the greeting to its end; the caller closes.
asio::awaitable<std::expected<void, RconError>> converse(const RconContext& context,
                                                         tcp::socket& socket) {
  if (auto sent = co_await send_message(socket, kGreeting); !sent) co_return sent;
  LineBuffer lines;
  std::array<char, kLineLimit> buffer;
  bool closed = false;
  bool authenticated = false;
  for (;;) {
    // Held bytes are used up before the socket is read again. If one read brings "auth x\nhelp\n",
    // the first pass takes the auth line and the second takes "help" without another read.
    LineBuffer::Next next = lines.next(closed);
    if (std::holds_alternative<LineBuffer::TooLong>(next)) {
      co_return std::unexpected(RconError(rcon_error::LineTooLong{}));
    }
    if (std::holds_alternative<LineBuffer::NeedMore>(next)) {
      // With `closed` set, `NeedMore` means the buffer is empty: the last line has been taken and
      // the peer sends no more, which is a normal end.
      if (closed) co_return std::expected<void, RconError>{};
      // `room()` is at least 1 here, because `next` answers `TooLong` once 8192 bytes are held
      // without an LF. A read of length 0 would finish at once with nothing, and this loop would
      // spin.
      const auto [error, read] =
          co_await socket.async_read_some(asio::buffer(buffer.data(), lines.room()), kRconToken);
      if (error == asio::error::eof) {
        // The end of the stream does not end the loop yet: one more call of `next` with `closed`
        // set hands out a last line that has no LF.
        closed = true;
      } else if (error) {
        co_return std::unexpected(RconError(rcon_error::Io{error}));
      } else {
        lines.append(std::string_view(buffer.data(), read));
      }
      continue;
    }
    const std::string line = decode_line(std::get<std::string>(next));
    // A blank line gets no reply and does not use up the authentication attempt. Skipping it also
    // means `split_words` finds at least one word, which `words.front()` below needs.
    if (line.empty()) continue;
    if (!authenticated) {
      const auto presented = auth_token_of(line);
      // The result of sending the refusal is what is returned, so a refusal that was delivered is
      // a normal end and `connection_task` does not log it.
      if (!presented)
        co_return co_await send_message(socket, "error: authenticate first: auth <token>");
      if (!context.token.matches(*presented)) {
        log::warn(kLogTarget, "RCON authentication failed");
        co_return co_await send_message(socket, "error: bad token");
      }
      authenticated = true;
      if (auto sent = co_await send_message(socket, "ok: authenticated"); !sent) co_return sent;
      continue;
    }
    const std::vector<std::string> words = split_words(line);
    const Reply reply =
        co_await execute(context, words.front(), std::span<const std::string>(words).subspan(1));
    // The result is kept, not returned at once, because a stop must be requested even when its
    // reply could not be sent.
    auto sent = co_await send_message(socket, reply.text);
    if (reply.stop_after) {
      // The reply is with the system now (or could not be sent): the engine may end.
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      context.engine->request_stop();
    }
    if (!sent) co_return sent;
    if (reply.close) co_return std::expected<void, RconError>{};
  }
}

// Gives the accept the form the `||` in `serve` needs. An accept error comes back as a value, not
// an exception, so it also wins the race and `serve` sees it at once.
asio::awaitable<std::tuple<asio::error_code, tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  co_return co_await acceptor.async_accept(kRconToken);
}

/// The task of one connection: a failed end is logged with the peer.
asio::awaitable<void> connection_task(std::shared_ptr<const RconContext> context,
                                      tcp::socket socket, SocketAddr peer) {
  const auto ended = co_await session(std::move(context), std::move(socket));
  if (!ended) {
    log::warn(kLogTarget, fmt::format("RCON session ended: {}", ended.error().message()),
              {{"peer", peer.text()}});
  }
}

/// The launched listener: an error end is logged once, a stop is not.
asio::awaitable<void> listener_task(runtime::RuntimeHandle runtime, SocketAddr bind_addr,
                                    std::shared_ptr<const RconContext> context) {
  const auto served = co_await serve(std::move(runtime), bind_addr, std::move(context));
  if (!served) {
    log::error(
        log::Target{"orrvik_server::handle"},
        fmt::format("RCON listener stopped: {}", orrvik_core::error_chain_line(served.error())));
  }
}

}  // namespace

std::string rcon_error::NotLoopback::message() const {
  return fmt::format(
      "RCON must bind a loopback address, not {}. Tunnel over SSH for remote access; this "
      "protocol has no transport encryption.",
      addr.text());
}

std::string rcon_error::Listen::message() const {
  return fmt::format("remote console could not listen on {}", addr.text());
}

std::string rcon_error::Io::message() const {
  return code.message();
}

void LineBuffer::append(std::string_view bytes) {
  held_.append(bytes.substr(0, room()));
}

LineBuffer::Next LineBuffer::next(bool closed) {
  const std::size_t lf = held_.find('\n');
  if (lf != std::string::npos) {
    // The LF counts: at index 8190 the line has 8191 bytes and passes, at index 8191 it has 8192
    // and is refused. Nothing is removed then, so a further call would answer `TooLong` again.
    if (lf + 1 >= kLineLimit) return TooLong{};
    std::string line = held_.substr(0, lf + 1);
    held_.erase(0, lf + 1);
    return line;
  }
  if (held_.size() >= kLineLimit) return TooLong{};
  // Handing out the rest empties the buffer, so the following call gives `NeedMore` and `converse`
  // can end.
  if (closed && !held_.empty()) return std::exchange(held_, std::string());
  return NeedMore{};
}

std::string decode_line(std::string_view raw) {
  const std::string text = orrvik_core::unicode::lossy_utf8(raw);
  // The LF that `next` leaves on the line goes here, and a CR before it too: "quit\r\n" becomes
  // "quit". The trimmed result is a view of `text`, so it is copied before `text` is gone.
  return std::string(orrvik_core::unicode::trim_white_space(text));
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  while (!line.empty()) {
    const auto space = orrvik_core::unicode::find_white_space(line);
    if (!space) {
      words.emplace_back(line);
      break;
    }
    // White space at position 0 gives no word, so a run of it leaves no empty ones: "kick  bob"
    // yields "kick", nothing for the second space, then "bob".
    if (space->at > 0) words.emplace_back(line.substr(0, space->at));
    line.remove_prefix(space->at + space->length);
  }
  return words;
}

std::optional<std::string_view> auth_token_of(std::string_view line) {
  constexpr std::string_view kAuth = "auth ";
  // The match is case-sensitive and needs the space. "auth " alone arrives trimmed to "auth" and
  // is no auth line, while "auth a b" presents "a b". The result points into `line`, which must
  // outlive it.
  if (!line.starts_with(kAuth)) return std::nullopt;
  return orrvik_core::unicode::trim_white_space(line.substr(kAuth.size()));
}

asio::awaitable<void> wait_for_stop(const Engine& engine) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!engine.stop_requested()) {
    timer.expires_after(kStopPoll);
    // When an accept wins the race in `serve`, this wait is cancelled and throws, which ends the
    // loop; the next round starts a fresh one.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<void, RconError>> session(std::shared_ptr<const RconContext> context,
                                                        tcp::socket socket) {
  auto ended = co_await converse(*context, socket);
  // Our direction first, so the client reads every reply before the end of the stream.
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return ended;
}

asio::awaitable<std::expected<void, RconError>> serve(
    runtime::RuntimeHandle runtime, SocketAddr bind_addr,
    std::shared_ptr<const RconContext> context,
    std::function<void(const SocketAddr&)> on_listening) {
  using namespace asio::experimental::awaitable_operators;
  const auto failed = [](asio::error_code code) {
    return std::unexpected(RconError(rcon_error::Io{code}));
  };
  if (!bind_addr.is_loopback()) {
    co_return std::unexpected(RconError(rcon_error::NotLoopback{bind_addr}));
  }
  const tcp::endpoint endpoint = to_endpoint(bind_addr);
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  asio::error_code error;
  // Each later step runs only while `error` is clear, so after the chain it holds the first
  // failure.
  acceptor.open(endpoint.protocol(), error);
  // A restarted engine may bind while the last one's connections linger in TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    co_return std::unexpected(RconError(
        rcon_error::Listen{bind_addr}, orrvik_core::make_source(RconError(rcon_error::Io{error}))));
  }
  log::info(kLogTarget, "RCON listening on loopback", {{"addr", bind_addr.text()}});
  if (on_listening) {
    const tcp::endpoint local = acceptor.local_endpoint(error);
    if (error) co_return failed(error);
    on_listening(from_endpoint(local));
  }

  for (;;) {
    // Both waits run at once and the first to finish wins, so neither starves.
    auto next = co_await (accept_one(acceptor) || wait_for_stop(*context->engine));
    // Index 1 is `wait_for_stop`. Returning destroys the acceptor, which closes the listening
    // port; this does not wait for connections already spawned.
    if (next.index() == 1) co_return std::expected<void, RconError>{};
    auto [accept_error, socket] = std::get<0>(std::move(next));
    if (accept_error) co_return failed(accept_error);
    asio::error_code peer_error;
    const tcp::endpoint remote = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // gone already; dropping the socket closes it
    const SocketAddr peer = from_endpoint(remote);
    if (!peer.is_loopback()) {
      log::warn(kLogTarget, "refused a non-loopback RCON connection", {{"peer", peer.text()}});
      continue;
    }
    runtime.spawn(connection_task(context, std::move(socket), peer));
  }
}

void launch(const runtime::RuntimeHandle& runtime, SocketAddr bind_addr,
            std::shared_ptr<const RconContext> context) {
  // The coroutine holds its parameters by value, so it does not depend on the caller's `runtime`
  // after `launch` returns.
  runtime.spawn(listener_task(runtime, bind_addr, std::move(context)));
}

}  // namespace orrvik_server::rcon
