// What the session task does with each server message once validation accepted it: most
// become one event, unchanged; chunk, light, fluid and horizon payloads are decoded here,
// off the main thread; the sky table becomes a ready sky; abilities are clamped; the
// handshake, content and disconnect messages are the session's own business.
#pragma once

#include <variant>

#include "client/net/events.h"
#include "core/proto/server.h"

namespace client::net {

namespace route {
/// Nothing to do (greeting, mod list, reserved bytes).
struct Ignored {};
/// The session task handles the message itself (challenge, slices, content tables,
/// dialogs with their pictures, their closing, disconnect); the message is left as it was.
struct ForSession {};
}  // namespace route

/// The outcome of one message: the event to send, or one of the two above.
using Routed = std::variant<Event, route::Ignored, route::ForSession>;

/// Routes one accepted message. For an event its payload is moved out of `message`; a
/// payload that does not decode becomes an `Event::Warning` naming it, and the session
/// goes on.
Routed dispatch(orrvik_core::proto::ServerMessage& message);

/// Abilities as the session may apply them: speed within 0..=16 and gravity within 0..=4,
/// each 1 when not finite; the flags are may-fly, always true, flying granted as an
/// operator, may-sprint.
Event::Abilities clamp_abilities(const orrvik_core::proto::AbilitiesDef& abilities);

}  // namespace client::net
