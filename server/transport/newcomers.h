// How fast one address may make new identities. Every identity the server ever made is
// kept in the world and loaded at each start, so a host that signs in with fresh keys over
// and over grows the database, the start time and the memory of every later run; an
// address may make a few an hour, as a household or a classroom behind one router does.
// IPv6 addresses count by their /64 prefix, which one host usually holds whole. The host's
// own loopback addresses are not counted: they reach only the machine itself, whose
// operator runs the server (and its tests and benchmarks play many visitors from there).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orrvik_server::transport::endpoint {

/// New identities one address may make in one window.
inline constexpr std::size_t kNewIdentitiesPerAddress = 32;
/// The window those are counted in.
inline constexpr std::chrono::minutes kNewIdentityWindow{60};
/// Addresses whose window is remembered at once; past it the oldest window is forgotten.
inline constexpr std::size_t kNewcomerAddresses = 4096;
/// The refusal's text, shown to the player.
inline constexpr std::string_view kTooManyNewcomers =
    "too many new players have come from your address lately; try again in an hour";

class Newcomers {
 public:
  using Clock = std::chrono::steady_clock;

  /// `count_loopback`: loopback addresses are counted as any other (for tests).
  explicit Newcomers(bool count_loopback = false) : count_loopback_(count_loopback) {}

  /// The refusal for a new identity from `address` (as `ConnectionGate::address_of`
  /// gives it) at `now`, or none while its window has room.
  [[nodiscard]] std::optional<std::string_view> refusal(std::string_view address,
                                                        Clock::time_point now) const;
  /// Counts a new identity made from `address` at `now`.
  void made(std::string_view address, Clock::time_point now);

  /// Addresses whose window is remembered (for tests).
  std::size_t tracked() const;

  /// The address `address` is counted under: itself, or an IPv6 address's /64 prefix.
  static std::string counted_as(std::string_view address);
  /// Whether `address` is one of the host's loopback addresses (127.0.0.0/8, ::1, or
  /// those as IPv4-mapped IPv6).
  static bool is_loopback(std::string_view address);

 private:
  struct Window {
    Clock::time_point start;  // when its first identity was made
    std::size_t made = 0;     // identities made since
  };
  const bool count_loopback_;                            // loopback counted (tests)
  mutable std::mutex mutex_;                             // guards `windows_`
  std::map<std::string, Window, std::less<>> windows_;  // counted address -> its window
};

}  // namespace orrvik_server::transport::endpoint
