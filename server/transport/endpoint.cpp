#include "server/transport/endpoint.h"

#include "server/transport/frame.h"

namespace orrvik_server::transport::endpoint {

orrvik_core::proto::DisconnectReason frame_error_reason(const FrameError& error) {
  return {orrvik_core::proto::DisconnectReason::Rejected{error.message()}};
}

}  // namespace orrvik_server::transport::endpoint
