// Identity costs: the client's challenge signature and the server's strict check of it
// (one each per handshake), finding a key's identity among 100,000, and one flush of
// 1,000 changed identities into the world database.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "bench/smoke.h"
#include "core/world/material.h"
#include "core/persist/schema.h"
#include "core/persist/world_db.h"
#include "core/session/registry.h"
#include "core/persist/session_store.h"
#include "tests/core/support/people.h"

namespace bench_identity {

namespace {

using namespace orrvik_core;
using identity::Identity;
using identity::keyset::KeySet;
using session::registry::IdentityRegistry;

// The version is part of the signed payload, so signing and checking have to be given the same
// value for a signature to verify.
constexpr std::uint32_t kProtocolVersion = 90;

identity::Nonce nonce() {
  identity::Nonce n;
  // A fixed pattern gives the same nonce on each run. The cast keeps the low byte of the product,
  // so an index of 20 would give 260, stored as 4.
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i * 13);
  return n;
}

/// A distinct deterministic identity per index (the seed holds the index).
Identity numbered(std::uint32_t i) {
  std::array<std::uint8_t, 32> seed{};
  // The index is written low byte first: 258 gives seed[0] = 2 and seed[1] = 1. All 32 bits are
  // kept, so two different indices cannot share a seed; the constant last byte is the same for
  // each of them.
  for (std::size_t b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
  seed[31] = 0x5E;
  return Identity::from_seed(seed);
}

void BM_SignChallenge(benchmark::State& state) {
  const Identity me = testing::person(1);
  const identity::Nonce n = nonce();
  const std::vector<std::uint8_t> fingerprint(32, 0xF1);
  for (auto _ : state) {
    // The payload is built inside the loop, so the time covers assembling it as well as signing
    // it.
    benchmark::DoNotOptimize(
        me.sign(identity::challenge_payload(n, fingerprint, kProtocolVersion)));
  }
}
BENCHMARK(BM_SignChallenge);

// What the server does with a Hello's key and the AuthResponse: decode the key, verify.
void BM_VerifyChallenge(benchmark::State& state) {
  const Identity me = testing::person(1);
  const identity::Nonce n = nonce();
  const std::vector<std::uint8_t> fingerprint(32, 0xF1);
  const identity::Signature signature =
      me.sign(identity::challenge_payload(n, fingerprint, kProtocolVersion));
  const auto& key_bytes = me.public_key().bytes();
  for (auto _ : state) {
    // The key is decoded again on each pass because its cost belongs to the measurement; moving
    // this above the loop would leave the verification alone.
    const auto key = identity::public_key_from_bytes(key_bytes);
    benchmark::DoNotOptimize(
        identity::verify_challenge(*key, n, fingerprint, kProtocolVersion, signature));
  }
}
BENCHMARK(BM_VerifyChallenge);

void BM_LookupAmong100k(benchmark::State& state) {
  const std::uint32_t kIdentities = orrvik_bench::smoke_sized(100'000u, 1'000u);
  IdentityRegistry registry;
  std::vector<identity::PublicKey> keys;
  keys.reserve(kIdentities);
  for (std::uint32_t i = 0; i < kIdentities; ++i) {
    // The public keys are kept so that the timed loop only looks them up and never derives one.
    keys.push_back(numbered(i).public_key());
    registry.insert_clean(KeySet(keys.back(), std::nullopt, 1));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.identity_of(keys[i]));
    // 7919 is a prime that divides neither 100,000 nor 1,000, so the walk visits each key once
    // before it repeats. With 1,000 keys it goes 0, 919, 838, 757.
    i = (i + 7919) % kIdentities;  // hop around the map
  }
}
BENCHMARK(BM_LookupAmong100k);

void BM_Flush1000Identities(benchmark::State& state) {
  constexpr std::uint32_t kIdentities = 1'000;
  // The process id keeps two runs at the same time out of each other's database, and clearing the
  // directory first removes what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orrvik_bench_identity_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "world.sqlite";
  material::Registry materials;
  auto db =
      persist::WorldDb::from_connection(*persist::schema::open_connection(path), path, materials);
  if (!db) {
    state.SkipWithError("could not open the world database");
    return;
  }

  // The key sets are made once up front, because deriving 1,000 keys on each pass would be slow
  // even with the clock stopped.
  std::vector<KeySet> sets;
  for (std::uint32_t i = 0; i < kIdentities; ++i) {
    sets.emplace_back(numbered(i).public_key(), std::nullopt, 1);
  }
  IdentityRegistry registry;
  for (auto _ : state) {
    // Each flush needs changed identities to write, so all 1,000 are inserted again before it,
    // outside the timing. The keys stay the same, so from the second pass on the flush meets
    // identities that the database already holds.
    state.PauseTiming();
    for (const KeySet& set : sets) registry.insert(set);  // marks each identity changed
    state.ResumeTiming();
    const auto flushed = session::store::flush(*db, registry);
    if (!flushed) state.SkipWithError("flush failed");
  }
  // One pass counts as 1,000 items, so the reported rate is identities per second, not flushes per
  // second.
  state.SetItemsProcessed(state.iterations() * kIdentities);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Flush1000Identities)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_identity
