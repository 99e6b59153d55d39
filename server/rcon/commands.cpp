// The remote console's commands. They act on the engine only through `Engine`; replies
// and log events are the console's own texts.
#include "server/rcon/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "core/identity/identity.h"
#include "core/session/registry.h"
#include "core/base/unicode.h"
#include "net/runtime/mutex.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::rcon {

namespace log = orrvik_core::log;

namespace {

// Turns one parsed command line into a `Reply`. `execute` picks a handler by exact word; handlers
// check their arguments first, then act through `Engine`, and bad input comes back as an error
// reply. Name and key commands share the identity registry and must await its lock, while the
// allowlist is read and changed through its own engine calls. Handlers close or stop nothing
// themselves: they set flags on the reply, which its sender carries out.
constexpr std::string_view kBadUuid = "that is not a valid 64-character UUID";

/// The words joined by single spaces.
std::string join_words(std::span<const std::string> words) {
  // The separator goes in only once there is text, so "too", "loud" gives "too loud" with no
  // leading space, and no words give an empty string.
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool is_online(const Engine& engine, const PlayerUuid& player) {
  // The list is held in a local because each call returns a fresh vector; taking begin and end
  // from two calls would pair iterators of different vectors.
  const auto online = engine.online_players();
  return std::any_of(online.begin(), online.end(),
                     [&](const auto& entry) { return entry.first == player; });
}

/// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops fractions of a second, and a clock set before 1970 gives a negative count that
  // the maximum raises to 0.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Reply status(const Engine& engine) {
  const TickFigures figures = engine.tick_figures();
  // One snapshot serves both the count and the listed names, so the two agree even if someone
  // joins while the text is built.
  const auto players = engine.online_players();
  std::string text =
      fmt::format("tick {} | players {}/{} | dropped {} | slowest tick {}us", figures.ticks,
                  players.size(), engine.player_limit(), figures.dropped, figures.slowest_us);
  for (const auto& [uuid, name] : players) {
    text += fmt::format("\n  {} ({})", name, uuid.short_form());
  }
  return Reply::ok(std::move(text));
}

// Only marks the reply: `closing` sets `close`, and `stop_after` is added here because no factory
// sets it. The engine itself is not touched.
Reply stop() {
  log::info(kLogTarget, "stop requested over RCON");
  Reply reply = Reply::closing("ok: stopping");
  reply.stop_after = true;
  return reply;
}

Reply mods(const RconContext& context) {
  if (context.mods.empty()) return Reply::ok("no mods loaded");
  std::string text;
  for (const auto& mod : context.mods) {
    // Each mod puts its line break last, after the optional fault note, so the final one is
    // trimmed before the reply is returned.
    text += fmt::format("{} {}", mod.id, mod.version);
    // A disabled mod is still listed, marked with the fault that disabled it.
    if (auto fault = context.faults ? context.faults->first(mod.id) : std::nullopt)
      text += fmt::format(" (disabled: {})", *fault);
    text += '\n';
  }
  return Reply::ok(std::string(orrvik_core::unicode::trim_end_white_space(text)));
}

/// The identifier the registry binds `name` to, looked up under its lock.
asio::awaitable<std::optional<PlayerUuid>> holder_of(Engine& engine, const std::string& name) {
  auto registry = co_await engine.identities().lock();
  const auto& names = registry->names();
  const auto found = names.find(name);
  if (found == names.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<Reply> kick(Engine& engine, std::span<const std::string> args) {
  if (args.empty()) co_return Reply::error("usage: kick <name> [reason]");
  const std::string& name = args[0];
  // For `kick bob too loud`, `args` is "bob", "too", "loud" and the reason becomes "too loud". A
  // name alone gets the default reason.
  const std::string reason =
      args.size() > 1 ? join_words(args.subspan(1)) : std::string(kDefaultKickReason);
  // The lock is released before the kick is sent.
  const std::optional<PlayerUuid> player = co_await holder_of(engine, name);
  // A player who is not online cannot be kicked: saying so keeps a failure from reading
  // as success.
  if (!player || !is_online(engine, *player)) {
    // An unknown name and a known but offline player get this same answer.
    co_return Reply::error(fmt::format("no player named `{}`", name));
  }
  // The player may leave between the online check and this call, so its result is tested as well,
  // and success is logged only after it.
  if (!engine.kick(*player, reason)) co_return Reply::error("nobody is connected to kick");
  log::info(kLogTarget, "kicked over RCON", {{"player", name}, {"reason", reason}});
  co_return Reply::ok(fmt::format("ok: kicked {}", name));
}

asio::awaitable<Reply> rename(Engine& engine, std::span<const std::string> args) {
  if (args.size() != 2) co_return Reply::error("usage: rename <name> <new-name>");
  const std::string& from = args[0];
  const std::string& to = args[1];
  // Held to the end of the function, so the lookup, the conflict check and the binding see one
  // state; releasing it in between would let another task take the new name.
  auto registry = co_await engine.identities().lock();
  const auto& names = registry->names();
  const auto found = names.find(from);
  if (found == names.end()) co_return Reply::error(fmt::format("no player named `{}`", from));
  // A copy, because `bind_name` may alter the map that `found` points into.
  const PlayerUuid player = found->second;
  // A new name already held by the same player is no conflict and goes on to `bind_name`.
  if (const auto held = names.find(to); held != names.end() && held->second != player) {
    co_return Reply::error(fmt::format("`{}` is already held by someone else", to));
  }
  if (auto bound = registry->bind_name(to, player); !bound) {
    co_return Reply::error(bound.error().message());
  }
  log::info(kLogTarget, "renamed over RCON", {{"from", from}, {"to", to}});
  co_return Reply::ok(fmt::format("ok: {} is now {}", from, to));
}

// Both arguments are parsed before the lock is taken, so malformed input never waits on the
// registry. The key passes two tests: 64 hex digits, then whether those bytes form a usable key.
asio::awaitable<Reply> rebind(Engine& engine, std::span<const std::string> args) {
  if (args.size() != 2) co_return Reply::error("usage: rebind <uuid-hex> <new-root-pubkey-hex>");
  const auto player = PlayerUuid::from_hex(args[0]);
  if (!player) co_return Reply::error(kBadUuid);
  const auto bytes = hex_to_32(args[1]);
  if (!bytes) co_return Reply::error("that is not a valid 64-character public key");
  const auto key = orrvik_core::identity::public_key_from_bytes(*bytes);
  if (!key) co_return Reply::error("that is not a usable Ed25519 public key");
  {
    // The inner block ends the guard's life before the kick below; the error return inside it
    // releases the lock too and kicks nobody.
    auto registry = co_await engine.identities().lock();
    if (auto rebound = registry->admin_rebind(*player, *key, unix_seconds_now()); !rebound) {
      co_return Reply::error(rebound.error().message());
    }
    log::warn(kLogTarget, "ADMIN REBIND: an identity's root key was replaced over RCON",
              {{"uuid", player->to_hex()}, {"new_root_key", args[1]}});
  }
  // Every key the identity had is revoked now: the sessions signed in with them must not
  // go on. They go through the kick path, outside the registry's lock; a player who is
  // not connected is simply not there to receive it.
  engine.kick(*player, std::string(kRebindKickReason));
  co_return Reply::ok(fmt::format("ok: {} rebound to {}", player->short_form(), args[1]));
}

}  // namespace

bool tokens_match(std::string_view presented, std::string_view configured) {
  if (presented.size() != configured.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    // Differing bits are collected with OR and can never clear again: 'a' against 'c' (0x61, 0x63)
    // leaves 0x02, so the result stays nonzero whatever follows.
    difference |= static_cast<unsigned char>(presented[i] ^ configured[i]);
    // Hides the accumulator from the optimiser, which could otherwise leave the loop
    // early once every bit is set.
    __asm__ __volatile__("" : "+r"(difference));
  }
  return difference == 0;
}

// Returns a constant without reading `text_`, so not even the token's length shows.
std::string Token::debug() const {
  return "Token(redacted)";
}

std::ostream& operator<<(std::ostream& out, const Token& token) {
  return out << token.debug();
}

Reply Reply::error(std::string_view message) {
  return {fmt::format("error: {}", message), false};
}

// Borrows only the parser: `rebind` uses this for a public key, so the result is plain bytes, not
// a player identifier.
std::optional<std::array<std::uint8_t, 32>> hex_to_32(std::string_view text) {
  // The identifier's parser applies exactly this rule to exactly this many bytes.
  static_assert(PlayerUuid::kSize == 32);
  const auto parsed = PlayerUuid::from_hex(text);
  if (!parsed) return std::nullopt;
  return parsed->bytes;
}

Reply allowlist(std::span<const std::string> args, const RconContext& context) {
  Engine& engine = *context.engine;
  // A bare `allowlist` behaves as `allowlist list`. The view points into `args`, which outlives
  // this call.
  const std::string_view action = args.empty() ? std::string_view("list") : args[0];
  if (action == "list") {
    // Works on a copy, so the text is formatted without holding up changes to the list.
    const Allowlist list = engine.allowlist();
    if (!list.enforced) return Reply::ok("allowlist: open (everyone may join)");
    std::string text = fmt::format("allowlist: enforced, {} permitted", list.permitted.size());
    if (list.permitted.empty()) text += " (nobody may join)";
    for (const PlayerUuid& player : list.permitted) text += fmt::format("\n  {}", player.to_hex());
    return Reply::ok(std::move(text));
  }
  if (action == "on" || action == "off") {
    const bool enforced = action == "on";
    // Only the switch changes; the permitted players stay, so `off` followed by `on` restores the
    // same list.
    engine.change_allowlist([&](Allowlist& list) { list.enforced = enforced; });
    log::info(kLogTarget, "allowlist enforcement changed over RCON", {{"enforced", enforced}});
    return Reply::ok(fmt::format("ok: allowlist {}", action));
  }
  if (action == "add" || action == "remove") {
    if (args.size() < 2) return Reply::error(fmt::format("usage: allowlist {} <uuid-hex>", action));
    const auto player = PlayerUuid::from_hex(args[1]);
    if (!player) return Reply::error(kBadUuid);
    const bool add = action == "add";
    // The identifier is parsed before this call, so bad input never reaches the list. Adding a
    // listed player or removing an absent one changes nothing and still replies ok.
    engine.change_allowlist([&](Allowlist& list) {
      if (add) {
        list.permitted.insert(*player);
      } else {
        list.permitted.erase(*player);
      }
    });
    log::info(kLogTarget, "allowlist changed over RCON",
              {{"uuid", player->to_hex()}, {"action", action}});
    return Reply::ok(fmt::format("ok: {} {}", action, player->short_form()));
  }
  return Reply::error(
      fmt::format("unknown allowlist action `{}`; try list, on, off, add, or remove", action));
}

// `command` and `args` are views that the caller must keep alive until the awaited reply arrives,
// since `kick`, `rename` and `rebind` may suspend while still reading them.
asio::awaitable<Reply> execute(const RconContext& context, std::string_view command,
                               std::span<const std::string> args) {
  Engine& engine = *context.engine;
  if (command == "status") co_return status(engine);
  if (command == "save") {
    // Only asks for a save; the reply does not report that one has finished.
    engine.request_save();
    co_return Reply::ok("ok: save requested");
  }
  if (command == "stop") co_return stop();
  if (command == "kick") co_return co_await kick(engine, args);
  if (command == "mods") co_return mods(context);
  if (command == "rename") co_return co_await rename(engine, args);
  if (command == "rebind") co_return co_await rebind(engine, args);
  if (command == "allowlist") co_return allowlist(args, context);
  if (command == "quit" || command == "exit") co_return Reply::closing("bye");
  if (command == "help") co_return Reply::ok(std::string(kHelpText));
  co_return Reply::error(fmt::format("unknown command `{}`; try `help`", command));
}

}  // namespace orrvik_server::rcon
