#include "client/app/sounds.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/app/targeting.h"
#include "client/net/events.h"
#include "client/net/offers.h"
#include "core/base/saturating.h"

namespace client::app {

using audio::mixer::Bus;
using audio::mixer::Hearing;
using audio::mixer::Placement;

// Names local to this file are unique within the library, which builds in unity batches.
namespace {

using Floats3 = std::array<float, 3>;

constexpr double kBlocksAlongChunk = 16.0;
constexpr double kCellsAlongBlock = 3.0;
/// How far below the feet the footing is looked for, in blocks: inside the block stood on.
constexpr double kFootDrop = 0.25;
/// The cell layer of a block that is walked on: its top one.
constexpr std::uint32_t kTreadLayer = 2;
/// The last of a block's three cell columns along an axis.
constexpr std::int64_t kLastColumn = 2;
constexpr auto kServerTick = std::chrono::milliseconds(50);
/// Cues and footsteps: full gain, centred, unmuffled.
constexpr Hearing kCueHearing{1.0f, 0.0f, 1.0f};
/// What a sound out of hearing is handed to the mixer with (the mixer skips it).
constexpr Hearing kOutOfHearing{0.0f, 0.0f, 1.0f};

float dot3(const Floats3& a, const Floats3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/// `v` scaled to unit length, or zero when its length has no normal finite reciprocal (no
/// length at all, or not a number).
Floats3 unit_or_zero(const Floats3& v) {
  const float inverse = 1.0f / std::sqrt(dot3(v, v));
  if (!std::isnormal(inverse)) return {};
  return {v[0] * inverse, v[1] * inverse, v[2] * inverse};
}

/// A position given as cells within a chunk, in blocks.
std::array<double, 3> position_in_blocks(const orrvik_core::ChunkPos& chunk, const Floats3& cells) {
  const std::array<std::int32_t, 3> c{chunk.x, chunk.y, chunk.z};
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    out[i] = static_cast<double>(c[i]) * kBlocksAlongChunk +
             static_cast<double>(cells[i]) / kCellsAlongBlock;
  }
  return out;
}

/// The cell column (0 to 2) of a block that a coordinate in blocks falls in; 0 when the
/// coordinate is not a number.
std::uint32_t tread_column(double v) {
  double fraction = v - std::trunc(v);
  if (fraction < 0) fraction += 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      orrvik_core::saturating_trunc(fraction * kCellsAlongBlock), 0, kLastColumn));
}

}  // namespace

Listener listener_of(const camera::Position& camera, float yaw, float pitch) {
  Listener listener;
  const std::array<std::int32_t, 3> chunk{camera.chunk.x, camera.chunk.y, camera.chunk.z};
  for (std::size_t i = 0; i < 3; ++i) {
    listener.position[i] =
        static_cast<double>(chunk[i]) * kBlocksAlongChunk + static_cast<double>(camera.offset[i]);
  }
  listener.forward = unit_or_zero(view_direction(yaw, pitch));
  listener.right = unit_or_zero({-listener.forward[2], 0.0f, listener.forward[0]});
  return listener;
}

Hearing place(const Listener& listener, const std::array<double, 3>& point, float radius,
              float gain) {
  if (!(radius > 0.0f)) return kOutOfHearing;
  Floats3 d{};
  for (std::size_t i = 0; i < 3; ++i) d[i] = static_cast<float>(point[i] - listener.position[i]);
  const float distance = std::sqrt(dot3(d, d));
  // Also a point with no finite distance: it is nowhere to be heard.
  if (!(distance < radius)) return kOutOfHearing;

  const float falloff = 1.0f - distance / radius;
  Hearing hearing = kCueHearing;
  if (distance >= kAtTheEar) {
    const Floats3 n{d[0] / distance, d[1] / distance, d[2] / distance};
    const float side = dot3(listener.right, n);
    const float front = dot3(listener.forward, n);
    // Sounds ahead or behind are drawn toward the centre by part of their forwardness.
    const float pan = side * (1.0f - kFrontPull * std::abs(front));
    hearing.pan = std::isnan(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
    hearing.clarity = kFarClarity + (1.0f - kFarClarity) * falloff;
  }
  const float scaled = falloff * gain;
  hearing.gain = std::isnan(scaled) ? 0.0f : std::clamp(scaled, 0.0f, kMaxPlacedGain);
  return hearing;
}

std::chrono::milliseconds ticks_duration(std::uint32_t ticks) {
  return kServerTick * static_cast<std::int64_t>(ticks);
}

void App::play_heard() {
  const Listener listener = listener_of(camera, yaw, pitch);
  // Every frame, so that running loops follow the listener even when nothing new is heard.
  mixer.follow(listener.position, listener.forward, listener.right);

  std::vector<net::Event> heard = std::exchange(deferred_events, {});
  for (net::Event& event : heard) {
    if (auto* started = std::get_if<net::Event::LoopStarted>(&event.value)) {
      auto& loop = started->loop;
      const auto fade = ticks_duration(loop.fade_ticks);
      if (loop.everywhere) {
        mixer.start_loop(std::move(loop.id), loop.sound, Bus::Ambient,
                         Hearing{loop.gain, 0.0f, 1.0f}, std::nullopt, fade);
      } else {
        mixer.start_loop(std::move(loop.id), loop.sound, Bus::Effects,
                         app::place(listener, loop.pos, loop.radius, loop.gain),
                         Placement{loop.pos, loop.radius, loop.gain}, fade);
      }
    } else if (const auto* stopped = std::get_if<net::Event::LoopStopped>(&event.value)) {
      mixer.stop_loop(stopped->id, ticks_duration(stopped->fade_ticks));
    } else if (const auto* played = std::get_if<net::Event::PlaySound>(&event.value)) {
      const auto& sound = played->sound;
      std::array<double, 3> point = sound.pos;
      // A sound of an entity this client mirrors comes from where the entity was last seen.
      if (sound.entity) {
        const entities::Entity* source = entities.find(*sound.entity);
        if (source != nullptr && !source->samples.empty()) {
          const entities::Sample& newest = source->samples.back();
          point = position_in_blocks(newest.chunk, newest.position);
        }
      }
      mixer.play(sound.sound, Bus::Effects, app::place(listener, point, sound.radius, sound.gain));
    }
    // Any other kind of event has no sound to give.
  }
}

void App::adopt_sounds(std::vector<orrvik_core::proto::SoundDef> table) {
  sounds = std::move(table);
  std::set<orrvik_core::proto::Bytes32> named;
  for (const auto& sound : sounds) {
    if (sound.hash) named.insert(*sound.hash);
  }
  std::erase_if(sound_files, [&named](const auto& file) { return !named.contains(file.first); });
  refill_mixer();
}

void App::adopt_sound(const orrvik_core::proto::Bytes32& hash, audio::mixer::Frames frames,
                      std::uint32_t hertz) {
  if (std::ranges::none_of(sounds, [&hash](const auto& sound) { return sound.hash == hash; })) {
    return;
  }
  sound_files.insert_or_assign(hash, std::pair{std::move(frames), hertz});
  refill_mixer();
}

void App::refill_mixer() {
  mixer.forget_sounds();
  // In table order, so that a name given twice plays its last file.
  for (const auto& sound : sounds) {
    const auto file = sound.hash ? sound_files.find(*sound.hash) : sound_files.end();
    if (file == sound_files.end()) continue;
    mixer.insert(sound.sound_id, file->second.first, file->second.second,
                 net::clamp_gain(sound.gain), net::clamp_pitch_variance(sound.pitch_variance));
  }
}

std::optional<std::string> App::play_cue(const std::string& name, std::uint8_t bus) {
  const auto bound = cue_sounds.find(name);
  if (bound == cue_sounds.end()) return std::nullopt;
  // The four buses are the only ones there are.
  if (bus >= std::size(audio::mixer::kBusNames)) return std::nullopt;
  std::string sound = bound->second;
  mixer.play(sound, static_cast<Bus>(bus), kCueHearing);
  return sound;
}

std::optional<std::string> App::play_footsteps() {
  if (!predictor) return std::nullopt;
  if (!predictor->on_ground) {
    stride = 0;
    return std::nullopt;
  }
  const Floats3 feet = predictor->position;
  const float dx = feet[0] - last_feet[0];
  const float dz = feet[2] - last_feet[2];
  last_feet = feet;
  const float step = std::sqrt(dx * dx + dz * dz);
  // Further than a stride in one frame (a teleport, a respawn, the body's reference chunk
  // changing), or no number at all: the stride starts over rather than sounding a step.
  if (!(step <= kStride)) {
    stride = 0;
    return std::nullopt;
  }
  stride += step;
  if (stride < kStride) return std::nullopt;
  stride = 0;

  const auto material = material_under_feet();
  if (!material) return std::nullopt;
  const auto sound = step_sounds.find(*material);
  if (sound == step_sounds.end()) return std::nullopt;
  mixer.play(sound->second, Bus::Effects, kCueHearing);
  return sound->second;
}

std::optional<std::uint16_t> App::material_under_feet() const {
  if (!predictor || chunks.chunks().empty()) return std::nullopt;
  std::array<double, 3> point = position_in_blocks(predictor->chunk, predictor->position);
  point[1] -= kFootDrop;
  const orrvik_core::BlockPos block{orrvik_core::saturating_floor(point[0]),
                                    orrvik_core::saturating_floor(point[1]),
                                    orrvik_core::saturating_floor(point[2])};
  const orrvik_core::Chunk* chunk = chunks.chunk(block.chunk());
  if (chunk == nullptr) return std::nullopt;
  // Only the top layer of cells is walked on, in the column under the body's position.
  const std::uint32_t cell = tread_column(point[0]) + 3 * kTreadLayer + 9 * tread_column(point[2]);
  const orrvik_core::MaterialId material = chunk->get_block_local(block.local()).cell(cell);
  if (material == orrvik_core::material::kAir) return std::nullopt;
  return material;
}

}  // namespace client::app
