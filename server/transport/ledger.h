// The server's ledger: every collection, queue, buffer and time a peer can make the
// server hold, per connection and in total, each with its bound and why. The values are
// the named constants where the limited types live; this table only gathers them. A new
// thing a peer can grow gets its bound and a line here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orrvik_server::transport::endpoint {

/// One bound of the ledger.
struct Bound {
  std::string_view what;   // what a peer grows
  std::string_view scope;  // "per connection", "per player", "per identity", "in total"
  std::uint64_t limit = 0;
  std::string_view unit;  // "bytes", "items", "ms", ...
  std::string_view why;   // the one-line reason for the value
};

/// Every bound, grouped from the network edge inwards.
std::span<const Bound> server_ledger();

}  // namespace orrvik_server::transport::endpoint
