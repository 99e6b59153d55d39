/*
 * Keeps a short history of received samples for each entity and turns it into the poses drawn in a
 * frame. A spawn record starts an entry with one sample, movement deltas append to it, and
 * `in_sight` asks every held entity for its pose before keeping those near enough to draw. Receipt
 * times and frame times must come from the same session clock, because a pose is found by
 * comparing them. The map is guarded by no lock, so changes to it must not overlap with reads.
 */
#include "client/entities/entities.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace client::entities {
namespace {

constexpr float kTurn = 6.2831855f;         // 2π
constexpr float kQuarterTurn = 1.5707964f;  // π / 2
// Positions are relative to their chunk, so each chunk of difference adds this many cells on its
// axis.
constexpr float kChunkCells = 48.0f;

// Takes a float so that a blended yaw between two steps can be converted too; 64 steps give a
// quarter turn.
float yaw_radians(float steps) {
  return steps * kTurn / 256.0f;
}
float pitch_radians(std::int8_t steps) {
  return static_cast<float>(steps) * kQuarterTurn / 127.0f;
}
float tint_unit(std::uint8_t channel) {
  return static_cast<float>(channel) / 255.0f;
}

Pose as_pose(const Sample& s) {
  return Pose{s.chunk,
              s.position,
              yaw_radians(static_cast<float>(s.yaw)),
              pitch_radians(s.pitch),
              {tint_unit(s.tint[0]), tint_unit(s.tint[1]), tint_unit(s.tint[2])},
              s.gait};
}

float seconds(Duration d) {
  return std::chrono::duration<float>(d).count();
}

/// The signed step difference from `a` to `b` the shorter way around 256 steps; exactly
/// opposite facings turn forward.
int yaw_turn(std::uint8_t a, std::uint8_t b) {
  // The cast wraps the difference modulo 256. From 250 to 4, forward is 10 and backward 246,
  // giving 10; from 4 to 250 the result is -10.
  const int forward = static_cast<std::uint8_t>(b - a);
  const int backward = static_cast<std::uint8_t>(a - b);
  return forward <= backward ? forward : -backward;
}

Pose between(const Sample& a, const Sample& b, float f) {
  Pose pose;
  pose.chunk = a.chunk;
  const std::array<std::int32_t, 3> shift{b.chunk.x - a.chunk.x, b.chunk.y - a.chunk.y,
                                          b.chunk.z - a.chunk.z};
  for (std::size_t i = 0; i < 3; ++i) {
    // Puts `b` into the frame of `a`'s chunk before blending. From x 47 to x 1 in the next chunk
    // the target is 49, so halfway is 48 and not 24.
    const float target = b.position[i] + kChunkCells * static_cast<float>(shift[i]);
    pose.position[i] = a.position[i] + f * (target - a.position[i]);
    const float ta = tint_unit(a.tint[i]);
    pose.tint[i] = ta + f * (tint_unit(b.tint[i]) - ta);
  }
  pose.yaw =
      yaw_radians(static_cast<float>(a.yaw) + f * static_cast<float>(yaw_turn(a.yaw, b.yaw)));
  const float pa = pitch_radians(a.pitch);
  pose.pitch = pa + f * (pitch_radians(b.pitch) - pa);
  // A motion state cannot be blended, so it switches at the midpoint.
  pose.gait = f >= 0.5f ? b.gait : a.gait;
  return pose;
}

}  // namespace

std::optional<Pose> Entity::pose(Duration t) const {
  // During the first 100 ms of a session the render moment stays at zero instead of going
  // negative.
  const Duration r = t < kPoseLag ? Duration::zero() : t - kPoseLag;
  if (samples.empty()) return std::nullopt;
  // Nothing is extrapolated: when updates stop, the entity stands at its newest sample.
  if (r >= samples.back().received) return as_pose(samples.back());
  if (r <= samples.front().received) return as_pose(samples.front());
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const Sample& a = samples[i];
    const Sample& b = samples[i + 1];
    // With samples at 1000 and 1050 ms and `t` at 1120 ms, `r` is 1020 ms and `f` is 20 / 50 =
    // 0.4. The half-open range passes over two samples received at the same instant.
    if (!(a.received <= r && r < b.received)) continue;
    const float span = seconds(b.received - a.received);
    const float f = span > 0 ? std::min(seconds(r - a.received) / span, 1.0f) : 0.0f;
    return between(a, b, f);
  }
  // Samples out of time order leave no bracketing pair: the newest stands.
  return as_pose(samples.back());
}

std::optional<std::uint64_t> Entities::spawned(
    std::span<const orrvik_core::proto::EntityDef> records, Duration received) {
  std::optional<std::uint64_t> dropped;
  for (const auto& record : records) {
    // A full mirror still accepts a respawn under a held id, since that does not make it larger.
    if (by_id_.size() >= kMaxEntities && !by_id_.contains(record.id)) {
      if (!dropped) dropped = record.id;
      continue;
    }
    Entity entity;
    // One place more than is kept, because `moved` appends before it removes the oldest sample.
    entity.samples.reserve(kMaxSamples + 1);
    entity.samples.push_back(Sample{received, 0, record.chunk, record.local, record.yaw,
                                    record.pitch, record.anim, record.colour});
    entity.model = record.model;
    entity.nametag = record.nametag;
    entity.item = record.item;
    entity.hands = record.hands;
    entity.size = record.collider;
    // The old samples go with the old entry, so a respawned entity appears at its new place
    // without gliding there.
    by_id_.insert_or_assign(record.id, std::move(entity));
  }
  return dropped;
}

void Entities::despawned(std::span<const std::uint64_t> ids) {
  for (const std::uint64_t id : ids) by_id_.erase(id);
}

void Entities::rearmed(std::span<const orrvik_core::proto::EntityHands> records) {
  for (const auto& record : records) {
    const auto found = by_id_.find(record.id);
    if (found != by_id_.end()) found->second.hands = record.hands;
  }
}

void Entities::moved(std::uint64_t tick, std::span<const orrvik_core::proto::EntityDelta> deltas,
                     Duration received) {
  for (const auto& delta : deltas) {
    const auto found = by_id_.find(delta.id);
    if (found == by_id_.end()) continue;
    auto& samples = found->second.samples;
    // Keeps ticks strictly increasing within an entity. A spawn sample has tick 0, so any delta
    // from tick 1 onwards is newer.
    if (!samples.empty() && samples.back().tick >= tick) continue;
    samples.push_back(Sample{received, tick, delta.chunk, delta.local, delta.yaw, delta.pitch,
                             delta.anim, delta.colour});
    if (samples.size() > kMaxSamples) samples.erase(samples.begin());
  }
}

const Entity* Entities::find(std::uint64_t id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

std::vector<Drawn> Entities::in_sight(Duration t, const Sight& sight, std::size_t most) const {
  struct Near {
    float squared;  // distance to the viewer, cells squared
    Drawn drawn;
  };
  std::vector<Near> near;
  for (const auto& [id, entity] : by_id_) {
    const std::optional<Pose> pose = entity.pose(t);
    if (!pose) continue;
    // Widened before subtracting, so chunks at opposite ends of the 32-bit range do not overflow.
    const std::array<std::int64_t, 3> shift{std::int64_t{pose->chunk.x} - sight.chunk.x,
                                            std::int64_t{pose->chunk.y} - sight.chunk.y,
                                            std::int64_t{pose->chunk.z} - sight.chunk.z};
    std::array<float, 3> d{};
    for (std::size_t a = 0; a < 3; ++a) {
      d[a] = static_cast<float>(shift[a]) * kChunkCells + pose->position[a] - sight.position[a];
    }
    // The region in sight is an upright cylinder: a circle on x and z, with height tested
    // separately.
    const float across = d[0] * d[0] + d[2] * d[2];
    // Written so that a NaN distance is out of sight.
    if (!(across <= sight.horizontal * sight.horizontal && std::fabs(d[1]) <= sight.vertical)) {
      continue;
    }
    near.push_back({across + d[1] * d[1], Drawn{id, &entity, *pose}});
  }
  if (near.size() > most) {
    // The id settles equal distances, so the cut does not depend on how the selection orders ties.
    const auto nearer = [](const Near& a, const Near& b) {
      return a.squared != b.squared ? a.squared < b.squared : a.drawn.id < b.drawn.id;
    };
    std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(most), near.end(),
                     nearer);
    near.resize(most);
    // The selection leaves the entries in no useful order. Without a cut they are already by id,
    // as the map was walked in that order.
    std::sort(near.begin(), near.end(),
              [](const Near& a, const Near& b) { return a.drawn.id < b.drawn.id; });
  }
  std::vector<Drawn> out;
  out.reserve(near.size());
  for (Near& n : near) out.push_back(n.drawn);
  return out;
}

}  // namespace client::entities
