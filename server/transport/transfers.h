// One connection's content transfers: the asset hashes the client asked for and was
// granted, and the queue of bytes still to send, cut into slices that go out on the serve
// task's ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <vector>

#include "core/modload/content.h"
#include "core/proto/records.h"
#include "core/proto/server.h"

namespace orrvik_server::transport::endpoint {

class Transfers {
 public:
  /// Largest slice of one `ContentSlice` message.
  static constexpr std::size_t kSliceBytes = 262'144;
  /// Slices one tick sends at most (1 MiB a tick keeps one client from hogging the writer).
  static constexpr std::size_t kSlicesPerTick = 4;

  /// Accepts each hash not accepted before that `index` knows and queues its content;
  /// returns how many were accepted.
  std::size_t request(std::span<const orrvik_core::proto::Bytes32> hashes,
                      const orrvik_core::content::ContentIndex& index);
  /// The slices to write now, at most kSlicesPerTick, advancing the queue. Content that
  /// left the index meanwhile is skipped.
  std::vector<orrvik_core::proto::ServerMessage> next_slices(
      const orrvik_core::content::ContentIndex& index);
  /// Whether content is still queued.
  bool has_queued() const { return !queue_.empty(); }

 private:
  struct Queued {
    orrvik_core::content::ContentHash hash{};
    std::uint64_t offset = 0;  // bytes of it already sent
  };
  std::set<orrvik_core::content::ContentHash> accepted_;
  std::deque<Queued> queue_;
};

}  // namespace orrvik_server::transport::endpoint
