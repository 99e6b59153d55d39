// Content transfers of one connection: acceptance of requested hashes and slicing.
#include "server/transport/transfers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/frame.h"
#include "core/base/log.h"

namespace orrvik_server::content {

std::expected<std::vector<std::uint8_t>, orrvik_core::TextError> compress_slice(
    std::span<const std::uint8_t> raw) {
  return orrvik_core::persist::compress_frame(raw);
}

// A hash is entered in `granted` at once, so a duplicate later in the same request is skipped as
// well. A hash the index lacks leaves no trace and may be requested again.
std::size_t Transfers::request(std::span<const orrvik_core::proto::Bytes32> hashes,
                               const orrvik_core::content::ContentIndex& index) {
  std::size_t accepted = 0;
  for (const auto& hash : hashes) {
    if (granted.contains(hash) || !index.items.contains(hash)) continue;
    granted.insert(hash);
    queue.push_back(hash);
    ++accepted;
  }
  return accepted;
}

std::vector<orrvik_core::proto::ServerMessage> Transfers::next_slices(
    const orrvik_core::content::ContentIndex& index) {
  std::vector<orrvik_core::proto::ServerMessage> out;
  // Popping and resetting `offset` belong together, or the next file would start partway in. The
  // pop also ends the life of `hash`, a reference to the queue's front, so it must not be read
  // afterwards.
  const auto next_file = [&] {
    queue.pop_front();
    offset = 0;
  };
  while (sent < kBudget && out.size() < kSlicesPerCall && !queue.empty()) {
    const auto& hash = queue.front();
    const auto item = index.items.find(hash);
    if (item == index.items.end()) {
      next_file();
      continue;
    }
    const auto bytes = item->second.bytes.span();
    const std::uint64_t total = bytes.size();
    // A 500,000-byte file gives slices starting at 0, 196,608 and 393,216, the last holding
    // 106,784 bytes. An empty file still yields one slice, with begin, end and total all 0.
    // Clamping `begin` keeps `subspan` in range should `offset` exceed the file.
    const std::uint64_t begin = std::min(offset, total);
    const std::uint64_t end = std::min(total, begin + kSliceBytes);
    auto frame = compress(bytes.subspan(begin, end - begin));
    if (!frame) {
      orrvik_core::log::error(
          fmt::format("could not compress content slice: {}", frame.error().message()));
      next_file();
      continue;
    }
    out.emplace_back(
        orrvik_core::proto::ServerMessage::ContentSlice{hash, begin, total, std::move(*frame)});
    const std::uint64_t length = end - begin;
    sent = length > std::numeric_limits<std::uint64_t>::max() - sent
               ? std::numeric_limits<std::uint64_t>::max()
               : sent + length;
    if (end < total) {
      offset = end;
    } else {
      next_file();
    }
  }
  return out;
}

}  // namespace orrvik_server::content
