// Arbitrary client frames through one connection's session, from any phase: never a
// crash or a hang, and the answers keep their rules (a close is final and a closed
// session stays silent; a request comes without messages).
//
// Input: byte 0 picks the phase the session is driven into with a real handshake
// (0 AwaitingHello to 3 InWorld); then frames, each a length byte and that many bytes of
// payload.
#include <cstdlib>

#include "core/proto/client.h"
#include "core/session/session.h"
#include "tests/core/support/people.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_session {

using namespace orrvik_core;
using proto::ClientMessage;
using proto::ServerMessage;
using session::Phase;
using session::Response;
using session::Session;

void check(bool ok) {
  if (!ok) std::abort();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const identity::Identity player = testing::person(1);
  const identity::SelfSovereign auth;
  session::registry::IdentityRegistry registry;
  session::SessionContext context;
  context.max_players = 4;
  context.now = 1;
  // A fixed nonce keeps runs repeatable.
  Session s([](std::span<std::uint8_t, identity::kSeedSize> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return true;
  });
  auto send = [&](const ClientMessage& m) { return s.handle(m, context, auth, registry); };

  const unsigned target = data[0] & 3u;
  if (target >= 1) {
    const Response greeting = send({ClientMessage::Hello{90, player.public_key().bytes(), "Fuzz"}});
    check(greeting.messages.size() == 2);
  }
  if (target >= 2) {
    identity::Nonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    const auto sig = player.sign(identity::challenge_payload(nonce, context.fingerprint, 90));
    check(send({ClientMessage::AuthResponse{proto::WireSignature{sig}}}).messages.size() == 15);
  }
  if (target >= 3) send({ClientMessage::JoinWorld{}});

  std::size_t at = 1;
  while (at < size) {
    const std::size_t len = data[at++];
    if (len > size - at) break;
    const auto message = proto::decode<ClientMessage>({data + at, len});
    at += len;
    if (!message) continue;
    const bool was_closed = s.phase() == Phase::Closed;
    const Response r = send(*message);
    if (was_closed) check(r == Response{});
    if (r.close) check(s.phase() == Phase::Closed);
    if (r.action) check(r.messages.empty() && !r.close);
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("session", test_one_input);

}  // namespace fuzz_session
