// The parts of the endpoint's shared state that hold Asio types: the identity registry's
// asynchronous mutex, the broadcast and kick channels and the chunk request queue. Only
// the shared state's own sources include this.
#pragma once

#include <deque>
#include <mutex>

#include "core/session/registry.h"
#include "net/runtime/broadcast.h"
#include "net/runtime/mutex.h"
#include "server/endpoint/chunk_request.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::transport::endpoint {

struct Shared::Channels {
  explicit Channels(orrvik_core::session::registry::IdentityRegistry registry)
      : identities(std::move(registry)),
        broadcast(runtime::broadcast<Broadcast>(kBroadcastCapacity).first),
        kicks(runtime::broadcast<Kick>(kKickCapacity).first) {}

  runtime::AsyncMutex<orrvik_core::session::registry::IdentityRegistry> identities;
  // The receivers the channels start with are dropped: serve tasks subscribe.
  runtime::BroadcastSender<Broadcast> broadcast;
  runtime::BroadcastSender<Kick> kicks;

  mutable std::mutex chunk_mutex;  // guards `chunk_requests`
  std::deque<ChunkRequest> chunk_requests;
};

}  // namespace orrvik_server::transport::endpoint
