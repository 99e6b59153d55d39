/*
 * Drives a Session one message at a time and compares the whole Response: messages, action and
 * whether to close. The way in is Hello, answered by a greeting and a challenge, then
 * AuthResponse, answered by the content batch, then JoinWorld. HandshakeTest supplies the context,
 * registry and helpers that sign real answers, and KeyRequestTest starts from a player already in
 * the world. A refusal closes the session, except for key requests in the world, which send the
 * reason and leave it open. Because handle is given the context and registry on each call, a test
 * can change either between two messages.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/identity/keyset.h"
#include "tests/core/support/people.h"

namespace orrvik_core::session {
namespace {

using identity::Identity;
using identity::keyset::commitment_of;
using identity::keyset::KeySet;
using orrvik_core::testing::person;
using proto::ClientMessage;
using proto::DisconnectReason;
using proto::ServerMessage;
using registry::IdentityRegistry;

// A fixed clock, so that the times stored for added and revoked keys can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;

// ---------------------------------------------------------------------------
// Readable failures: a response prints as its message kinds and any refusal's text.

std::string describe(const Response& r) {
  // An empty response prints as {open} and a quiet close as {close}. Messages show their index in
  // the variant, so a mismatch in a long batch can be found by position.
  std::string out = "{";
  for (const ServerMessage& m : r.messages) {
    out += '#';
    out += std::to_string(m.value.index());
    if (const auto* d = std::get_if<ServerMessage::Disconnect>(&m.value)) {
      out += " \"";
      out += d->reason.text();
      out += '"';
    }
    out += " ";
  }
  out += r.action ? "action " : "";
  out += r.close ? "close}" : "open}";
  return out;
}

}  // namespace

// Has to sit outside the unnamed namespace: GoogleTest finds PrintTo by argument-dependent lookup,
// which does not look into an unnamed namespace inside the type's own.
void PrintTo(const Response& r, std::ostream* os) {
  *os << describe(r);
}

namespace {

// The shape of a refusal that ends the session: a single Disconnect, no action, and close set.
// Comparing against it also proves that nothing else was sent.
Response closed_with(DisconnectReason reason) {
  Response r;
  r.messages.push_back(ServerMessage{ServerMessage::Disconnect{std::move(reason)}});
  r.close = true;
  return r;
}

/// A `Disconnect` that leaves the connection to the client.
Response refused_open(std::string detail) {
  Response r = closed_with({DisconnectReason::KeyRefused{std::move(detail)}});
  // Only the close flag differs from closed_with. The client is told the reason, but the session
  // goes on.
  r.close = false;
  return r;
}

// No messages, no action, still open. Accepted key requests, messages left to the caller and
// messages to a closed session all get this answer, so tests that expect it often check the phase
// or the registry too.
const Response kNothing{};
// Closes without a Disconnect message, which is the answer to a client that has said goodbye
// itself.
const Response kClosedQuietly{.messages = {}, .action = std::nullopt, .close = true};

// 90 is the version the server greets with, so the default gets past the version check.
ClientMessage hello(const Identity& who, std::string name, std::uint32_t protocol = 90) {
  return {ClientMessage::Hello{protocol, who.public_key().bytes(), std::move(name)}};
}

/// A record with every field at its default but one.
template <class T, class V>
T with(V T::*field, V value) {
  // V is deduced from both arguments and they must agree exactly, which is why callers write
  // std::string("base") or 120.0f instead of a bare literal or an integer.
  T record{};
  record.*field = std::move(value);
  return record;
}

// ---------------------------------------------------------------------------
// A server with one of each content record, so that the batch shows where each went.

class HandshakeTest : public ::testing::Test {
 protected:
  // The content vectors are declared further down, but members are initialised before the
  // constructor body runs, so they are already filled when they are assigned here.
  HandshakeTest() {
    fingerprint.fill(0xF1);
    context.fingerprint = fingerprint;
    // Three of eight places are taken, so capacity refuses nobody until a test raises
    // players_online. Joining does not raise it: sessions only read the number.
    context.max_players = 8;
    context.players_online = 3;
    context.now = kNow;
    // Held by pointer, so a test that edits the allowlist later changes what the next message is
    // checked against.
    context.allowlist = &allowlist;
    context.mods = mods;
    context.mods_number = 77;
    context.materials = materials;
    context.tools = tools;
    context.fluids = fluids;
    context.actions = actions;
    context.sounds = sounds;
    context.hud_scripts = hud_scripts;
    context.sound_bindings = bindings;
    context.fonts = fonts;
    context.settings = settings;
    context.pictures = pictures;
    context.models = models;
    context.day_length = 24'000;
    context.sky_frames = frames;
    // The three components differ in value and sign, so a swapped or dropped one shows up in the
    // comparison.
    context.sky_position = {1, -2, 3};
    context.cave_fog = {0.25f, 0.5f, 0.75f};
    context.spawn = {10, 64, -10};
    context.server_tick = 1234;
    context.world_seed = 0xDEADBEEF;
    context.is_operator = true;
  }

  // Passes the context anew with each message. A session therefore sees a changed player count or
  // allowlist at its next step, not just at Hello.
  Response send(Session& s, const ClientMessage& m) { return s.handle(m, context, auth, registry); }

  /// The client's answer to the challenge in `greeting` (the reply to its Hello).
  ClientMessage answer(const Identity& who, const Response& greeting) const {
    // The challenge is the second message of the greeting. A refused Hello has only one, so at()
    // throws instead of reading past the end.
    const auto& challenge = std::get<ServerMessage::Challenge>(greeting.messages.at(1).value);
    // The signature covers the nonce, the server's fingerprint and the protocol version, so an
    // answer is good for one challenge on one server only. WrongSignatureClosesAndChangesNothing
    // alters them one at a time.
    const identity::Signature sig =
        who.sign(identity::challenge_payload(challenge.nonce, fingerprint, 90));
    return {ClientMessage::AuthResponse{proto::WireSignature{sig}}};
  }

  /// Hello and AuthResponse; the session is then authenticated.
  void authenticate(Session& s, const Identity& who, std::string name) {
    // The greeting has to be kept, since the nonce to be signed is in it.
    const Response greeting = send(s, hello(who, std::move(name)));
    ASSERT_EQ(greeting.messages.size(), 2u) << describe(greeting);
    const Response batch = send(s, answer(who, greeting));
    // The batch has 15 messages whether or not the server has a theme or cloud layer, because
    // those two are sent empty when missing.
    ASSERT_EQ(batch.messages.size(), 15u) << describe(batch);
    ASSERT_EQ(s.phase(), Phase::Authenticated);
  }

  /// The whole handshake; returns the answer to JoinWorld.
  Response join(Session& s, const Identity& who, std::string name) {
    // The answer holds one message, Joined, or two when the player was given another name than the
    // one asked for.
    authenticate(s, who, std::move(name));
    return send(s, {ClientMessage::JoinWorld{}});
  }

  /// Takes a new session through the real handshake (as Ann) up to `phase`.
  void into(Session& s, Phase phase) {
    // A new session already waits for Hello, so there is nothing to send. The session passed in
    // must be new, as the steps below start from that phase.
    if (phase == Phase::AwaitingHello) return;
    if (phase == Phase::AwaitingAuth) {
      // Stops after Hello and leaves the challenge unanswered.
      ASSERT_EQ(send(s, hello(ann, "Ann")).messages.size(), 2u);
      return;
    }
    authenticate(s, ann, "Ann");
    if (phase == Phase::InWorld) {
      ASSERT_FALSE(send(s, {ClientMessage::JoinWorld{}}).close);
    }
    // Also catches a request for a phase this helper cannot reach, such as Closed.
    ASSERT_EQ(s.phase(), phase);
  }

  proto::Bytes32 fingerprint{};
  // As built it turns nobody away; a test has to set enforced before the list matters.
  identity::Allowlist allowlist;
  identity::SelfSovereign auth;
  IdentityRegistry registry;
  SessionContext context;

  // Here and below, one field per record is set to a recognisable value, so that a table sent in
  // the wrong place or left out fails the comparison.
  std::vector<proto::ModEntry> mods{with(&proto::ModEntry::id, std::string("base"))};
  std::vector<proto::MaterialDef> materials{
      with(&proto::MaterialDef::name, std::string("base:stone"))};
  std::vector<proto::ToolDef> tools{with(&proto::ToolDef::id, std::string("pick"))};
  std::vector<proto::FluidDef> fluids{with(&proto::FluidDef::name, std::string("base:water"))};
  std::vector<proto::ActionDef> actions{
      with(&proto::ActionDef::action_id, std::string("base:wave"))};
  std::vector<proto::SoundDef> sounds{with(&proto::SoundDef::sound_id, std::string("step"))};
  std::vector<proto::HudScriptDef> hud_scripts{
      with(&proto::HudScriptDef::hud_script_mod_id, std::string("base"))};
  std::vector<proto::SoundBinding> bindings{with(&proto::SoundBinding::cue, std::string("dig"))};
  std::vector<proto::FontDef> fonts{with(&proto::FontDef::id, std::string("serif"))};
  std::vector<proto::SettingDef> settings{proto::SettingDef{}};
  std::vector<proto::PictureDef> pictures{with(&proto::PictureDef::id, std::string("logo")),
                                          with(&proto::PictureDef::id, std::string("sign"))};
  std::vector<proto::ModelDef> models{with(&proto::ModelDef::model_id, std::string("cart"))};
  std::vector<proto::SkyFrame> frames{with(&proto::SkyFrame::time, 0.5f)};

  // Neither is in the registry at the start, so a first sign-in registers them as new.
  const Identity ann = person(1);
  const Identity bob = person(2);
};

// ---------------------------------------------------------------------------
// The way in

TEST_F(HandshakeTest, RealKeysFromHelloIntoTheWorld) {
  // The full path of a newcomer, checked at every step: greeting, batch, registry entry, then
  // Joined.
  Session s;
  const Response greeting = send(s, hello(ann, "Ann"));
  ASSERT_EQ(greeting.messages.size(), 2u) << describe(greeting);
  EXPECT_FALSE(greeting.close);
  EXPECT_EQ(greeting.messages[0], (ServerMessage{ServerMessage::Greeting{90, fingerprint}}));
  const auto& nonce = std::get<ServerMessage::Challenge>(greeting.messages[1].value).nonce;
  EXPECT_NE(nonce, proto::Bytes32{}) << "the nonce comes from the secure random source";
  EXPECT_EQ(s.phase(), Phase::AwaitingAuth);

  const Response batch = send(s, answer(ann, greeting));
  EXPECT_FALSE(batch.close);
  EXPECT_FALSE(batch.action);
  // The order counts, because the vectors are compared element by element. Theme and CloudLayer
  // stand here without a value, since this context has none.
  const std::vector<ServerMessage> expected = {
      {ServerMessage::ModList{mods, 77}},
      {ServerMessage::MaterialTable{materials}},
      {ServerMessage::ToolTable{tools}},
      {ServerMessage::FluidTable{fluids}},
      {ServerMessage::SkyTable{24'000, frames, {1, -2, 3}, {0.25f, 0.5f, 0.75f}}},
      {ServerMessage::ActionTable{actions}},
      {ServerMessage::SoundTable{sounds}},
      {ServerMessage::HudScriptTable{hud_scripts}},
      {ServerMessage::SoundBindings{bindings}},
      {ServerMessage::FontTable{fonts}},
      {ServerMessage::ModSettings{settings}},
      {ServerMessage::PictureTable{pictures}},
      {ServerMessage::Theme{std::nullopt}},
      {ServerMessage::CloudLayer{std::nullopt}},
      {ServerMessage::ModelTable{models}},
  };
  EXPECT_EQ(batch.messages, expected) << describe(batch);
  EXPECT_EQ(s.phase(), Phase::Authenticated);

  // A new identity, rooted at the key it proved, bound to the name it asked for.
  const identity::PlayerUuid uuid = ann.uuid_as_root();
  EXPECT_EQ(s.uuid(), uuid);
  EXPECT_EQ(s.name(), "Ann");
  ASSERT_TRUE(registry.key_sets().contains(uuid));
  const KeySet& keys = registry.key_sets().at(uuid);
  EXPECT_EQ(keys.root(), ann.public_key());
  EXPECT_EQ(keys.keys().at(ann.public_key()).added_at, kNow);
  // A key made by the handshake commits to no successor, so it cannot be rotated later.
  // KeyRequestTest relies on this.
  EXPECT_FALSE(keys.keys().at(ann.public_key()).next_key_hash);
  // The newcomer is marked, so the registry knows there is an identity to be stored.
  EXPECT_EQ(registry.dirty_identities(), std::set{uuid});
  EXPECT_EQ(registry.name_of(uuid), "Ann");

  const Response joined = send(s, {ClientMessage::JoinWorld{}});
  // Identity, spawn, tick, operator flag and seed. Apart from the identity they come straight from
  // the context. There is no second message, as the name was free.
  EXPECT_EQ(joined.messages, (std::vector<ServerMessage>{{ServerMessage::Joined{
                                 uuid, BlockPos{10, 64, -10}, 1234, true, 0xDEADBEEF}}}));
  EXPECT_FALSE(joined.close);
  EXPECT_EQ(s.phase(), Phase::InWorld);
}

TEST_F(HandshakeTest, ThemeAndCloudLayerAreSentWhenTheServerHasThem) {
  const auto theme = with(&proto::ThemeDef::theme_mod_id, std::string("base"));
  const auto clouds = with(&atmosphere::CloudLayer::base, 120.0f);
  // Both are passed by address, so the locals must live until the batch has been built.
  context.theme = &theme;
  context.cloud_layer = &clouds;
  Session s;
  const Response greeting = send(s, hello(ann, "Ann"));
  const Response batch = send(s, answer(ann, greeting));
  ASSERT_EQ(batch.messages.size(), 15u);
  // Counting from 0 in the batch order, Theme is 12 and CloudLayer 13. Having a value changes
  // neither the length nor the positions.
  EXPECT_EQ(batch.messages[12], (ServerMessage{ServerMessage::Theme{theme}}));
  EXPECT_EQ(batch.messages[13], (ServerMessage{ServerMessage::CloudLayer{clouds}}));
}

// Both clients send the same Hello, so only the nonce can tell the two challenges apart. With a
// repeated nonce, an old signed answer would work again.
TEST_F(HandshakeTest, EachHelloDrawsItsOwnNonce) {
  Session first;
  Session second;
  const auto a = send(first, hello(ann, "Ann"));
  const auto b = send(second, hello(ann, "Ann"));
  EXPECT_NE(a.messages.at(1), b.messages.at(1));
}

// On the second visit the key is already indexed and "Ann" is already hers, so neither a new
// identity nor a new binding is made.
TEST_F(HandshakeTest, KnownPlayerComesBackAsTheSameIdentity) {
  Session first;
  join(first, ann, "Ann");
  registry.clear_dirty();

  Session again;
  EXPECT_EQ(join(again, ann, "Ann").messages.size(), 1u);
  EXPECT_EQ(again.uuid(), ann.uuid_as_root());
  EXPECT_FALSE(registry.is_dirty()) << "nothing new to store";
}

// ---------------------------------------------------------------------------
// Names

TEST_F(HandshakeTest, TakenNameGetsTheNextNumberAndOneNoticeAtJoin) {
  // Another player holds the name before Bob arrives.
  ASSERT_TRUE(registry.bind_name("Ann", orrvik_core::testing::uuid_n(9)).has_value());

  Session s;
  authenticate(s, bob, "Ann");
  EXPECT_EQ(s.name(), "Ann 2");
  const Response joined = send(s, {ClientMessage::JoinWorld{}});
  // The notice waits until JoinWorld and follows Joined. The batch sent at sign-in has its usual
  // length, which authenticate checks.
  ASSERT_EQ(joined.messages.size(), 2u) << describe(joined);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Joined>(joined.messages[0].value));
  EXPECT_EQ(joined.messages[1],
            (ServerMessage{ServerMessage::Chat{
                std::nullopt,
                "`Ann` is already somebody else's name on this server; you are `Ann 2` here"}}));

  // Asking for Ann again keeps Ann 2, with the same notice; asking for Ann 2 gets none.
  Session later;
  EXPECT_EQ(join(later, bob, "Ann").messages.size(), 2u);
  EXPECT_EQ(later.name(), "Ann 2");
  Session latest;
  // The notice depends on whether the name given equals the name asked for, not on whether the
  // name has a number.
  EXPECT_EQ(join(latest, bob, "Ann 2").messages.size(), 1u);
  EXPECT_EQ(latest.name(), "Ann 2");
}

// The identity is registered before a name is looked for. When the names run out the session
// closes, but the registration stands and the player is left without a name.
TEST_F(HandshakeTest, NoFreeNumberedNameClosesButKeepsTheNewIdentity) {
  ASSERT_TRUE(registry.bind_name("Ann", orrvik_core::testing::uuid_n(1)).has_value());
  // The session tries numbers up to 99. With "Ann" and 2 to 99 taken there is no candidate left,
  // and the refusal quotes the plain "Ann".
  for (std::uint8_t n = 2; n <= 99; ++n) {
    ASSERT_TRUE(registry.bind_name("Ann " + std::to_string(n), orrvik_core::testing::uuid_n(n))
                    .has_value());
  }
  Session s;
  const Response greeting = send(s, hello(bob, "Ann"));
  EXPECT_EQ(send(s, answer(bob, greeting)), closed_with({DisconnectReason::NameClaimed{"Ann"}}));
  EXPECT_EQ(s.phase(), Phase::Closed);
  EXPECT_TRUE(registry.key_sets().contains(bob.uuid_as_root()));
  EXPECT_FALSE(registry.name_of(bob.uuid_as_root()));
}

// ---------------------------------------------------------------------------
// Refusals of Hello: version, then capacity, then key

TEST_F(HandshakeTest, HelloRefusalsInTheirOrder) {
  proto::Bytes32 identity_point{};
  identity_point[0] = 0x01;  // the neutral element: small order
  proto::Bytes32 not_a_point{};
  not_a_point.fill(0xFF);  // y beyond the field prime: does not decode
  const proto::Bytes32 good = ann.public_key().bytes();

  // A case may break several rules at once; expected is the refusal of the check that comes first.
  struct Case {
    const char* what;
    std::uint32_t protocol;
    std::uint32_t online;
    proto::Bytes32 key;
    DisconnectReason expected;
  };
  // The version must match exactly, so 91 is refused like 89; the reason gives the server's
  // version first, then the client's. With 8 places, 8 or 9 online is full, while 7 lets the
  // small-order key through to the key check. ServerFull reports the limit, so 9 online still
  // gives 8.
  const std::vector<Case> cases = {
      {"old client, full server, bad key",
       89,
       8,
       identity_point,
       {DisconnectReason::VersionMismatch{90, 89}}},
      {"newer client", 91, 0, good, {DisconnectReason::VersionMismatch{90, 91}}},
      {"full server and bad key", 90, 8, identity_point, {DisconnectReason::ServerFull{8}}},
      {"more online than allowed", 90, 9, good, {DisconnectReason::ServerFull{8}}},
      {"small-order key",
       90,
       7,
       identity_point,
       {DisconnectReason::KeyRefused{"malformed public key"}}},
      {"undecodable key",
       90,
       0,
       not_a_point,
       {DisconnectReason::KeyRefused{"malformed public key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context.players_online = c.online;
    Session s;
    // Builds Hello from raw bytes, because the hello helper takes an Identity and could not send a
    // bad key.
    EXPECT_EQ(send(s, {ClientMessage::Hello{c.protocol, c.key, "Ann"}}), closed_with(c.expected));
    EXPECT_EQ(s.phase(), Phase::Closed);
    // A refused Hello must not leave a key behind in the session.
    EXPECT_FALSE(s.public_key());
  }
  EXPECT_TRUE(registry.key_sets().empty());
}

TEST_F(HandshakeTest, NoRandomnessNoChallenge) {
  // Replaces the random source with one that reports failure. The session has to close instead of
  // sending a challenge made from a buffer that was never filled.
  Session s([](std::span<std::uint8_t, identity::kSeedSize>) { return false; });
  EXPECT_EQ(send(s, hello(ann, "Ann")),
            closed_with({DisconnectReason::KeyRefused{"server could not generate a challenge"}}));
  EXPECT_EQ(s.phase(), Phase::Closed);
}

// Room is checked at Hello and again at JoinWorld, since a handshake takes time and reserves no
// place. Without the second check, several clients could pass Hello at 7 of 8 and all get in.
TEST_F(HandshakeTest, FullAtJoinTimeIsRefusedAlthoughHelloFoundRoom) {
  context.players_online = 7;
  Session s;
  authenticate(s, ann, "Ann");
  context.players_online = 8;  // another handshake joined first
  EXPECT_EQ(send(s, {ClientMessage::JoinWorld{}}), closed_with({DisconnectReason::ServerFull{8}}));
  EXPECT_EQ(s.phase(), Phase::Closed);

  // With the count back at 7, the same path leads into the world, so it was the count that
  // decided.
  context.players_online = 7;
  Session t;
  EXPECT_EQ(join(t, bob, "Bob").messages.size(), 1u);
  EXPECT_EQ(t.phase(), Phase::InWorld);
}

// ---------------------------------------------------------------------------
// Refusals of the challenge answer

TEST_F(HandshakeTest, WrongSignatureClosesAndChangesNothing) {
  struct Case {
    const char* what;
    // Given the real nonce, makes a signature that is wrong in a single respect.
    std::function<identity::Signature(const identity::Nonce&)> sign;
  };
  // Every signature here is valid for what it covers; it just covers something else, or comes from
  // another key. The last case takes the nonce by value, so flipping one bit leaves the original
  // alone.
  const std::vector<Case> cases = {
      {"another key",
       [&](const identity::Nonce& n) {
         return bob.sign(identity::challenge_payload(n, fingerprint, 90));
       }},
      {"another fingerprint",
       [&](const identity::Nonce& n) {
         return ann.sign(identity::challenge_payload(n, proto::Bytes32{}, 90));
       }},
      {"another version",
       [&](const identity::Nonce& n) {
         return ann.sign(identity::challenge_payload(n, fingerprint, 89));
       }},
      {"another nonce",
       [&](identity::Nonce n) {
         n[0] ^= 1;
         return ann.sign(identity::challenge_payload(n, fingerprint, 90));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    const Response greeting = send(s, hello(ann, "Ann"));
    const auto& nonce = std::get<ServerMessage::Challenge>(greeting.messages.at(1).value).nonce;
    const ClientMessage bad{ClientMessage::AuthResponse{proto::WireSignature{c.sign(nonce)}}};
    // The text is the same whichever part was wrong, so the client does not learn which one it
    // was.
    EXPECT_EQ(send(s, bad), closed_with({DisconnectReason::KeyRefused{"authentication failed"}}));
    EXPECT_EQ(s.phase(), Phase::Closed);
    // The first failure closed the session: a second answer is never looked at.
    EXPECT_EQ(send(s, answer(ann, greeting)), kNothing);
  }
  EXPECT_TRUE(registry.key_sets().empty());
  EXPECT_FALSE(registry.is_dirty());
}

// Being registered already gives no right to enter: the allowlist is asked for known players and
// newcomers alike, and before a newcomer is registered.
TEST_F(HandshakeTest, EnforcedAllowlistRefusesKnownAndNewAlike) {
  Session known;
  join(known, ann, "Ann");
  registry.clear_dirty();
  allowlist.enforced = true;
  // The list holds somebody else, so it is not empty, yet neither Ann nor Bob is on it.
  allowlist.permitted.insert(orrvik_core::testing::uuid_n(5));

  for (const Identity* who : {&ann, &bob}) {
    Session s;
    const Response greeting = send(s, hello(*who, "Someone"));
    EXPECT_EQ(send(s, answer(*who, greeting)), closed_with({DisconnectReason::NotAllowlisted{}}));
  }
  EXPECT_FALSE(registry.is_dirty()) << "a refused newcomer is not registered";

  // The id follows from the root key alone, so a player can be listed before the first visit.
  allowlist.permitted.insert(bob.uuid_as_root());
  Session s;
  EXPECT_EQ(join(s, bob, "Bob").messages.size(), 1u);

  // With enforcement off the list is ignored, and someone who is not on it gets in.
  allowlist.enforced = false;
  Session anyone;
  EXPECT_EQ(join(anyone, person(3), "Cy").messages.size(), 1u);
}

TEST_F(HandshakeTest, RevokedRootCannotComeBackAsItsIdentity) {
  // Ann's identity was rebound by an operator to another key: her root is revoked, so
  // the lookup does not know it and it derives Ann's registered uuid as a new one.
  registry.insert_clean(KeySet(ann.public_key(), std::nullopt, 1));
  // Bob's key is now the only active one for Ann's identity, and her root stays in the set as
  // revoked.
  ASSERT_TRUE(registry.admin_rebind(ann.uuid_as_root(), bob.public_key(), 2).has_value());
  registry.clear_dirty();

  Session s;
  const Response greeting = send(s, hello(ann, "Ann"));
  // The signature itself is correct. The refusal comes from the derived id being taken already;
  // registering it as new would give the identity back to a revoked key.
  EXPECT_EQ(send(s, answer(ann, greeting)),
            closed_with({DisconnectReason::KeyRefused{"authentication failed"}}));
  EXPECT_FALSE(registry.is_dirty());
}

TEST_F(HandshakeTest, NewIdentitiesStopAtTheCapOrTheCallersRefusalAndKnownOnesStillSignIn) {
  // A registry loaded past a lowered cap: Ann and Bob are known, the cap is one.
  Session first;
  join(first, ann, "Ann");
  Session second;
  join(second, bob, "Bob");
  registry.clear_dirty();

  // newcomer_refusal is the reason the caller passes in the context, if any; text is what the
  // client should read.
  struct Case {
    const char* what;
    std::optional<std::string_view> newcomer_refusal;
    std::string text;
  };
  // The first case has no refusal from the caller and relies on the cap, the second the other way
  // round. The caller's words reach the client unchanged.
  const Case cases[] = {
      {"registry full", std::nullopt, std::string(registry::kRegistryFull)},
      {"address refused", "too many from there", "too many from there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only one cause is active at a time. With a refusal set, the cap goes up to kMaxIdentities,
    // so a full registry cannot be what turns Cy away.
    context.identity_cap = c.newcomer_refusal ? registry::kMaxIdentities : 1;
    context.newcomer_refusal = c.newcomer_refusal;
    Session s;
    const Response greeting = send(s, hello(person(3), "Cy"));
    EXPECT_EQ(send(s, answer(person(3), greeting)),
              closed_with({DisconnectReason::KeyRefused{c.text}}));
    EXPECT_EQ(registry.key_sets().size(), 2u);
    EXPECT_FALSE(registry.is_dirty()) << "a refused newcomer is not registered";

    // Ann signs in under the same cap and refusal that stopped Cy, because both apply only where a
    // new identity would have to be made.
    Session known;
    EXPECT_EQ(join(known, ann, "Ann").messages.size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Phases

TEST_F(HandshakeTest, MessagesOutOfPhaseAreRefusedWithTheirNames) {
  // A message in the wrong phase ends the session, and the reason names both the message and the
  // phase.
  struct Case {
    Phase phase;
    ClientMessage message;
    const char* text;
  };
  // The empty AuthResponse and ContentRequest do no harm to the cases: the phase is refused before
  // their contents matter. Hello and JoinWorld are refused once their step is over, so neither can
  // be repeated.
  const std::vector<Case> cases = {
      {Phase::AwaitingHello,
       {ClientMessage::JoinWorld{}},
       "JoinWorld is not valid in phase AwaitingHello"},
      {Phase::AwaitingHello,
       {ClientMessage::ContentRequest{}},
       "ContentRequest is not valid in phase AwaitingHello"},
      {Phase::AwaitingAuth, hello(ann, "Ann"), "Hello is not valid in phase AwaitingAuth"},
      {Phase::AwaitingAuth,
       {ClientMessage::ContentRequest{}},
       "ContentRequest is not valid in phase AwaitingAuth"},
      {Phase::AwaitingAuth, {ClientMessage::Chat{"hi"}}, "Chat is not valid in phase AwaitingAuth"},
      {Phase::Authenticated,
       {ClientMessage::ViewDistance{8, 4}},
       "ViewDistance is not valid in phase Authenticated"},
      {Phase::Authenticated,
       {ClientMessage::PlayerInput{}},
       "PlayerInput is not valid in phase Authenticated"},
      {Phase::Authenticated,
       {ClientMessage::AuthResponse{}},
       "AuthResponse is not valid in phase Authenticated"},
      {Phase::InWorld, hello(ann, "Ann"), "Hello is not valid in phase InWorld"},
      {Phase::InWorld,
       {ClientMessage::AuthResponse{}},
       "AuthResponse is not valid in phase InWorld"},
      {Phase::InWorld, {ClientMessage::JoinWorld{}}, "JoinWorld is not valid in phase InWorld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Session s;
    // Needs a new session per case, since the refusal closes it. Ann signs in again through the
    // shared registry as a known player.
    into(s, c.phase);
    EXPECT_EQ(send(s, c.message), closed_with({DisconnectReason::Rejected{c.text}}));
    EXPECT_EQ(s.phase(), Phase::Closed);
  }
}

// The session only decides whether these may be sent now; answering them is up to the caller.
// ContentRequest is allowed from Authenticated on, ViewDistance only in the world.
TEST_F(HandshakeTest, ContentRequestAndViewDistanceAreLeftToTheCaller) {
  const ClientMessage content{ClientMessage::ContentRequest{{proto::Bytes32{}}}};
  for (const Phase phase : {Phase::Authenticated, Phase::InWorld}) {
    Session s;
    into(s, phase);
    EXPECT_EQ(send(s, content), kNothing);
    // A closed session would give the same empty answer, so the phase has to be checked as well.
    EXPECT_EQ(s.phase(), phase);
  }
  Session s;
  into(s, Phase::InWorld);
  EXPECT_EQ(send(s, {ClientMessage::ViewDistance{8, 4}}), kNothing);
  EXPECT_EQ(s.phase(), Phase::InWorld);
}

TEST_F(HandshakeTest, RetiredBlockDeltaClosesInEveryPhase) {
  // Well formed, so it gets past validation and is refused for being retired.
  const ClientMessage delta{ClientMessage::BlockDelta{{proto::Edit::Block{{1, 2, 3}, 4}}}};
  // Seven F digits are 7 x 4 = 28 set bits, one more than the 27 allowed.
  const ClientMessage overfull{
      ClientMessage::BlockDelta{{proto::Edit::Partial{{1, 2, 3}, 4, 0xFFFFFFF}}}};
  for (const Phase phase :
       {Phase::AwaitingHello, Phase::AwaitingAuth, Phase::Authenticated, Phase::InWorld}) {
    SCOPED_TRACE(name(phase));
    Session s;
    into(s, phase);
    // The text is the same in all four phases, so the retired message is caught before the phase
    // rules could call it invalid there.
    EXPECT_EQ(send(s, delta), closed_with({DisconnectReason::Rejected{
                                  "BlockDelta was retired in Task 09; use StartDig or Place"}}));
    // Validation comes first: 28 cells is a broken message, not merely a retired one.
    Session t;
    into(t, phase);
    EXPECT_EQ(
        send(t, overfull),
        closed_with({DisconnectReason::Rejected{"occupancy is 28 bytes, over the 27-byte limit"}}));
  }
}

TEST_F(HandshakeTest, ValidationRefusalClosesWithItsText) {
  Session s;
  into(s, Phase::InWorld);
  // 513 is the first length over the limit of 512. Chat is allowed in this phase, so only its
  // length can be at fault.
  const Response r = send(s, {ClientMessage::Chat{std::string(513, 'a')}});
  EXPECT_EQ(
      r, closed_with({DisconnectReason::Rejected{"chat is 513 bytes, over the 512-byte limit"}}));
  ASSERT_EQ(r.messages.size(), 1u);
  // Pins the place of Rejected among the reasons; inserting or moving an alternative before it
  // would change the index.
  EXPECT_EQ(std::get<ServerMessage::Disconnect>(r.messages[0].value).reason.value.index(), 5u);

  // Before any phase check: an empty name in the first Hello.
  Session first;
  EXPECT_EQ(
      send(first, hello(ann, "")),
      closed_with({DisconnectReason::Rejected{"display_name is 0 bytes, over the 32-byte limit"}}));
}

// A client may leave in any phase and is not sent a Disconnect in return.
TEST_F(HandshakeTest, ClientDisconnectClosesQuietlyAndClosedStaysSilent) {
  for (const Phase phase :
       {Phase::AwaitingHello, Phase::AwaitingAuth, Phase::Authenticated, Phase::InWorld}) {
    SCOPED_TRACE(name(phase));
    Session s;
    into(s, phase);
    EXPECT_EQ(send(s, {ClientMessage::Disconnect{}}), kClosedQuietly);
    EXPECT_EQ(s.phase(), Phase::Closed);
    // The 600-byte chat would fail validation in an open session. Getting no answer shows that the
    // closed phase is checked before anything else, and a second Disconnect does not close again.
    for (const ClientMessage& m : {ClientMessage{ClientMessage::Disconnect{}}, hello(ann, "Ann"),
                                   ClientMessage{ClientMessage::Chat{std::string(600, 'x')}},
                                   ClientMessage{ClientMessage::CancelDig{}}}) {
      EXPECT_EQ(send(s, m), kNothing);
    }
  }
}

// ---------------------------------------------------------------------------
// In the world

TEST_F(HandshakeTest, InWorldMessagesBecomeRequests) {
  const SubNodePos cell{1, -1, 0};
  // 0x7FFFFFF is 27 set bits, the most that validation lets through, so this shape is as full as
  // it can be.
  const ClientMessage::Place place{.at = cell,
                                   .material = 7,
                                   .shape = 0x7FFFFFF,
                                   .face = {0, 1, 0},
                                   .detail = "engraved",
                                   .cells = {}};
  const ClientMessage::PlayerInput input{
      .seq = 5, .movement = {1, 0, 0}, .yaw = 0.25f, .pitch = 0.1f, .flags = 9};
  const ClientMessage::DialogEvent dialog{.form = "chest",
                                          .event = {proto::DialogEvent::Toggled{"lock", true}}};
  // Pairs a message with the action it should turn into.
  struct Case {
    ClientMessage message;
    Action action;
  };
  // StartDig and CancelDig share one action: Dig with a cell starts and Dig without one stops.
  // Place, DialogEvent and PlayerInput are carried over whole, so the same object stands on both
  // sides. An empty tool or target must stay empty, not turn into a default.
  const std::vector<Case> cases = {
      {{ClientMessage::Chat{"hello there"}}, {Action::Chat{"hello there"}}},
      {{ClientMessage::StartDig{cell}}, {Action::Dig{cell}}},
      {{ClientMessage::CancelDig{}}, {Action::Dig{std::nullopt}}},
      {{ClientMessage::SelectTool{"axe"}}, {Action::SelectTool{"axe"}}},
      {{ClientMessage::SelectTool{std::nullopt}}, {Action::SelectTool{std::nullopt}}},
      {{place}, {place}},
      {{ClientMessage::Use{cell}}, {Action::Use{cell}}},
      {{ClientMessage::Use{std::nullopt}}, {Action::Use{std::nullopt}}},
      {{ClientMessage::Punch{300}}, {Action::Punch{300}}},
      {{ClientMessage::Action{"base:wave", true}}, {Action::KeyAction{"base:wave", true}}},
      {{dialog}, {dialog}},
      {{ClientMessage::SwapOffhand{2}}, {Action::SwapOffhand{2}}},
      {{ClientMessage::SelectSlot{5}}, {Action::SelectSlot{5}}},
      {{ClientMessage::SetSetting{"base:fov", 3}}, {Action::SetSetting{"base:fov", 3}}},
      {{input}, {input}},
  };
  // One session serves all the cases, which also shows that no action leaves state behind that
  // spoils the next.
  Session s;
  into(s, Phase::InWorld);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.value.index());
    const Response r = send(s, c.message);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(r.close);
    // Has to be an ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(r.action);
    // Compared before the whole value, so a wrong kind of action can be told from a wrong field.
    EXPECT_EQ(r.action->value.index(), c.action.value.index());
    EXPECT_EQ(*r.action, c.action);
  }
  EXPECT_EQ(s.phase(), Phase::InWorld);
}

// ---------------------------------------------------------------------------
// Keys in the world

class KeyRequestTest : public HandshakeTest {
 protected:
  /// Ann in the world with a handshake-made identity (a root without successor).
  void SetUp() override {
    into(s, Phase::InWorld);
    // The id is set only once the player has signed in, so this must come after into.
    uuid = *s.uuid();
  }

  ClientMessage add_key(const Identity& signer, const Identity& key,
                        std::optional<identity::keyset::Commitment> next = std::nullopt) const {
    // The signer need not belong to the identity, which lets a test send a correct signature from
    // a stranger. The message names the signer's key, since an identity can have several that may
    // sign.
    const auto sig = signer.sign(identity::keyset::add_key_payload(uuid, key.public_key(), next));
    return {ClientMessage::AddKey{key.public_key().bytes(), next, proto::WireSignature{sig},
                                  signer.public_key().bytes()}};
  }

  ClientMessage rotate(const Identity& old_key, const Identity& new_key) const {
    // Unlike AddKey, the message has no field for the signer: the session takes the key it proved
    // at sign-in as the one to be replaced. The signature has to come from that key.
    const auto sig =
        old_key.sign(identity::keyset::rotation_payload(uuid, new_key.public_key(), std::nullopt));
    return {ClientMessage::RotateKey{new_key.public_key().bytes(), std::nullopt,
                                     proto::WireSignature{sig}}};
  }

  Session s;
  identity::PlayerUuid uuid;
};

TEST_F(KeyRequestTest, AddKeySignedByTheRoot) {
  const Identity laptop = person(20);
  // Success is silent, so the registry is the only place where the effect can be seen.
  EXPECT_EQ(send(s, add_key(ann, laptop)), kNothing);
  EXPECT_EQ(registry.identity_of(laptop.public_key()), uuid);
  EXPECT_EQ(registry.key_sets().at(uuid).keys().at(laptop.public_key()).added_at, kNow);
  EXPECT_EQ(s.phase(), Phase::InWorld);
}

// A refused request leaves the player in the world with the keys as they were. Closing would throw
// a player out over a mistake in managing keys.
TEST_F(KeyRequestTest, RefusedKeyRequestsKeepTheSessionInTheWorld) {
  proto::Bytes32 identity_point{};
  identity_point[0] = 0x01;
  // Starts as a correct request and then has one field replaced. The signature no longer fits
  // either, but the text shows that decoding the key fails first.
  ClientMessage bad_new = add_key(ann, person(20));
  std::get<ClientMessage::AddKey>(bad_new.value).new_key = identity_point;
  ClientMessage bad_signer = add_key(ann, person(20));
  std::get<ClientMessage::AddKey>(bad_signer.value).signer = identity_point;
  ClientMessage bad_rotation = rotate(ann, person(21));
  std::get<ClientMessage::RotateKey>(bad_rotation.value).new_key = identity_point;

  struct Case {
    const char* what;
    ClientMessage message;
    std::string text;
  };
  // The last three have proper keys and signatures, so the registry's own rules refuse them: Bob's
  // key is not one of Ann's, Ann's key is there already, and her root never committed to a
  // successor. A prefix tells which kind of request was refused.
  const std::vector<Case> cases = {
      {"malformed new key", bad_new, "malformed key or signature"},
      {"malformed signer", bad_signer, "malformed key or signature"},
      {"malformed successor", bad_rotation, "malformed key or signature"},
      {"signer outside the identity", add_key(bob, person(20)),
       "key addition refused: the request is not signed by an authorised key for this identity"},
      {"key already authorised", add_key(ann, ann),
       "key addition refused: that key is already authorised for this identity"},
      {"root without successor", rotate(ann, person(21)),
       "rotation refused: this key has no pre-committed successor and therefore cannot be "
       "rotated. Add a new key signed by an existing one, or ask an admin for a rebind."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Does not reuse the earlier refusal's outcome: all cases run in one session, which works only
    // because none of them closes it.
    EXPECT_EQ(send(s, c.message), refused_open(c.text));
    EXPECT_EQ(s.phase(), Phase::InWorld);
  }
  // Only Ann's root is there, so neither person(20) nor person(21) got in.
  EXPECT_EQ(registry.key_sets().at(uuid).keys().size(), 1u);
  // Still in the world: requests keep flowing.
  EXPECT_TRUE(send(s, {ClientMessage::CancelDig{}}).action);
}

// Does without the fixture, because the handshake makes keys that have no successor. Here the
// player is loaded with a commitment, so that the first rotation can succeed.
TEST(KeyRotationTest, SecondRotationNamesTheRevokedSessionKey) {
  // A known player whose key committed to a successor.
  const Identity old_key = person(30);
  const Identity next = person(31);
  const Identity after = person(32);
  IdentityRegistry registry;
  // The commitment covers next only, so after is never an allowed successor of this key.
  registry.insert_clean(KeySet(old_key.public_key(), commitment_of(next.public_key()), 1));
  const identity::PlayerUuid uuid = old_key.uuid_as_root();

  proto::Bytes32 fingerprint{};
  SessionContext context;
  context.fingerprint = fingerprint;
  // One place is enough, as the session does not add the player to players_online.
  context.max_players = 1;
  context.now = kNow;
  const identity::SelfSovereign auth;
  Session s;
  auto send = [&](const ClientMessage& m) { return s.handle(m, context, auth, registry); };

  const Response greeting = send(hello(old_key, "Old"));
  // Refers into greeting, which therefore has to stay alive until the answer is signed.
  const auto& nonce = std::get<ServerMessage::Challenge>(greeting.messages.at(1).value).nonce;
  send({ClientMessage::AuthResponse{
      proto::WireSignature{old_key.sign(identity::challenge_payload(nonce, fingerprint, 90))}}});
  send({ClientMessage::JoinWorld{}});
  ASSERT_EQ(s.phase(), Phase::InWorld);

  // Signs with old_key whatever the target, as a client would that keeps using the key it signed
  // in with.
  auto rotate_to = [&](const Identity& key) {
    const auto sig =
        old_key.sign(identity::keyset::rotation_payload(uuid, key.public_key(), std::nullopt));
    return ClientMessage{ClientMessage::RotateKey{key.public_key().bytes(), std::nullopt,
                                                  proto::WireSignature{sig}}};
  };
  // The rotation succeeds: next becomes active, old_key is revoked at kNow, and the session stays
  // open without a reply.
  EXPECT_EQ(send(rotate_to(next)), kNothing);
  EXPECT_EQ(registry.identity_of(next.public_key()), uuid);
  EXPECT_FALSE(registry.identity_of(old_key.public_key()));
  EXPECT_EQ(registry.key_sets().at(uuid).keys().at(old_key.public_key()).revoked_at, kNow);
  EXPECT_EQ(s.public_key(), old_key.public_key()) << "the session keeps the key it proved";

  // The session still stands for old_key, which is revoked by now. The key after would fail the
  // commitment as well, but the revocation is what gets reported, and the player stays in the
  // world.
  EXPECT_EQ(send(rotate_to(after)),
            refused_open("rotation refused: the signing key has been revoked"));
  EXPECT_EQ(s.phase(), Phase::InWorld);
}

}  // namespace
}  // namespace orrvik_core::session
