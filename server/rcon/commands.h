// The remote console's commands: the dispatcher that turns one authenticated command line
// into a reply, the shared token and the context every connection reads.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/proto/records.h"
#include "core/script/fault_notes.h"
#include "server/rcon/engine.h"

namespace orrvik_server::rcon {

/// The target of the console's log events.
inline constexpr orrvik_core::log::Target kLogTarget{"orrvik_server::rcon"};

/// The reason a kick carries when the operator gives none.
inline constexpr std::string_view kDefaultKickReason = "kicked by an operator";
/// The reason the sessions of a rebound identity are kicked with: the keys they signed
/// in with are revoked.
inline constexpr std::string_view kRebindKickReason = "your keys were replaced by an operator";

/// The answer to `help`: 159 characters.
inline constexpr std::string_view kHelpText =
    "status | save | stop | kick <name> [reason] | mods | rename <name> <new> | "
    "rebind <uuid> <pubkey-hex> | allowlist [list|on|off|add <uuid>|remove <uuid>] | quit";
static_assert(kHelpText.size() == 159);

/// True when `presented` and `configured` are equal byte for byte. A different length
/// fails at once; for equal lengths every byte pair is compared, so the time does not
/// depend on where the first difference is.
[[nodiscard]] bool tokens_match(std::string_view presented, std::string_view configured);

/// The shared secret a connection must present. It is never logged, sent or printed:
/// the text is reachable only through `matches`, and every print shows "Token(redacted)".
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}

  /// `tokens_match(presented, token)`.
  [[nodiscard]] bool matches(std::string_view presented) const {
    return tokens_match(presented, text_);
  }
  /// "Token(redacted)".
  std::string debug() const;

 private:
  std::string text_;
};

/// Writes `debug()`: streams (and GoogleTest's printer) never see the text.
std::ostream& operator<<(std::ostream& out, const Token& token);

/// The answer to one command line.
struct Reply {
  std::string text;         // sent back before the terminator
  bool close = false;       // the connection is closed after the reply is sent
  bool stop_after = false;  // the engine's stop flag is raised once the reply is sent

  static Reply ok(std::string text) { return {std::move(text), false}; }
  /// "error: " and `message`; the connection stays open.
  static Reply error(std::string_view message);
  /// `text`, then the connection is closed.
  static Reply closing(std::string text) { return {std::move(text), true}; }

  bool operator==(const Reply&) const = default;
};

/// What every connection reads, fixed once the console is launched.
struct RconContext {
  Token token;                                     // the configured token
  std::vector<orrvik_core::proto::ModEntry> mods;  // the loaded mods, in load order
  std::shared_ptr<Engine> engine;                  // the running engine
  // The first fault of each disabled mod, shared with the world's VMs; none: no mods ran.
  std::shared_ptr<const orrvik_core::script::FaultNotes> faults;
};

/// Runs one command (`command` compared exactly, `args` the further words of the line)
/// and returns its reply; every refusal is an error reply. Waits only for the identity
/// registry's lock (`kick`, `rename`, `rebind`). Never fails. `stop` leaves raising the
/// flag to whoever sends the reply (`stop_after`): an engine that ends on the flag could
/// otherwise end before "ok: stopping" is written.
asio::awaitable<Reply> execute(const RconContext& context, std::string_view command,
                               std::span<const std::string> args);

/// The `allowlist` command: `args` are the words after the command word.
Reply allowlist(std::span<const std::string> args, const RconContext& context);

/// The 32 bytes that exactly 64 hexadecimal digits (either case) spell, first pair first;
/// none for any other text.
std::optional<std::array<std::uint8_t, 32>> hex_to_32(std::string_view text);

}  // namespace orrvik_server::rcon
