// One connection's content transfers: the asset hashes the client asked for and was
// granted, and the queue of files still to send, cut into compressed slices that go out
// on the serve task's ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <set>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/modload/content.h"
#include "core/proto/records.h"
#include "core/proto/server.h"

namespace orrvik_server::content {

/// Compresses one slice into one complete frame.
using SliceCompressor = std::expected<std::vector<std::uint8_t>, orrvik_core::TextError> (*)(
    std::span<const std::uint8_t>);

/// One zstd frame at the world's level, without a dictionary.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, orrvik_core::TextError> compress_slice(
    std::span<const std::uint8_t> raw);

struct Transfers {
  /// Raw file bytes of one slice; only a file's last slice is shorter. Its frame stays
  /// under the 262,144 bytes a `ContentSlice` may carry even for incompressible data.
  static constexpr std::uint64_t kSliceBytes = 196'608;
  /// Slices one call makes at most.
  static constexpr std::size_t kSlicesPerCall = 2;
  /// Raw bytes one connection is sent at most (plus the last slice begun below it).
  static constexpr std::uint64_t kBudget = 536'870'912;

  /// Accepts each hash, in order, that was never accepted on this connection and that
  /// `index` holds, and queues it; returns how many were accepted.
  std::size_t request(std::span<const orrvik_core::proto::Bytes32> hashes,
                      const orrvik_core::content::ContentIndex& index);
  /// The next 0, 1 or 2 slices to write, in order, advancing the queue. A file that left
  /// the index is dropped unsent; a slice that does not compress drops the rest of its
  /// file; nothing is begun once the budget is spent.
  std::vector<orrvik_core::proto::ServerMessage> next_slices(
      const orrvik_core::content::ContentIndex& index);
  /// Whether files are still queued.
  bool has_queued() const { return !queue.empty(); }

  std::deque<orrvik_core::content::ContentHash> queue;  // accepted, not yet all sent
  std::set<orrvik_core::content::ContentHash> granted;  // every hash ever accepted
  std::uint64_t offset = 0;  // where the next slice of the front file begins
  std::uint64_t sent = 0;    // raw bytes put in slices, saturating
  SliceCompressor compress = compress_slice;
};

}  // namespace orrvik_server::content
