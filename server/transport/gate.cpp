/*
 * Counts connections under one mutex and hands out a move-only pass for each one admitted. `enter`
 * checks both caps and records the attempt under its remote and its address. `signed_in` removes
 * it from the address count while its place in the total stays taken. Destroying the pass gives
 * that place back through `leave`. Each pass shares ownership of the gate, so the gate outlives
 * the connections it counts.
 */
#include "server/transport/gate.h"

#include <utility>

namespace orrvik_server::transport::endpoint {

ConnectionGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::move(other.gate_)), remote_(std::move(other.remote_)) {}

ConnectionGate::Pass& ConnectionGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The place held so far is given back before the other one is taken over, as overwriting it
    // would leave it counted for good. The self-check keeps an assignment to itself from giving up
    // its own place.
    if (gate_) gate_->leave(remote_);
    gate_ = std::move(other.gate_);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

ConnectionGate::Pass::~Pass() {
  if (gate_) gate_->leave(remote_);
}

std::shared_ptr<ConnectionGate> ConnectionGate::make(std::size_t max_connections,
                                                     std::size_t per_address) {
  // Uses `new` because `make_shared` cannot reach the private constructor. The gate must be owned
  // by a `shared_ptr` for `shared_from_this` in `enter` to work.
  return std::shared_ptr<ConnectionGate>(new ConnectionGate(max_connections, per_address));
}

std::string_view ConnectionGate::address_of(std::string_view remote) {
  // Searches from the end, because an IPv6 address contains colons itself. Text without a colon is
  // returned whole, and the result points into the caller's string.
  const auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::optional<ConnectionGate::Pass> ConnectionGate::enter(const std::string& remote,
                                                          std::string* refusal) {
  const std::string_view address = address_of(remote);
  std::lock_guard lock(mutex_);
  if (held_ >= max_connections_) {
    if (refusal) *refusal = "the server holds its most connections";
    return std::nullopt;
  }
  auto at = signing_.find(address);
  // An address without an entry has nobody signing in. With a cap of 2, the third attempt is
  // refused while two are pending.
  if (at != signing_.end() && at->second >= per_address_) {
    if (refusal) *refusal = "too many connections from this address are signing in";
    return std::nullopt;
  }
  // A second attempt from the same address and port replaces nothing: it counts apart.
  if (!unsigned_.emplace(remote, std::string(address)).second) {
    // Neither count has been raised yet, so this refusal has nothing to undo.
    if (refusal) *refusal = "a connection from this address and port is signing in";
    return std::nullopt;
  }
  if (at == signing_.end()) at = signing_.emplace(std::string(address), 0).first;
  ++at->second;
  ++held_;
  // Built while the mutex is held, so a temporary pass must be empty once moved from: a destructor
  // that called `leave` here would lock the same mutex again.
  return Pass(shared_from_this(), remote);
}

void ConnectionGate::signed_in(const std::string& remote) {
  std::lock_guard lock(mutex_);
  const auto entry = unsigned_.find(remote);
  if (entry == unsigned_.end()) return;
  const auto at = signing_.find(entry->second);
  // An address is dropped at zero, so the map holds just those with someone signing in.
  if (at != signing_.end() && --at->second == 0) signing_.erase(at);
  unsigned_.erase(entry);
}

void ConnectionGate::leave(const std::string& remote) {
  // Called before the lock below, because it takes the same mutex, which is not recursive. It
  // clears the sign-in count of a connection that ended before its client signed in.
  signed_in(remote);
  std::lock_guard lock(mutex_);
  --held_;
}

std::size_t ConnectionGate::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ConnectionGate::signing_in(std::string_view address) const {
  std::lock_guard lock(mutex_);
  const auto at = signing_.find(address);
  return at == signing_.end() ? 0 : at->second;
}

}  // namespace orrvik_server::transport::endpoint
