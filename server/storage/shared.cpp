// The storage service: each call one `ModStorage` operation under the lock.
#include "server/storage/shared.h"

#include <utility>

namespace orrvik_server::storage {

// Gives callers locked access to the one store: reading calls share the lock and `set` takes it
// for writing. Each call holds its guard until the result is built, so what it returns outlives
// the lock.
Shared::Shared(SharedStorage storage) : storage_(std::move(storage)) {}

std::optional<Value> Shared::get(std::string_view mod_id, std::string_view key) {
  const auto store = storage_->read();
  if (!store) return std::nullopt;
  return (*store)->get(mod_id, key);
}

std::expected<void, QuotaExceeded> Shared::set(std::string_view mod_id, std::string_view key,
                                               std::optional<Value> value) {
  auto store = storage_->write();
  if (!store) return {};
  return (*store)->set(mod_id, key, std::move(value));
}

// The lock is released on return, so another writer may use up the room before a following `set`,
// which checks the quota again itself.
std::expected<void, QuotaExceeded> Shared::room(std::string_view mod_id, std::string_view key,
                                                std::uint64_t bytes) {
  const auto store = storage_->read();
  if (!store) return {};
  return (*store)->room(mod_id, key, bytes);
}

std::vector<std::string> Shared::keys(std::string_view mod_id, std::string_view prefix) {
  const auto store = storage_->read();
  if (!store) return {};
  // An unknown mod and a mod without matching keys both give an empty list here.
  return (*store)->keys(mod_id, prefix).value_or(std::vector<std::string>{});
}

}  // namespace orrvik_server::storage
