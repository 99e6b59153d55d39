// The end of the simulation thread: the stop sequence that saves what the world still holds
// in memory and closes the world, run once the loop has ended or a fault has struck, and
// the guard that turns a fault into a log line so that the sequence still runs.
#pragma once

#include <functional>

namespace orrvik_server::tick {
struct Context;
}

namespace orrvik_server::sim {

/// Runs `step`. An exception escaping it (a `Fatal` text, or anything else) is reported as
/// a panic, logged at error level as "the simulation thread failed: {}" and answered false.
bool run_guarded(const std::function<void()>& step);

/// The stop sequence, in order: the leave hook of every player with an inventory (with the
/// name the tick knew, else an empty one), the time of day, every inventory, the dirty
/// fluid, the identity changes, then `World::close`. Each step logs its own failure and
/// the next one goes on; a step that faults (a poisoned "fluid lock") is logged through
/// `run_guarded` and skipped. A world missing from its slot (not even lent) is the fault
/// "the last tick put the world back", and only the leave hooks run. Answers true when no
/// step faulted and every step saved all it had to save (a full disk makes a stop
/// unclean). Failures are logged with their whole chain of causes, none held back by the
/// world's `save_failures`. The world slot is empty afterwards.
bool stop_sequence(tick::Context& context);

}  // namespace orrvik_server::sim
