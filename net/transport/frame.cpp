/*
 * Builds the frame layer's errors from lower-level failures, keeping their causes, and converts a
 * payload length to and from the four-byte prefix that frame writers send and readers check.
 */
#include "net/transport/frame.h"

#include <fmt/format.h>

namespace orrvik_server::transport {

std::string frame_error::TooLarge::message() const {
  return fmt::format("peer declared a {}-byte message, over the {}-byte limit", len, limit);
}

FrameError FrameError::stream(StreamError failure) {
  // Made before the next line moves `failure` away.
  auto source = orrvik_core::make_source(failure);
  return FrameError(frame_error::Stream{std::move(failure)}, std::move(source));
}

FrameError FrameError::protocol(const orrvik_core::proto::ProtocolError& error) {
  // The text is the protocol error's own, so its cause (a decode error) is ours.
  return FrameError(frame_error::Protocol{error}, error.cause);
}

bool FrameError::is_early_eof() const {
  const auto* stream = get<frame_error::Stream>();
  return stream != nullptr && stream->failure.is<stream_error::EarlyEof>();
}

namespace frame {

std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t length) {
  // The casts keep the low 8 bits of each shift: 70000 becomes 0, 1, 17, 112.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t declared_length(std::span<const std::uint8_t, kHeaderBytes> header) {
  // Widened first, so a top byte of 128 or more is not shifted into the sign of an int.
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

}  // namespace frame
}  // namespace orrvik_server::transport
