// Byte streams in memory for the frame layer's tests and benchmarks: a reader over fixed
// bytes and a writer that collects them, each with the stream behaviours a transport
// shows (short reads and writes, failures, a write that takes nothing).
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/transport/frame.h"

namespace orrvik_server::testing {

using transport::StreamError;

/// Gives `bytes` at most `chunk` at a time; then the end of the stream, or `failure`
/// when set.
class MemoryReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes,
                        std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), chunk_(chunk) {}

  std::optional<StreamError> failure;  // what a read past the bytes gives instead of the end

  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(
      std::span<std::uint8_t> buffer) {
    co_return take(buffer);
  }

  /// Starts over with new bytes (benchmarks reuse one reader).
  void reset(std::span<const std::uint8_t> bytes) {
    bytes_.assign(bytes.begin(), bytes.end());
    position_ = 0;
  }
  std::size_t consumed() const { return position_; }

 private:
  std::expected<std::size_t, StreamError> take(std::span<std::uint8_t> buffer) {
    if (position_ == bytes_.size()) {
      if (failure) return std::unexpected(*failure);
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

/// Collects what is written, taking at most `chunk` bytes per write. After `capacity`
/// bytes, a write fails with `failure`, or takes nothing when no failure is set.
class MemoryWriter {
 public:
  explicit MemoryWriter(std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : chunk_(chunk) {}

  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::optional<StreamError> failure;
  std::vector<std::uint8_t> bytes;  // everything taken so far
  std::size_t writes = 0;           // calls of `write_some`

  asio::awaitable<std::expected<std::size_t, StreamError>> write_some(
      std::span<const std::uint8_t> data) {
    co_return put(data);
  }

 private:
  std::expected<std::size_t, StreamError> put(std::span<const std::uint8_t> data) {
    ++writes;
    const std::size_t room = capacity - std::min(capacity, bytes.size());
    if (room == 0 && failure) return std::unexpected(*failure);
    const std::size_t n = std::min({data.size(), chunk_, room});
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::size_t chunk_;
};

}  // namespace orrvik_server::testing
