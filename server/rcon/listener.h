// The remote console's listener and line protocol: a TCP service on a loopback address
// only (it has no transport encryption), one authentication attempt per connection,
// lines shorter than 8192 bytes, and every server message followed by a line holding a
// single ".". Networking code only (it brings in Asio).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "server/rcon/commands.h"
#include "net/runtime/runtime.h"
#include "net/socket_addr.h"

namespace orrvik_server::rcon {

/// A line, counting its LF, must be shorter than this; it is also the read buffer's size.
inline constexpr std::size_t kLineLimit = 8192;
/// What ends every server message: the text's line break and a line holding ".".
inline constexpr std::string_view kTerminator = "\n.\n";
/// The message sent when a connection is accepted (48 bytes with its terminator).
inline constexpr std::string_view kGreeting = "orrvik rcon. first line must be: auth <token>";
static_assert(kGreeting.size() + kTerminator.size() == 48);
/// How often the listener looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{100};

namespace rcon_error {
/// The bind address is not a loopback address; nothing was opened.
struct NotLoopback {
  SocketAddr addr;  // the configured address
  std::string message() const;
};
/// A socket operation failed; `code` is the system's error.
struct Io {
  std::error_code code;
  std::string message() const;
};
/// The listener could not be opened on its address (the port is in use); the `Io` error
/// is the source.
struct Listen {
  SocketAddr addr;  // the configured address
  std::string message() const;
};
/// A line reached 8192 bytes before its LF.
struct LineTooLong {
  std::string message() const { return "RCON line too long"; }
};
/// A write accepted fewer bytes than it was given.
struct WriteZero {
  std::string message() const { return "failed to write the whole message"; }
};
}  // namespace rcon_error

struct RconError : orrvik_core::ErrorOf<rcon_error::NotLoopback, rcon_error::Io, rcon_error::Listen,
                                        rcon_error::LineTooLong, rcon_error::WriteZero> {
  using ErrorOf::ErrorOf;
};

/// The bytes of a connection cut into lines, with no I/O: the session reads at most
/// `room()` bytes into it at a time, so it never holds more than one line's limit.
class LineBuffer {
 public:
  /// More bytes are needed before the next line.
  struct NeedMore {};
  /// The next line reached the limit before its LF (or its LF is the 8192nd byte).
  struct TooLong {};
  /// A line's bytes with its LF (none for the last line of a closed stream), a limit
  /// breach, or a request for more bytes.
  using Next = std::variant<NeedMore, TooLong, std::string>;

  /// Bytes the next read may add.
  std::size_t room() const { return kLineLimit - held_.size(); }
  /// Adds read bytes; at most `room()` of them.
  void append(std::string_view bytes);
  /// The next line. With `closed` (the peer sent its last byte) the bytes left without
  /// an LF form a last line; an empty buffer then gives `NeedMore`.
  Next next(bool closed);

 private:
  std::string held_;  // bytes read and not yet taken
};

/// A line as the console interprets it: invalid UTF-8 replaced by U+FFFD, White_Space
/// trimmed at both ends.
std::string decode_line(std::string_view raw);
/// The words of a trimmed line, split at runs of White_Space.
std::vector<std::string> split_words(std::string_view line);
/// The presented token when `line` (trimmed) is an auth line: it starts with "auth " and
/// the rest, trimmed, is the token. None for any other line.
std::optional<std::string_view> auth_token_of(std::string_view line);

/// Completes once the engine's stop flag is raised: looks at once, then after every
/// sleep of `kStopPoll`.
asio::awaitable<void> wait_for_stop(const Engine& engine);

/// Serves one accepted connection from the greeting to the close. Errors: `Io` for a
/// failed read or write, `WriteZero`, `LineTooLong`. The client closing its side, a
/// refused authentication, `quit`, `exit` and `stop` are normal ends.
asio::awaitable<std::expected<void, RconError>> session(std::shared_ptr<const RconContext> context,
                                                        asio::ip::tcp::socket socket);

/// Runs the listener on `bind_addr` until the stop flag is raised (success), spawning a
/// task on `runtime` for each connection. `on_listening`, when given, learns the bound
/// address (with the port the system chose for port 0). Errors: `NotLoopback` before any
/// socket is opened; `Listen` (naming the address, the `Io` error as its source) when the
/// bind fails; `Io` when an accept fails.
asio::awaitable<std::expected<void, RconError>> serve(
    runtime::RuntimeHandle runtime, SocketAddr bind_addr,
    std::shared_ptr<const RconContext> context,
    std::function<void(const SocketAddr&)> on_listening = {});

/// Spawns the listener on `runtime` and leaves it running on its own; a listener that
/// ends with an error logs "RCON listener stopped: {}" with the error's chain (ERROR, target
/// "orrvik_server::handle"). Never fails: the engine runs on without a console.
void launch(const runtime::RuntimeHandle& runtime, SocketAddr bind_addr,
            std::shared_ptr<const RconContext> context);

}  // namespace orrvik_server::rcon
