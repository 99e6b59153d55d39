// Untrusted identity inputs: a presented public key and signature (network), a uuid text
// (console, scripts) and stored key rows. Never a crash or over-read; what is accepted
// holds together.
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/identity/identity.h"
#include "core/base/uuid.h"
#include "core/persist/session_store.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_identity {

using namespace orrvik_core;

void check(bool ok) {
  if (!ok) std::abort();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  // A uuid text: accepted exactly when it is 64 hex digits, and then it round-trips.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto uuid = identity::PlayerUuid::from_hex(text)) {
    check(size == 64);
    const auto again = identity::PlayerUuid::from_hex(uuid->to_hex());
    check(again.has_value() && *again == *uuid);
  }

  // A key, then a signature over the rest: the key must stay what was given.
  if (const auto key = identity::public_key_from_bytes(in.first(std::min<std::size_t>(size, 32)))) {
    check(std::equal(key->bytes().begin(), key->bytes().end(), in.begin()));
    const auto rest = in.subspan(32);
    const auto signature = rest.first(std::min<std::size_t>(rest.size(), 64));
    const auto message = rest.subspan(signature.size());
    (void)identity::verify_strict(key->bytes(), message, signature);
  }

  // Stored rows cut from the input: every length is judged before it is used.
  std::vector<persist::StoredPlayerKey> rows;
  std::size_t at = 0;
  const auto take = [&](std::size_t n) {
    n = std::min(n, size - at);
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  };
  while (at < size && rows.size() < 8) {
    const std::uint8_t shape = data[at++];
    persist::StoredPlayerKey row;
    row.pubkey = take(shape & 0x3F);
    if (shape & 0x40) row.next_key_hash = take(at < size ? data[at] % 40 : 0);
    if (shape & 0x80) row.added_by_pubkey = take(32);
    row.added_at = static_cast<std::int64_t>(shape);
    rows.push_back(std::move(row));
  }
  if (const auto keys = session::store::to_authorised_keys("fuzz", rows)) {
    check(keys->size() == rows.size());
    (void)identity::keyset::KeySet::from_stored(*keys);
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("identity", test_one_input);

}  // namespace fuzz_identity
