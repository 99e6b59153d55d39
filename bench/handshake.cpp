// One whole handshake, Hello to JoinWorld: the server's nonce, the client's challenge
// signature, the server's key decoding and strict verification, the identity and name
// work in the registry, and the fifteen content messages (over small tables).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/identity/identity.h"
#include "core/session/registry.h"
#include "core/session/session.h"
#include "tests/core/support/people.h"

namespace bench_handshake {

namespace {

using namespace orrvik_core;
using proto::ClientMessage;
using proto::ServerMessage;
using session::Response;
using session::Session;
using session::SessionContext;
using session::registry::IdentityRegistry;

struct Server {
  proto::Bytes32 fingerprint{};
  std::vector<proto::MaterialDef> materials = std::vector<proto::MaterialDef>(40);
  std::vector<proto::ToolDef> tools = std::vector<proto::ToolDef>(8);
  SessionContext context;
  identity::SelfSovereign auth;

  Server() {
    fingerprint.fill(0xF1);
    context.fingerprint = fingerprint;
    context.max_players = 100;
    context.now = 1'700'000'000;
    context.materials = materials;
    context.tools = tools;
    for (std::size_t i = 0; i < materials.size(); ++i) {
      materials[i].id = static_cast<MaterialId>(i + 1);
      materials[i].name = "base:material_" + std::to_string(i);
    }
  }

  /// Hello, the signed answer and JoinWorld, as client and server do them.
  void handshake(const identity::Identity& who, IdentityRegistry& registry) const {
    Session s;
    const Response greeting = s.handle({ClientMessage::Hello{90, who.public_key().bytes(), "Ann"}},
                                       context, auth, registry);
    const auto& nonce = std::get<ServerMessage::Challenge>(greeting.messages[1].value).nonce;
    const identity::Signature sig = who.sign(identity::challenge_payload(nonce, fingerprint, 90));
    benchmark::DoNotOptimize(s.handle({ClientMessage::AuthResponse{proto::WireSignature{sig}}},
                                      context, auth, registry));
    benchmark::DoNotOptimize(s.handle({ClientMessage::JoinWorld{}}, context, auth, registry));
    if (s.phase() != session::Phase::InWorld) std::abort();
  }
};

// A player the server knows: the key resolves through the registry's index.
void BM_HandshakeKnownPlayer(benchmark::State& state) {
  const Server server;
  const identity::Identity who = testing::person(1);
  IdentityRegistry registry;
  server.handshake(who, registry);
  for (auto _ : state) server.handshake(who, registry);
}
BENCHMARK(BM_HandshakeKnownPlayer);

// A first visit: a new identity and a new name binding each time.
void BM_HandshakeNewPlayer(benchmark::State& state) {
  const Server server;
  const identity::Identity who = testing::person(1);
  for (auto _ : state) {
    IdentityRegistry registry;
    server.handshake(who, registry);
  }
}
BENCHMARK(BM_HandshakeNewPlayer);

}  // namespace

}  // namespace bench_handshake
