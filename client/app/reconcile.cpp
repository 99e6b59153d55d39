// The session's side of reconciling the predicted body with the server's player state:
// the predictor's inputs gathered from the session, its figures handed back.
#include <utility>

#include "client/app/app.h"
#include "client/app/motion.h"
#include "client/predict/predictor.h"

namespace client::app {

// Lends the session's prediction state to `predict::reconcile` through a `Motion` and, once the
// call returns, stores the results back; controls, abilities, offset and trace go in only.
void App::reconcile(const orrvik_core::proto::server_message::PlayerState& state) {
  predict::Motion motion;
  motion.input_seq = input_seq;
  // Moved, not copied: until the move back below, the session's own `predictor` is moved-from, so
  // `physics_world(*this)` must not depend on it.
  motion.predictor = std::move(predictor);
  motion.last_controls = intent_of(last_controls, yaw);
  motion.abilities = predict::Abilities{.speed = abilities.speed,
                                        .gravity = abilities.gravity,
                                        .fly = abilities.fly,
                                        .sprint = abilities.sprint};
  // Whole chunks, which a float holds exactly up to 16,777,216.
  motion.rebase_offset = {static_cast<float>(rebase_offset[0]),
                          static_cast<float>(rebase_offset[1]),
                          static_cast<float>(rebase_offset[2])};
  Second& second = second_stats.current;
  // The running values go in because the results are assigned, not added, afterwards; starting
  // from zero would lose what this second had gathered.
  motion.second = predict::Figures{.worst_divergence = second.worst_divergence,
                                   .terrain_conflicts = second.terrain_conflicts,
                                   .unloaded = second.unloaded};
  motion.terrain_conflicts = second_stats.total_terrain_conflicts;
  motion.trace = physics_trace.get();

  const predict::World world = physics_world(*this);
  predict::reconcile(motion, world, state);

  input_seq = motion.input_seq;
  // Taken from the state itself, whatever the reconciling did.
  server_tick = state.tick;
  predictor = std::move(motion.predictor);
  second.worst_divergence = motion.second.worst_divergence;
  second.terrain_conflicts = motion.second.terrain_conflicts;
  second.unloaded = motion.second.unloaded;
  second_stats.total_terrain_conflicts = static_cast<std::uint32_t>(motion.terrain_conflicts);
}

}  // namespace client::app
