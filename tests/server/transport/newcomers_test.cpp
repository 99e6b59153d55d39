// The count of new identities by address: the allowance per window, IPv6 counted by its
// /64, and the bound on the addresses remembered.
#include "server/transport/newcomers.h"

#include <gtest/gtest.h>

#include <string>

namespace orrvik_server::transport::endpoint {
namespace {

using namespace std::chrono_literals;

TEST(Newcomers, AnAddressIsCountedAsItselfOrByItsSlash64) {
  struct Case {
    std::string_view address;
    std::string counted;
  };
  // The /64 keeps the first four groups, with or without brackets, so `[::1]` becomes `::/64`.
  // Text that is no address is counted under itself.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"[::1]", "::/64"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(Newcomers::counted_as(c.address), c.counted) << c.address;
}

TEST(Newcomers, TheHostsOwnLoopbackIsNotCountedUnlessAsked) {
  const auto now = Newcomers::Clock::time_point{} + 1000h;
  for (const bool counted : {false, true}) {
    Newcomers newcomers(counted);
    for (std::string_view address : {"127.0.0.1", "127.3.2.1", "[::1]", "[::ffff:127.0.0.1]"}) {
      ASSERT_TRUE(Newcomers::is_loopback(address)) << address;
      // The `<=` records one identity more than the allowance, so a counted address is sure to be
      // refused and only the flag can explain a pass.
      for (std::size_t i = 0; i <= kNewIdentitiesPerAddress; ++i) newcomers.made(address, now);
      EXPECT_EQ(newcomers.refusal(address, now).has_value(), counted) << address;
    }
  }
  // `[::2]` shares its /64 with `[::1]` yet is not loopback, so the whole address decides, not its
  // counted form. A mapped IPv4 address is judged by the IPv4 part.
  for (std::string_view address : {"10.0.0.1", "[::2]", "[2001:db8::1]", "[::ffff:10.0.0.1]"})
    EXPECT_FALSE(Newcomers::is_loopback(address)) << address;
}

TEST(Newcomers, AnAddressMakesItsAllowanceAWindowThenIsRefusedUntilTheWindowEnds) {
  Newcomers newcomers;
  const auto start = Newcomers::Clock::time_point{} + 1000h;
  for (std::size_t i = 0; i < kNewIdentitiesPerAddress; ++i) {
    ASSERT_FALSE(newcomers.refusal("[2001:db8::1]", start + 1min)) << i;
    // `refusal` only asks and `made` records, so each round asks first; the two hosts use up a
    // single allowance between them.
    newcomers.made(i % 2 ? "[2001:db8::1]" : "[2001:db8::2]", start + 1min);  // one /64
  }
  EXPECT_EQ(newcomers.refusal("[2001:db8::3]", start + 59min), kTooManyNewcomers);
  EXPECT_FALSE(newcomers.refusal("[2001:db8:0:1::1]", start + 59min)) << "another /64";
  EXPECT_FALSE(newcomers.refusal("10.0.0.1", start + 59min));
  // The window began at the first: an hour after it the address has its allowance again.
  EXPECT_FALSE(newcomers.refusal("[2001:db8::3]", start + 61min));
  // This opens a new window with a count of one. Had the used-up count carried over, the check a
  // minute later would be refused.
  newcomers.made("[2001:db8::3]", start + 61min);
  EXPECT_FALSE(newcomers.refusal("[2001:db8::3]", start + 62min));
}

TEST(Newcomers, TheAddressesRememberedAreBoundedOldestForgottenFirst) {
  Newcomers newcomers;
  const auto start = Newcomers::Clock::time_point{} + 1000h;
  // With its allowance used up, this address would still be refused two seconds later if it were
  // remembered, so a pass at the end proves it was dropped.
  for (std::size_t i = 0; i < kNewIdentitiesPerAddress; ++i) newcomers.made("10.0.0.1", start);
  for (std::size_t i = 0; i < kNewcomerAddresses + 10; ++i) {
    newcomers.made("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                   start + 1s);
  }
  EXPECT_EQ(newcomers.tracked(), kNewcomerAddresses);
  EXPECT_FALSE(newcomers.refusal("10.0.0.1", start + 2s)) << "the oldest window was forgotten";
}

}  // namespace
}  // namespace orrvik_server::transport::endpoint
