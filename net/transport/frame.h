// Message framing: every message on a connection's stream travels as one frame, a
// length and then the message in the compact encoding. Both operations are generic over
// the byte stream (the QUIC stream halves, or memory in tests) and the message type.
// Networking code only (it brings in Asio).
//
//   offset  size    field
//   0       4       length: unsigned 32-bit, big-endian (most significant byte first),
//                   1 to 1,048,576
//   4       length  payload: exactly one message; the message uses every byte
//
// No magic, version, checksum or padding: frames follow one another directly.
#pragma once

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/proto/error.h"
#include "core/proto/message.h"

namespace orrvik_server::transport {

namespace stream_error {

/// The stream ended before the bytes a read needed had all arrived.
struct EarlyEof {
  std::string message() const { return "early eof"; }
};
/// The peer reset the stream.
struct Reset {
  std::string message() const { return "connection reset"; }
};
/// The connection was lost or the stream is closed.
struct NotConnected {
  std::string message() const { return "not connected"; }
};
/// A write was accepted with zero bytes taken.
struct WriteZero {
  std::string message() const { return "failed to write whole buffer"; }
};
/// The stream's writer is gone (a broken pipe); `detail` says which.
struct BrokenPipe {
  std::string detail;
  std::string message() const { return detail; }
};
/// The peer took none of the bytes written for `after`: it stopped reading.
struct Stalled {
  std::chrono::milliseconds after{0};
  std::string message() const {
    return "the peer took nothing for " + std::to_string(after.count()) + " ms";
  }
};
/// Any other failure of the underlying transport or system.
struct Io {
  std::error_code code;
  std::string message() const { return code.message(); }
};

}  // namespace stream_error

/// The failure of a byte stream under the frame layer.
struct StreamError
    : orrvik_core::ErrorOf<stream_error::EarlyEof, stream_error::Reset, stream_error::NotConnected,
                           stream_error::WriteZero, stream_error::BrokenPipe,
                           stream_error::Stalled, stream_error::Io> {
  using ErrorOf::ErrorOf;
};

/// A readable byte stream: `read_some` fills a prefix of the buffer (at least one byte)
/// and says how many bytes it wrote, or 0 at the end of the stream.
template <class S>
concept ReadStream = requires(S& stream, std::span<std::uint8_t> buffer) {
  {
    stream.read_some(buffer)
    } -> std::same_as<asio::awaitable<std::expected<std::size_t, StreamError>>>;
};

/// A writable byte stream: `write_some` takes a prefix of the bytes and says how many.
template <class S>
concept WriteStream = requires(S& stream, std::span<const std::uint8_t> bytes) {
  {
    stream.write_some(bytes)
    } -> std::same_as<asio::awaitable<std::expected<std::size_t, StreamError>>>;
};

namespace frame_error {

/// The stream failed; `failure` tells an early end ("early eof") from the rest.
struct Stream {
  StreamError failure;
  std::string message() const { return "connection stream failed"; }
};
/// The peer declared a payload over the limit (the payload was not read).
struct TooLarge {
  std::uint64_t len = 0;                                       // the declared length
  std::uint64_t limit = orrvik_core::proto::kMaxMessageBytes;  // the limit it went over
  std::string message() const;
};
/// The peer declared a payload of 0 bytes.
struct Empty {
  std::string message() const { return "peer declared an empty message"; }
};
/// The message could not be encoded, or the payload did not decode as one message.
struct Protocol {
  orrvik_core::proto::ProtocolError error;
  std::string message() const { return error.message(); }
};

}  // namespace frame_error

struct FrameError : orrvik_core::ErrorOf<frame_error::Stream, frame_error::TooLarge,
                                         frame_error::Empty, frame_error::Protocol> {
  using ErrorOf::ErrorOf;

  /// A `Stream` error whose source is the stream failure; the printer shows it.
  [[nodiscard]] static FrameError stream(StreamError failure);
  /// A `Protocol` error that shows the protocol error's text and keeps its source.
  [[nodiscard]] static FrameError protocol(const orrvik_core::proto::ProtocolError& error);

  /// True for a `Stream` error whose stream ended early: for a reader, also a stream
  /// that ended cleanly between two frames.
  bool is_early_eof() const;
};

namespace frame {

/// Bytes of the length prefix.
inline constexpr std::size_t kHeaderBytes = 4;
/// Largest payload: the message limit of the encoding (a length of exactly this is allowed).
inline constexpr std::uint64_t kMaxPayloadBytes = orrvik_core::proto::kMaxMessageBytes;
/// The payload buffer's first size; it doubles as bytes arrive, up to the declared length.
inline constexpr std::size_t kFirstGrowthBytes = 16 * 1024;

/// The length prefix of a payload of `length` bytes.
std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t length);
/// The length a prefix declares.
std::uint32_t declared_length(std::span<const std::uint8_t, kHeaderBytes> header);

/// Writes every byte, repeating `write_some` with what was not taken yet. Errors: the
/// stream's failure; `WriteZero` when a write takes nothing.
template <WriteStream S>
asio::awaitable<std::expected<void, StreamError>> write_all(S& stream,
                                                            std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await stream.write_some(bytes);
    if (!written) co_return std::unexpected(std::move(written).error());
    if (*written == 0) co_return std::unexpected(StreamError(stream_error::WriteZero{}));
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  co_return std::expected<void, StreamError>{};
}

/// Fills `buffer` whole, gathering partial reads. Errors: the stream's failure;
/// `EarlyEof` when the stream ends first.
template <ReadStream S>
asio::awaitable<std::expected<void, StreamError>> read_exact(S& stream,
                                                             std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = co_await stream.read_some(buffer);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) co_return std::unexpected(StreamError(stream_error::EarlyEof{}));
    buffer = buffer.subspan(std::min(*got, buffer.size()));
  }
  co_return std::expected<void, StreamError>{};
}

/// Writes `message` as one frame: encodes it into one new buffer, then writes the
/// header and the payload as two write-everything steps. Returns once the stream took
/// the last byte (no flush). Errors: `Protocol` when the message does not encode (over
/// 1,048,576 bytes; nothing is written); `Stream` when a write fails or takes nothing
/// (part of the frame may be on the stream).
template <class M, WriteStream S>
asio::awaitable<std::expected<void, FrameError>> write(S& stream, const M& message) {
  auto payload = orrvik_core::proto::encode(message);
  if (!payload) co_return std::unexpected(FrameError::protocol(payload.error()));
  const auto head = header(static_cast<std::uint32_t>(payload->size()));
  if (auto sent = co_await write_all(stream, head); !sent) {
    co_return std::unexpected(FrameError::stream(std::move(sent).error()));
  }
  if (auto sent = co_await write_all(stream, *payload); !sent) {
    co_return std::unexpected(FrameError::stream(std::move(sent).error()));
  }
  co_return std::expected<void, FrameError>{};
}

/// Appends `message` to `out` as one frame (the length prefix, then the payload). Errors:
/// `Protocol` when the message does not encode (over 1,048,576 bytes); `out` is then as
/// it was.
template <class M>
std::expected<void, FrameError> append(std::vector<std::uint8_t>& out, const M& message) {
  const std::size_t start = out.size();
  out.resize(start + kHeaderBytes);
  orrvik_core::proto::encode_append(out, message);
  const std::size_t length = out.size() - start - kHeaderBytes;
  if (length > kMaxPayloadBytes) {
    out.resize(start);
    return std::unexpected(
        FrameError::protocol(orrvik_core::proto::protocol_error::MessageTooLarge{length}));
  }
  const auto head = header(static_cast<std::uint32_t>(length));
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

/// Reads one frame and decodes its payload as one `M`, its length checked against what
/// `limit_now()` says once the header has come (at most 1,048,576 counts). The payload
/// buffer grows as the payload arrives (16 KiB first, then doubling), never ahead by more
/// than what already came: a peer that declares a large frame and sends little makes this
/// hold little. Errors: `Stream` when the stream fails or ends inside the frame, or before
/// it (early eof); `Empty` for a declared length of 0 and `TooLarge` above the limit
/// (nothing after the header is read); `Protocol` "malformed message" or "message decoded
/// with {} trailing bytes". After an error the stream's position is undefined: stop
/// reading.
template <class M, ReadStream S, std::invocable Limit>
asio::awaitable<std::expected<M, FrameError>> read_within(S& stream, Limit limit_now) {
  std::array<std::uint8_t, kHeaderBytes> head{};
  if (auto got = co_await read_exact(stream, head); !got) {
    co_return std::unexpected(FrameError::stream(std::move(got).error()));
  }
  const std::uint32_t length = declared_length(head);
  if (length == 0) co_return std::unexpected(FrameError(frame_error::Empty{}));
  const std::uint64_t limit = std::min<std::uint64_t>(limit_now(), kMaxPayloadBytes);
  if (length > limit) co_return std::unexpected(FrameError(frame_error::TooLarge{length, limit}));
  std::vector<std::uint8_t> payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    payload.resize(have + std::min<std::size_t>(length - have, std::max(kFirstGrowthBytes, have)));
    if (auto got = co_await read_exact(stream, std::span<std::uint8_t>(payload).subspan(have));
        !got) {
      co_return std::unexpected(FrameError::stream(std::move(got).error()));
    }
  }
  auto message = orrvik_core::proto::decode<M>(payload);
  if (!message) co_return std::unexpected(FrameError::protocol(message.error()));
  co_return std::move(*message);
}

/// `read_within` a fixed `limit` (the protocol's own unless a caller asks for less).
template <class M, ReadStream S>
asio::awaitable<std::expected<M, FrameError>> read(S& stream,
                                                   std::uint64_t limit = kMaxPayloadBytes) {
  co_return co_await read_within<M>(stream, [limit] { return limit; });
}

}  // namespace frame
}  // namespace orrvik_server::transport
