/*
 * Turns address text into a value and back, and tests for loopback. Parsing splits off the port at
 * the last colon, then reads a bracketed host as IPv6 and anything else as four strict decimal
 * octets; a part that fails makes the whole result empty. Printing puts the brackets back, so its
 * output parses again.
 */
#include "net/socket_addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace orrvik_server {
namespace {

/// A decimal number of at most `max` with no sign and no leading zero.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  // A lone "0" passes, while "00" and "080" do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches digits that overflow 32 bits, such as "4294967296", before `value` is
  // compared.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

/// Exactly four dot-separated decimal octets.
std::optional<std::array<std::uint8_t, 4>> ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const bool last = i + 1 == octets.size();
    // The last octet takes all the remaining text, so in "1.2.3.4.5" it is "4.5", which `decimal`
    // refuses for its dot.
    const std::size_t end = last ? text.size() : text.find('.');
    if (end == std::string_view::npos) return std::nullopt;
    const auto octet = decimal(text.substr(0, end), 255);
    if (!octet) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(*octet);
    if (!last) text.remove_prefix(end + 1);
  }
  return octets;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr addr;
  // The other 12 bytes stay zero, so equal IPv4 addresses compare equal over the whole array.
  std::copy(octets.begin(), octets.end(), addr.bytes.begin());
  addr.port = port;
  return addr;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // IPv6 has colons of its own; "[::1]" without a port yields "1]" here and fails as a number.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // `inet_pton` needs a terminated string, which a view into `text` is not.
    const std::string inner(host.substr(1, host.size() - 2));
    SocketAddr addr;
    addr.v6 = true;
    addr.port = static_cast<std::uint16_t>(*port);
    if (inet_pton(AF_INET6, inner.c_str(), addr.bytes.data()) != 1) return std::nullopt;
    return addr;
  }
  const auto octets = ipv4(host);
  if (!octets) return std::nullopt;
  return v4(*octets, static_cast<std::uint16_t>(*port));
}

std::string SocketAddr::text() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return fmt::format("[{}]:{}", buffer, port);
}

bool SocketAddr::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

}  // namespace orrvik_server
