/*
 * Moves the player's body ahead of the server and brings it back in line when the server's state
 * arrives. Each predicted input runs one body step, then goes into pending and its result into
 * remembered. Reconciling first adjusts the input counter, compares the server's state with the
 * one remembered for the same tick, adopts the server's state and replays the inputs still pending
 * on top of it. The shift this causes becomes the drawn correction. Input numbers and server ticks
 * share one count, and the match and the pruning both depend on that.
 */
#include "client/predict/predictor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/saturating.h"

namespace client::predict {

namespace {

/// The process's start on the monotonic clock.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

/// Cells of the slab under a body in which the ground is looked for.
constexpr float kSlab = 3.0f;

// Doubles keep fractions of a cell exact enough far from the origin, where a float holding chunk
// times 48 would round them away. Differences between bodies go through here because their
// positions may be relative to different chunks.
std::array<double, 3> world_position(const ChunkPos& chunk, const phys::Vec3& position) {
  return {static_cast<double>(chunk.x) * kChunkCells + position[0],
          static_cast<double>(chunk.y) * kChunkCells + position[1],
          static_cast<double>(chunk.z) * kChunkCells + position[2]};
}

}  // namespace

phys::MoveTuning Tuning::scaled(float speed, float gravity) {
  phys::MoveTuning tuning;
  if (gravity != 1.0f) tuning.gravity *= gravity;
  if (speed != 1.0f) tuning.scale_pace(speed);
  return tuning;
}

std::pair<float, float> Predictor::shape() const {
  if (riding) return {riding->shape[0], riding->shape[1]};
  return {phys::kPlayerShape.width, phys::kPlayerShape.height};
}

Predictor Predictor::joining(const orrvik_core::BlockPos& spawn, std::uint64_t tick) {
  Predictor p;
  p.last_input = tick;
  // A block is 3 cells wide and a chunk 16 blocks. The shift rounds down and the mask stays in 0
  // to 15 for negative blocks too: x = -1 gives chunk -1, block 15 and position 15 * 3 + 1.5 =
  // 46.5. The height gets no half block because position marks the bottom of the body.
  p.chunk = ChunkPos{spawn.x >> 4, spawn.y >> 4, spawn.z >> 4};
  p.position = {static_cast<float>(spawn.x & 15) * 3.0f + 1.5f,
                static_cast<float>(spawn.y & 15) * 3.0f,
                static_cast<float>(spawn.z & 15) * 3.0f + 1.5f};
  return p;
}

// The mount, the jump cooldown and the input number are kept along with the place. Setting
// server_ground to 2 marks that no comparison with the server exists yet.
void Predictor::change_domain() {
  on_ground = false;
  velocity = {};
  pending.clear();
  remembered.clear();
  correction = {};
  displacement = {};
  step_offset = 0;
  step_rate = 0;
  server_ground = 2;
}

void Predictor::step(phys::Voxels& view, const phys::Intent& intent, const phys::MoveTuning& tuning,
                     bool replaying) {
  // The previous step may have moved the body into another chunk, and one view serves a whole
  // replay, so its origin is set again before each step.
  view.origin = chunk;
  const phys::Vec3 before = position;
  const bool was_on_ground = on_ground;
  const auto [width, height] = shape();
  const phys::Body after =
      phys::step_shaped(view, phys::Body{position, velocity, jump_cooldown, on_ground}, intent,
                        tuning, width, height);
  position = after.pos;
  velocity = after.vel;
  jump_cooldown = after.cooldown;
  on_ground = after.on_ground;
  // Taken before the position is wrapped into its chunk below; afterwards a border crossing would
  // look like a jump of 48 cells.
  for (std::size_t a = 0; a < 3; ++a) displacement[a] = position[a] - before[a];
  // A height change with ground contact before and after is a step up or down. It moves from
  // displacement to step_offset, with a rate that clears it in 0.1 s: an offset of 1.5 cells gives
  // 15 cells per second. A replay adds nothing, since those inputs already contributed when first
  // predicted.
  if (displacement[1] != 0.0f && was_on_ground && on_ground) {
    if (!replaying) {
      step_offset = std::clamp(step_offset + displacement[1], -3.0f, 3.0f);
      step_rate = std::fabs(step_offset) / 0.1f;
    }
    displacement[1] = 0.0f;
  }
  std::array<std::int32_t*, 3> axes = {&chunk.x, &chunk.y, &chunk.z};
  for (std::size_t a = 0; a < 3; ++a) {
    // Wraps the position back into 0 to 48 and carries the rest into the chunk. At 49 the body
    // moves to the next chunk at 1; at -0.5, k is -1 and it lands at 47.5 in the previous one.
    const std::int32_t k = phys::floor_cell(position[a] / kChunkCells);
    if (k == 0) continue;
    *axes[a] = orrvik_core::saturating_add(*axes[a], k);
    position[a] -= static_cast<float>(k) * kChunkCells;
  }
}

void Predictor::predict(phys::Voxels& view, std::uint64_t input, const phys::Intent& intent,
                        const phys::MoveTuning& tuning) {
  step(view, intent, tuning, false);
  // Both queues drop their oldest entry when over their limit. An input dropped from pending is no
  // longer replayed, and a state dropped from remembered can no longer be matched.
  pending.emplace_back(input, intent);
  last_input = input;
  remembered.push_back(Remembered{input, chunk, position, velocity, on_ground});
  while (remembered.size() > kMaxRemembered) remembered.pop_front();
  while (pending.size() > kMaxPending) pending.pop_front();
}

std::int64_t AbsenceNotes::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          kProcessStart)
      .count();
}

AbsenceNotes& AbsenceNotes::process() {
  static AbsenceNotes notes;
  return notes;
}

void AbsenceNotes::note(std::int64_t now, std::span<const ChunkPos> missing, const World& world) {
  // A time that runs backwards counts as no time passed, so it stays silent. A call that gets past
  // the limit starts a new 5 seconds even when the list is empty.
  const std::int64_t s = std::max<std::int64_t>(now, 1);
  if (std::max<std::int64_t>(s - last_, 0) < 5) return;
  last_ = s;
  for (const ChunkPos& pos : missing.first(std::min(missing.size(), phys::Voxels::kMaxMissing))) {
    // The function is tested first because calling an empty std::function throws.
    const bool summary = world.holds_summary && world.holds_summary(pos);
    orrvik_core::log::warn(
        "the prediction ran into a chunk this client does not hold",
        {{"pos", orrvik_core::debug_string(pos)}, {"holds", summary ? "a summary" : "nothing"}});
  }
}

phys::Voxels view_of(const World& world, const ChunkPos& origin) {
  phys::Voxels view(world.chunks, origin);
  view.passable = world.passable;
  view.friction = world.friction;
  view.fluids = world.chunks;
  return view;
}

void note_absent(Motion& motion, const World& world, std::span<const ChunkPos> missing) {
  // A null notes switches the reporting off, and an empty clock falls back to the process clock.
  if (motion.notes == nullptr) return;
  motion.notes->note(motion.clock ? motion.clock() : AbsenceNotes::now(), missing, world);
}

namespace {

void write_trace(Motion& motion, const std::string& line) {
  if (motion.trace == nullptr) return;
  motion.trace->write(line.data(), static_cast<std::streamsize>(line.size()));
  motion.trace->flush();
  motion.trace->clear();  // a failed write is dropped
}

phys::MoveTuning own_tuning(const Motion& motion, const Predictor& predictor) {
  // On a mount its speed replaces the player's own speed and gravity factors.
  if (predictor.riding) return Tuning::scaled(predictor.riding->speed, 1.0f);
  return Tuning::scaled(motion.abilities.speed, motion.abilities.gravity);
}

/// Drops every unconfirmed input and remembered state and restarts counting at `next`.
void restart_count(Motion& motion, std::uint64_t next) {
  // The body keeps its place and velocity. With remembered empty, a server state finds no match
  // until inputs predicted from here on come back.
  motion.input_seq = next;
  if (!motion.predictor) return;
  motion.predictor->last_input = next;
  motion.predictor->pending.clear();
  motion.predictor->remembered.clear();
}

/// Keeps the input counter 4 ahead of the server's tick `t`, predicting the inputs it adds.
void keep_count(Motion& motion, const World& world, std::uint64_t t) {
  // With t = 100 the target is 104, and a counter from 104 to 136 is left alone. At 101 the inputs
  // 102 to 104 are predicted. At 98 four steps reach only 102, so the count restarts at 104. Above
  // 136 it restarts at once.
  const std::uint64_t target = t + 4;
  if (motion.input_seq > t + 36) {
    restart_count(motion, target);
    return;
  }
  if (motion.input_seq >= target) return;
  const std::uint64_t k = std::min<std::uint64_t>(target - motion.input_seq, 4);
  for (std::uint64_t i = 0; i < k; ++i) {
    motion.input_seq += 1;
    if (!motion.predictor) continue;
    Predictor& p = *motion.predictor;
    // The last controls stand in for the inputs that were skipped, limited by the current
    // abilities, which may have changed since they were recorded.
    phys::Intent intent = motion.last_controls;
    if (intent.gait == phys::Gait::Sprint && !motion.abilities.sprint)
      intent.gait = phys::Gait::Walk;
    intent.fly = intent.fly && motion.abilities.fly && !p.riding;
    phys::Voxels view = view_of(world, p.chunk);
    p.predict(view, motion.input_seq, intent, own_tuning(motion, p));
  }
  if (motion.input_seq != target) restart_count(motion, target);
}

// Two absent mounts count as the same. A new speed or shape on the same mount is not a change.
bool same_mount(const std::optional<proto::Riding>& a, const std::optional<proto::Riding>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->mount == b->mount;
}

}  // namespace

void reconcile(Motion& motion, const World& world,
               const proto::server_message::PlayerState& state) {
  const std::uint64_t t = state.tick;
  // Runs before the early returns so that the counter follows the server even without a predictor
  // or during a rebase. If it restarts the count, this state finds nothing to match.
  keep_count(motion, world, t);
  if (motion.rebase_offset != std::array<float, 3>{}) return;
  const phys::MoveTuning tuning =
      state.riding ? Tuning::scaled(state.riding->speed, 1.0f)
                   : Tuning::scaled(motion.abilities.speed, motion.abilities.gravity);
  if (!motion.predictor) return;
  Predictor& p = *motion.predictor;

  // Compared before riding is overwritten. States remembered on another mount, or on foot, had a
  // different box and pace, so they are dropped; the pending inputs stay and are replayed with the
  // new ones.
  const bool riding_changed = !same_mount(p.riding, state.riding);
  p.riding = state.riding;
  if (riding_changed) {
    p.remembered.clear();
    p.server_ground = 2;
  }

  // The match's view; the replay has its own, and both report missing chunks.
  phys::Voxels view = view_of(world, p.chunk);

  const auto match = std::find_if(p.remembered.begin(), p.remembered.end(),
                                  [t](const Remembered& r) { return r.input == t; });
  if (match != p.remembered.end()) {
    p.confirmed = t;
    const auto server = world_position(state.chunk, state.pos);
    const auto entry = world_position(match->chunk, match->position);
    double squares = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      p.divergence[a] = server[a] - entry[a];
      squares += p.divergence[a] * p.divergence[a];
      p.velocity_divergence[a] = state.vel[a] - match->velocity[a];
    }
    p.divergence_length = static_cast<float>(std::sqrt(squares));

    const auto [width, height] = p.shape();
    // The view still has its origin at the old predicted chunk, so the server's body is expressed
    // relative to that chunk before it is tested for overlaps.
    const auto here = world_position(p.chunk, {});
    const phys::Vec3 relative = {static_cast<float>(server[0] - here[0]),
                                 static_cast<float>(server[1] - here[1]),
                                 static_cast<float>(server[2] - here[2])};
    const phys::Aabb box = phys::body_box(relative, width, height);
    const phys::Vec3 low = box.min;
    const std::array<std::int32_t, 3> low_chunk = {
        orrvik_core::saturating_add(p.chunk.x, phys::floor_cell(low[0] / kChunkCells)),
        orrvik_core::saturating_add(p.chunk.y, phys::floor_cell(low[1] / kChunkCells)),
        orrvik_core::saturating_add(p.chunk.z, phys::floor_cell(low[2] / kChunkCells))};
    // Judged by the chunk of the box's lowest corner, which can differ from state.chunk when the
    // box straddles a border.
    p.there_loaded =
        world.chunks != nullptr &&
        world.chunks->chunk(ChunkPos{low_chunk[0], low_chunk[1], low_chunk[2]}) != nullptr;
    p.inside = view.overlaps(box);
    // With the feet at 30 the slab reaches from 27 to just under 30. The gap of kEdge keeps it
    // clear of the box itself.
    phys::Aabb slab = box;
    slab.min[1] = box.min[1] - kSlab;
    slab.max[1] = box.min[1] - phys::kEdge;
    p.ground_below = view.overlaps(slab);
    p.footing_agreed = state.on_ground == match->on_ground;
    p.server_ground = state.on_ground ? 1 : 0;
  }

  // Pruning waits until the match has been read, since erasing invalidates its iterator. What
  // remains in pending is newer than the server's state.
  std::erase_if(p.pending, [t](const auto& entry) { return entry.first <= t; });
  std::erase_if(p.remembered, [t](const Remembered& r) { return r.input <= t; });

  // The old place must be saved before the server's state overwrites it, because the correction is
  // measured from it.
  const auto old = world_position(p.chunk, p.position);
  p.chunk = state.chunk;
  p.position = state.pos;
  p.velocity = state.vel;
  p.on_ground = state.on_ground;
  p.jump_cooldown = state.cooldown;

  phys::Voxels replay = view_of(world, p.chunk);
  // With t = 100 and inputs 101 to 104 pending, this takes four steps from the server's state. The
  // remembered states are not rewritten, so later ticks are compared with what was first
  // predicted.
  for (const auto& [input, intent] : p.pending) p.step(replay, intent, tuning, true);

  const auto now = world_position(p.chunk, p.position);
  phys::Vec3 c{};
  double squares = 0;
  for (std::size_t a = 0; a < 3; ++a) {
    const double d = old[a] - now[a];
    squares += d * d;
    c[a] = static_cast<float>(d);
  }
  // Up to 6 cells, two blocks, the body is drawn at its old place and eased over: an offset of 3
  // and 4 cells on two axes is 5 and glides, 5 and 5 is about 7.1 and snaps. A mount change snaps
  // at any distance and clears the step smoothing too.
  if (std::sqrt(squares) > 6.0 || riding_changed) {
    p.correction = {};
    if (riding_changed) {
      p.displacement = {};
      p.step_offset = 0;
      p.step_rate = 0;
    }
  } else {
    p.correction = c;
  }

  if (p.server_ground == 2) {
    write_trace(motion,
                fmt::format("tick {} client_tick {} unmatched \u2014 no memory of this tick\n", t,
                            motion.input_seq));
  } else {
    if (!std::isnan(p.divergence_length)) {
      motion.second.worst_divergence =
          std::max(motion.second.worst_divergence, p.divergence_length);
    }
    // The server has the body standing where this client holds the chunk but finds nothing solid
    // beneath, so the two disagree about the terrain.
    if (p.there_loaded && p.server_ground == 1 && !p.ground_below) {
      motion.second.terrain_conflicts += 1;
      motion.terrain_conflicts += 1;
    }
    write_trace(
        motion,
        fmt::format(
            "tick {} client_tick {} d {:+.4f} {:+.4f} {:+.4f} dist {:.4f} dv {:+.4f} {:+.4f} "
            "{:+.4f} footing_agreed {} server_ground {} there loaded {} ground {} inside {}\n",
            p.confirmed, motion.input_seq, p.divergence[0], p.divergence[1], p.divergence[2],
            p.divergence_length, p.velocity_divergence[0], p.velocity_divergence[1],
            p.velocity_divergence[2], p.footing_agreed, p.server_ground == 1, p.there_loaded,
            p.ground_below, p.inside));
  }

  // The match and the replay can touch different chunks. Their lists are merged without
  // duplicates, up to kMaxMissing, so that a chunk found by both is reported once.
  if (view.touched_missing() || replay.touched_missing()) {
    motion.second.unloaded = true;
    std::array<ChunkPos, phys::Voxels::kMaxMissing> both{};
    std::size_t count = 0;
    for (const auto list : {view.missing(), replay.missing()}) {
      for (const ChunkPos& pos : list) {
        if (count < both.size() &&
            std::find(both.begin(), both.begin() + count, pos) == both.begin() + count) {
          both[count++] = pos;
        }
      }
    }
    // Until the chunk the server puts the body in has arrived (every join starts so) the
    // whole world is missing: nothing to warn about yet.
    const bool ground_held = world.chunks != nullptr && world.chunks->chunk(p.chunk) != nullptr;
    if (ground_held) note_absent(motion, world, {both.data(), count});
  }
}

}  // namespace client::predict
