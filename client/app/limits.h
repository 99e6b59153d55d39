// The client's ledger of bounds: every collection, queue, buffer and cache that a server
// can make the client grow, with its bound and why it is that. The values are the named
// constants beside the types they limit; this table gathers them so that a reader (and a
// reviewer of a new message handler) sees them all in one place. A handler that keeps
// something a server sends belongs here with its bound.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace client::app::limits {

/// One bound of the ledger.
struct Bound {
  std::string_view what;    // the collection, queue, buffer or cache, by its code name
  std::uint64_t most;       // its bound, in `unit`
  std::string_view unit;    // what `most` counts
  std::string_view reason;  // why the bound is this value, in one line
};

/// Every bound, grouped by where the held things live.
std::span<const Bound> ledger();

}  // namespace client::app::limits
