// The server's network edge. So far: the reason a client is given when its frames
// cannot be read.
#pragma once

#include "core/proto/records.h"

namespace orrvik_server::transport {

struct FrameError;

namespace endpoint {

/// The reason sent to a client disconnected for a frame failure: always `Rejected`,
/// carrying the error's display text (for `Protocol`, the protocol error's own text).
orrvik_core::proto::DisconnectReason frame_error_reason(const FrameError& error);

}  // namespace endpoint
}  // namespace orrvik_server::transport
