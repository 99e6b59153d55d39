// Content transfers of one connection: acceptance of requested hashes and slicing.
#include "server/transport/transfers.h"

#include <algorithm>

namespace orrvik_server::transport::endpoint {

std::size_t Transfers::request(std::span<const orrvik_core::proto::Bytes32> hashes,
                               const orrvik_core::content::ContentIndex& index) {
  std::size_t accepted = 0;
  for (const auto& hash : hashes) {
    if (!index.items.contains(hash) || !accepted_.insert(hash).second) continue;
    queue_.push_back(Queued{hash, 0});
    ++accepted;
  }
  return accepted;
}

std::vector<orrvik_core::proto::ServerMessage> Transfers::next_slices(
    const orrvik_core::content::ContentIndex& index) {
  std::vector<orrvik_core::proto::ServerMessage> out;
  while (out.size() < kSlicesPerTick && !queue_.empty()) {
    Queued& next = queue_.front();
    const auto item = index.items.find(next.hash);
    if (item == index.items.end()) {
      queue_.pop_front();
      continue;
    }
    const auto bytes = item->second.bytes.span();
    const std::uint64_t total = bytes.size();
    const std::uint64_t length = std::min<std::uint64_t>(kSliceBytes, total - next.offset);
    const auto slice = bytes.subspan(next.offset, length);
    out.emplace_back(orrvik_core::proto::ServerMessage::ContentSlice{
        next.hash, next.offset, total, {slice.begin(), slice.end()}});
    next.offset += length;
    if (next.offset >= total) queue_.pop_front();
  }
  return out;
}

}  // namespace orrvik_server::transport::endpoint
