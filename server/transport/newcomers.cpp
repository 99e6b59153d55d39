/*
 * Limits new identities per address with a map of counting windows under one mutex. serve() asks
 * refusal() before the session decides a sign-in answer and calls made() only if the registry
 * grew. Each call locks separately; the registry lock serve() holds across both keeps another
 * sign-in from slipping between them.
 */
#include "server/transport/newcomers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace orrvik_server::transport::endpoint {

namespace {

/// The address without the brackets of an IPv6 address's display form.
std::string_view unbracketed(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    return address.substr(1, address.size() - 2);
  return address;
}

}  // namespace

bool Newcomers::is_loopback(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(unbracketed(address));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  const bool low_zero = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
  // A mapped address holds its IPv4 form in the last four bytes, so byte 12 is the first octet.
  if (low_zero && bytes[10] == 0xFF && bytes[11] == 0xFF) return bytes[12] == 127;  // mapped
  return low_zero && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 &&
         bytes[14] == 0 && bytes[15] == 1;
}

std::string Newcomers::counted_as(std::string_view address) {
  const std::string_view bare = unbracketed(address);
  const std::string text(bare);
  std::array<unsigned char, 16> bytes{};
  if (bare.find(':') == std::string_view::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
    return text;
  // Clearing the last 8 of 16 bytes leaves the 64-bit prefix, and inet_ntop then spells it one
  // way, so every host in it shares a key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()) == nullptr) return text;
  return std::string(out.data()) + "/64";
}

std::optional<std::string_view> Newcomers::refusal(std::string_view address,
                                                   Clock::time_point now) const {
  if (!count_loopback_ && is_loopback(address)) return std::nullopt;
  const std::string key = counted_as(address);
  std::lock_guard lock(mutex_);
  const auto at = windows_.find(key);
  // An ended window counts as absent but stays stored, as this method is const; made() restarts or
  // removes it.
  if (at == windows_.end() || now - at->second.start >= kNewIdentityWindow) return std::nullopt;
  if (at->second.made < kNewIdentitiesPerAddress) return std::nullopt;
  return kTooManyNewcomers;
}

void Newcomers::made(std::string_view address, Clock::time_point now) {
  if (!count_loopback_ && is_loopback(address)) return;
  std::string key = counted_as(address);
  std::lock_guard lock(mutex_);
  auto at = windows_.find(key);
  if (at != windows_.end() && now - at->second.start >= kNewIdentityWindow) {
    at->second = Window{now, 0};
  }
  if (at == windows_.end()) {
    // With 4096 live windows, dropping the oldest leaves 4095 and the insertion restores 4096.
    if (windows_.size() >= kNewcomerAddresses) {
      // Windows that ended go first; else the oldest, whose count matters least.
      std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= kNewIdentityWindow; });
      if (windows_.size() >= kNewcomerAddresses) {
        windows_.erase(std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
          return a.second.start < b.second.start;
        }));
      }
    }
    at = windows_.emplace(std::move(key), Window{now, 0}).first;
  }
  // Fresh and restarted windows begin at 0, so their first identity makes this 1.
  ++at->second.made;
}

std::size_t Newcomers::tracked() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace orrvik_server::transport::endpoint
