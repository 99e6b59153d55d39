// Every console command over a real loopback connection, with the reply texts exact.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/identity/identity.h"
#include "tests/server/support/console.h"

namespace orrvik_server::rcon {
namespace {

using testing::ConsoleHost;
using Kick = std::pair<PlayerUuid, std::string>;

/// The kick (player, reason) the host's listening connection received, if any.
std::optional<Kick> kick_received(ConsoleHost& host) {
  // try_recv takes the item off the queue, so each call uses up one kick and a second call after a
  // single kick finds nothing. The tests call this as soon as the reply is read, so the server has
  // to queue the kick before it answers.
  auto item = host.kicks->try_recv();
  if (!item) return std::nullopt;
  // The queue carries a variant. An item of another kind is consumed too and counts as no kick.
  const auto* kick = std::get_if<transport::endpoint::Kick>(&*item);
  if (kick == nullptr) return std::nullopt;
  return Kick{kick->player, kick->reason};
}

// The 32 bytes pass through a PlayerUuid only to reuse its to_hex. Here they are public keys, not
// player identifiers.
std::string hex_of(const std::array<std::uint8_t, 32>& bytes) {
  PlayerUuid as_uuid;
  as_uuid.bytes = bytes;
  return as_uuid.to_hex();
}

std::string upper(std::string text) {
  // The lambda takes an unsigned char because std::toupper has undefined behaviour for negative
  // values, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return text;
}

TEST(RconCommands, UnknownWordsAreAnsweredWithTheWordAsTyped) {
  ConsoleHost host;
  auto console = host.authenticated();
  // Command words are case-sensitive, and `auth` is no command once the session is signed in. The
  // token follows each word to show that the reply quotes the word alone: a repeated `auth
  // <token>` must not echo the token.
  for (const char* word : {"STATUS", "Status", "auth", "frobnicate"}) {
    EXPECT_EQ(console->ask(std::string(word) + " " + std::string(testing::kConsoleToken)),
              fmt::format("error: unknown command `{}`; try `help`", word));
  }
}

TEST(RconCommands, StatusShowsTheFiguresAndOneLinePerPlayerInIdentifierOrder) {
  ConsoleHost::Options nobody;
  nobody.online = false;
  ConsoleHost empty(nobody);
  // The three figures differ from one another, so a reply that mixed up two fields would fail the
  // comparison.
  empty.engine->control->ticks = 600;
  empty.engine->control->dropped_ticks = 3;
  empty.engine->control->worst_tick_micros = 812;
  // With nobody online the reply ends after the figures, without a trailing line break.
  EXPECT_EQ(empty.authenticated()->ask("status"),
            "tick 600 | players 0/8 | dropped 3 | slowest tick 812us");

  ConsoleHost host;
  host.engine->control->ticks = 7;
  // Only the first two of the host's players are online, hence `2/8` below. The rest must not be
  // listed.
  auto online = std::vector<testing::Known>(host.players.begin(), host.players.begin() + 2);
  // The host's own order need not be identifier order, so the expected order is computed with the
  // comparison of PlayerUuid.
  std::sort(online.begin(), online.end(),
            [](const auto& a, const auto& b) { return a.uuid() < b.uuid(); });
  std::string expected = "tick 7 | players 2/8 | dropped 0 | slowest tick 0us";
  // The line break goes before each player line, so the text has none at its end.
  for (const auto& p : online) expected += "\n  " + p.name + " (" + p.uuid().short_form() + ")";
  EXPECT_EQ(host.authenticated()->ask("status"), expected);
}

TEST(RconCommands, SaveRequestsASaveEachTimeWithoutWaiting) {
  ConsoleHost host;
  auto console = host.authenticated();
  EXPECT_EQ(console->ask("save"), "ok: save requested");
  // Words after `save` are ignored, and the second request counts on its own instead of merging
  // with the first.
  EXPECT_EQ(console->ask("save extra words"), "ok: save requested");
  EXPECT_EQ(host.engine->save_requests, 2);
}

TEST(RconCommands, KickSendsTheReasonToTheNamedOnlinePlayer) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  const PlayerUuid alice = host.players[0].uuid();

  // Without a name there is nobody to look up, so the usage text comes back and the queue stays
  // empty.
  EXPECT_EQ(console->ask("kick"), "error: usage: kick <name> [reason]");
  EXPECT_FALSE(kick_received(host));

  EXPECT_EQ(console->ask("kick alice"), "ok: kicked alice");
  // With no reason given a default text takes its place, and the player and the log line below get
  // the same one.
  EXPECT_EQ(kick_received(host), (Kick{alice, "kicked by an operator"}));
  EXPECT_TRUE(
      capture.contains("info kicked over RCON player=alice reason=\"kicked by an operator\""));

  // The reason is rebuilt from the split words with one space between them, so runs of spaces and
  // tabs shrink: `griefing \t the   spawn` arrives as `griefing the spawn`.
  EXPECT_EQ(console->ask("kick alice  griefing \t the   spawn"), "ok: kicked alice");
  EXPECT_EQ(kick_received(host), (Kick{alice, "griefing the spawn"}));
}

TEST(RconCommands, KickOfANameNotOnlineIsAnErrorAndSendsNothing) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  // carol is registered but offline: a kick that reaches nobody must not read as done.
  EXPECT_EQ(console->ask("kick carol"), "error: no player named `carol`");
  // Names are compared with case, so `ALICE` does not reach the online player `alice`.
  EXPECT_EQ(console->ask("kick ALICE"), "error: no player named `ALICE`");
  EXPECT_EQ(console->ask("kick zed some reason"), "error: no player named `zed`");
  // One look at the queue covers all three commands, since a kick sent by any of them would still
  // be waiting there.
  EXPECT_FALSE(kick_received(host));
  EXPECT_FALSE(capture.contains("kicked over RCON"));
}

TEST(RconCommands, KickWithNoConnectionListeningSaysSo) {
  // bob is online, so the name lookup succeeds and the error can only come from having no receiver
  // for the kick.
  ConsoleHost::Options deaf;
  deaf.kick_listeners = false;
  ConsoleHost host(deaf);
  EXPECT_EQ(host.authenticated()->ask("kick bob"), "error: nobody is connected to kick");
}

TEST(RconCommands, ModsListsIdAndVersionInLoadOrder) {
  ConsoleHost none;
  EXPECT_EQ(none.authenticated()->ask("mods"), "no mods loaded");

  ConsoleHost::Options with_mods;
  // The mods are given out of alphabetical order on purpose: a reply that sorted them would put
  // `alpha` first and fail.
  with_mods.mods = {{"zeta", "1.0.0", {}}, {"alpha", "0.2.1-beta", {}}};
  ConsoleHost host(with_mods);
  EXPECT_EQ(host.authenticated()->ask("mods"), "zeta 1.0.0\nalpha 0.2.1-beta");
}

TEST(RconCommands, ModsMarksADisabledModWithItsFirstFault) {
  // The notes are filled before the host starts and handed over as a shared pointer, so the
  // console reads the same object.
  auto notes = std::make_shared<orrvik_core::script::FaultNotes>();
  notes->note("zeta", "mod `zeta` errored in on_tick");
  notes->note("zeta", "mod `zeta` errored in on_generate");  // a later fault adds nothing
  ConsoleHost::Options options;
  options.mods = {{"zeta", "1.0.0", {}}, {"alpha", "0.2.1-beta", {}}};
  options.faults = notes;
  ConsoleHost host(options);
  // The marker depends on a note under the mod's own id: `alpha` has none and prints as it does
  // without faults.
  EXPECT_EQ(host.authenticated()->ask("mods"),
            "zeta 1.0.0 (disabled: mod `zeta` errored in on_tick)\nalpha 0.2.1-beta");
}

TEST(RconCommands, RenameBindsTheNewNameToThePlayersIdentity) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  const PlayerUuid alice = host.players[0].uuid();

  // `rename` takes exactly two names. One too few and one too many both give the usage text,
  // unlike `save`, which ignores extra words.
  EXPECT_EQ(console->ask("rename alice"), "error: usage: rename <name> <new-name>");
  EXPECT_EQ(console->ask("rename alice b c"), "error: usage: rename <name> <new-name>");
  EXPECT_EQ(console->ask("rename zed zoe"), "error: no player named `zed`");
  EXPECT_EQ(console->ask("rename alice bob"), "error: `bob` is already held by someone else");
  // The capture keeps everything logged so far, so this check has to come before the first rename
  // that succeeds.
  EXPECT_FALSE(capture.contains("renamed over RCON"));

  // A name held by the same identity is no conflict, so renaming alice to herself succeeds and is
  // logged like any other rename.
  EXPECT_EQ(console->ask("rename alice alice"), "ok: alice is now alice");
  EXPECT_TRUE(capture.contains("info renamed over RCON from=alice to=alice"));

  EXPECT_EQ(console->ask("rename alice Alicia"), "ok: alice is now Alicia");
  EXPECT_TRUE(capture.contains("info renamed over RCON from=alice to=Alicia"));
  // The lock is taken after the last command because it is held to the end of the test, and a
  // command that needs the registry would have to wait for it.
  auto registry = host.shared->identities().lock_blocking();
  // The old name must be gone: a rename moves the name and does not add a second one.
  EXPECT_EQ(registry->names().count("alice"), 0u);
  EXPECT_EQ(registry->names().at("Alicia"), alice);
  EXPECT_TRUE(registry->dirty_names().contains("Alicia"));
}

TEST(RconCommands, RebindRefusesWhatIsNotAUsableIdentifierOrKey) {
  ConsoleHost host;
  auto console = host.authenticated();
  const std::string alice = host.players[0].uuid().to_hex();
  // This key is well formed and usable, so the rows that pair it with a bad UUID can fail on the
  // UUID alone.
  const std::string key = hex_of(orrvik_core::testing::person(9).public_key().bytes());
  // This string and the next are 64 hexadecimal digits each (2 + 62, and 64), so they pass the
  // format check and reach the separate check of the key itself, which has its own reply.
  const std::string not_on_curve = "02" + std::string(62, '0');
  const std::string small_order(64, '0');

  // The rows follow the stages of the check: word count, UUID format, key format, key usability,
  // then the lookup. Dropping a digit gives 63 and adding one gives 65, while `g` or `z` in first
  // place keeps the length at 64 and fails as a digit. The last row is well formed throughout and
  // fails only because no identity has that UUID.
  const std::pair<std::string, std::string> cases[] = {
      {"rebind", "error: usage: rebind <uuid-hex> <new-root-pubkey-hex>"},
      {"rebind " + alice, "error: usage: rebind <uuid-hex> <new-root-pubkey-hex>"},
      {"rebind " + alice + " " + key + " x",
       "error: usage: rebind <uuid-hex> <new-root-pubkey-hex>"},
      {"rebind " + alice.substr(1) + " " + key, "error: that is not a valid 64-character UUID"},
      {"rebind " + alice + "0 " + key, "error: that is not a valid 64-character UUID"},
      {"rebind g" + alice.substr(1) + " " + key, "error: that is not a valid 64-character UUID"},
      {"rebind " + alice + " " + key.substr(2),
       "error: that is not a valid 64-character public key"},
      {"rebind " + alice + " z" + key.substr(1),
       "error: that is not a valid 64-character public key"},
      {"rebind " + alice + " " + not_on_curve, "error: that is not a usable Ed25519 public key"},
      {"rebind " + alice + " " + small_order, "error: that is not a usable Ed25519 public key"},
      {"rebind " + std::string(64, 'a') + " " + key, "error: unknown identity"},
  };
  // One session serves every row, so a refusal must leave the connection open.
  for (const auto& [line, reply] : cases) EXPECT_EQ(console->ask(line), reply) << line;
  // No refused line may leave a trace: no identity is marked as changed and no kick is queued.
  auto registry = host.shared->identities().lock_blocking();
  EXPECT_TRUE(registry->dirty_identities().empty());
  EXPECT_FALSE(kick_received(host));
}

TEST(RconCommands, RebindReplacesTheKeysAndKicksTheRevokedKeysSessions) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  const PlayerUuid alice = host.players[0].uuid();
  const auto old_key = host.players[0].key.public_key();
  const auto new_key = orrvik_core::testing::person(9).public_key();
  const std::string key_hex = upper(hex_of(new_key.bytes()));

  // Capital letters are hexadecimal digits too; the reply shows the key as typed.
  EXPECT_EQ(console->ask("rebind " + upper(alice.to_hex()) + " " + key_hex),
            fmt::format("ok: {} rebound to {}", alice.short_form(), key_hex));
  // The log shows the key as typed but the UUID in its to_hex form, although the command gave the
  // UUID in capitals.
  EXPECT_TRUE(capture.contains(fmt::format(
      "warning ADMIN REBIND: an identity's root key was replaced over RCON uuid={} new_root_key={}",
      alice.to_hex(), key_hex)));
  {
    // The inner scope gives the lock back before the next rebind, which needs the registry. Held
    // any longer, it would block the server while the test waits for its reply.
    auto registry = host.shared->identities().lock_blocking();
    EXPECT_EQ(registry->identity_of(new_key), alice);
    // The old key must stop leading to the identity, or its holder could still sign in as alice.
    EXPECT_FALSE(registry->identity_of(old_key).has_value());
    EXPECT_TRUE(registry->dirty_identities().contains(alice));
  }
  // The sessions signed in with the revoked key go through the kick path.
  EXPECT_EQ(kick_received(host), (Kick{alice, std::string(kRebindKickReason)}));

  // A key another identity holds is the registry's refusal, passed on.
  const std::string bobs_key = hex_of(host.players[1].key.public_key().bytes());
  // Alice's UUID stays valid after her key was replaced. The wording belongs to the registry, so
  // only the prefix is checked, and the second check shows that the refusal is not about a missing
  // identity.
  const std::string refused = console->ask("rebind " + alice.to_hex() + " " + bobs_key);
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_NE(refused, "error: unknown identity");
}

TEST(RconCommands, AllowlistListsAndChangesTheSetAndItsEnforcement) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  // Identifiers of one repeated byte make the replies easy to predict: the short form is the first
  // 12 digits, so 0x11 gives `111111111111` and 0xee gives `eeeeeeeeeeee`.
  PlayerUuid low;
  low.bytes.fill(0x11);
  PlayerUuid high;
  high.bytes.fill(0xee);

  EXPECT_EQ(console->ask("allowlist"), "allowlist: open (everyone may join)");
  EXPECT_EQ(console->ask("allowlist on"), "ok: allowlist on");
  EXPECT_TRUE(capture.contains("info allowlist enforcement changed over RCON enforced=true"));
  // Enforcement with an empty set shuts everybody out, so the reply spells that out.
  EXPECT_EQ(console->ask("allowlist list"), "allowlist: enforced, 0 permitted (nobody may join)");

  // The higher identifier is added first, so the listing below can show that its order does not
  // follow insertion. Capital digits are accepted and come back in lower case.
  EXPECT_EQ(console->ask("allowlist add " + upper(high.to_hex())), "ok: add eeeeeeeeeeee");
  EXPECT_TRUE(capture.contains(
      fmt::format("info allowlist changed over RCON uuid={} action=add", high.to_hex())));
  // Words after the UUID are ignored here, while `rename` and `rebind` refuse them.
  EXPECT_EQ(console->ask("allowlist add " + low.to_hex() + " ignored"), "ok: add 111111111111");
  const std::string listed =
      fmt::format("allowlist: enforced, 2 permitted\n  {}\n  {}", low.to_hex(), high.to_hex());
  EXPECT_EQ(console->ask("allowlist"), listed);

  EXPECT_EQ(console->ask("allowlist off"), "ok: allowlist off");
  EXPECT_TRUE(capture.contains("info allowlist enforcement changed over RCON enforced=false"));
  EXPECT_EQ(console->ask("allowlist list"), "allowlist: open (everyone may join)");
  EXPECT_EQ(console->ask("allowlist on"), "ok: allowlist on");
  EXPECT_EQ(console->ask("allowlist"), listed);  // off kept the set

  PlayerUuid absent;
  absent.bytes.fill(0x42);
  // Removing an identifier that is not in the set still answers ok and is logged like a real
  // removal.
  EXPECT_EQ(console->ask("allowlist remove " + absent.to_hex()), "ok: remove 424242424242");
  EXPECT_TRUE(capture.contains(
      fmt::format("info allowlist changed over RCON uuid={} action=remove", absent.to_hex())));
  EXPECT_EQ(console->ask("allowlist remove " + low.to_hex()), "ok: remove 111111111111");
  // The engine's own state is read as well as the replies. Removing entries leaves enforcement on.
  EXPECT_EQ(host.engine->allowlist().permitted, (std::set<PlayerUuid>{high}));
  EXPECT_TRUE(host.engine->allowlist().enforced);

  // A missing UUID, one of 63 digits and an action in capitals are each refused. The unknown
  // action is quoted as typed.
  const std::pair<std::string, std::string> refusals[] = {
      {"allowlist add", "error: usage: allowlist add <uuid-hex>"},
      {"allowlist remove", "error: usage: allowlist remove <uuid-hex>"},
      {"allowlist add " + low.to_hex().substr(1), "error: that is not a valid 64-character UUID"},
      {"allowlist LIST",
       "error: unknown allowlist action `LIST`; try list, on, off, add, or remove"},
  };
  for (const auto& [line, reply] : refusals) EXPECT_EQ(console->ask(line), reply) << line;
}

TEST(RconCommands, HelpQuitAndExit) {
  ConsoleHost host;
  auto console = host.authenticated();
  const std::string help = console->ask("help");
  EXPECT_EQ(help,
            "status | save | stop | kick <name> [reason] | mods | rename <name> <new> | rebind "
            "<uuid> <pubkey-hex> | allowlist [list|on|off|add <uuid>|remove <uuid>] | quit");
  // The length is pinned apart from the text, and counts the message without its end marker.
  EXPECT_EQ(help.size(), 159u);
  EXPECT_EQ(console->ask("quit"), "bye");
  EXPECT_TRUE(console->closed());

  // `quit` closed the first connection, so `exit` needs a new one. It acts as `quit` does although
  // the help text does not list it, and the extra word is ignored.
  auto other = host.authenticated();
  EXPECT_EQ(other->ask("exit now"), "bye");
  EXPECT_TRUE(other->closed());
}

TEST(RconCommands, StopRaisesTheFlagClosesThatConnectionAndEndsTheListener) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto stopper = host.authenticated();
  // The second session has to be open before the stop, as the listener takes no connections
  // afterwards.
  auto bystander = host.authenticated();
  EXPECT_EQ(stopper->ask("stop"), "ok: stopping");
  EXPECT_TRUE(stopper->closed());
  // The flag goes up just after the reply is handed to the system.
  EXPECT_TRUE(testing::eventually([&] { return host.engine->stop_requested(); }));
  // This is checked once, without polling, so the log line must be written no later than the flag
  // goes up.
  EXPECT_TRUE(capture.contains("info stop requested over RCON"));

  // The listener ends quietly; the other connection is still served.
  const auto ended = host.ended();
  // The outer value tells that the listener ended, the inner one that it ended without an error.
  // ASSERT keeps the next line from reading an empty optional.
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  EXPECT_EQ(bystander->ask("save"), "ok: save requested");
  // A new connection must fail outright, so the listening socket has to be closed and not merely
  // left unattended.
  testing::ConsoleClient late(host.addr);
  EXPECT_FALSE(late.connected());
  for (const std::string& line : capture.lines()) EXPECT_FALSE(line.starts_with("error")) << line;
}

}  // namespace
}  // namespace orrvik_server::rcon
