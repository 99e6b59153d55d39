#include "client/particles/particles.h"

#include <algorithm>
#include <cmath>

#include "core/base/saturating.h"
#include "core/world/coords.h"

namespace client::particles {
namespace {

using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;

/// The f32 epsilon: the shortest lifetime the fade divides by.
constexpr float kShortestLife = 1.1920929e-7f;

/// Reads cell materials for one advance, remembering the last chunk looked up: neighbouring
/// particles mostly sit in the same chunk, and the store does not change during the pass.
class CellReader {
 public:
  explicit CellReader(const orrvik_core::phys::ChunkSource& chunks) : chunks_(chunks) {}

  /// The material of `cell`, or nothing when its chunk is not held.
  std::optional<MaterialId> material(const SubNodePos& cell) {
    const ChunkPos pos = cell.chunk();
    if (!looked_ || pos != last_pos_) {
      last_pos_ = pos;
      last_ = chunks_.chunk(pos);
      looked_ = true;
    }
    if (last_ == nullptr) return std::nullopt;
    return last_->get_subnode(cell);
  }

 private:
  const orrvik_core::phys::ChunkSource& chunks_;
  ChunkPos last_pos_;                         // chunk of the last lookup
  const orrvik_core::Chunk* last_ = nullptr;  // that chunk, null when not held
  bool looked_ = false;                       // a lookup was made
};

/// The cell holding the world point `position` (in blocks), saturated to the i32 range.
SubNodePos cell_at(const std::array<double, 3>& position) {
  return {orrvik_core::saturating_floor(3.0 * position[0]),
          orrvik_core::saturating_floor(3.0 * position[1]),
          orrvik_core::saturating_floor(3.0 * position[2])};
}

}  // namespace

float faded_alpha(const Particle& particle) {
  const float life = std::max(particle.lifetime, kShortestLife);
  const float fade = std::clamp(2.0f * (1.0f - particle.age / life), 0.0f, 1.0f);
  return particle.colour[3] * fade;
}

float System::next_unit() {
  std::uint64_t s = state;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state = s;
  const std::uint64_t top = (s * 0x2545F4914F6CDD1Dull) >> 40;
  return static_cast<float>(top) * 0x1p-24f;
}

void System::spawn(const orrvik_core::particle::Burst& burst, const std::array<float, 3>& light,
                   float sky) {
  sky = std::isfinite(sky) ? std::clamp(sky, 0.0f, 1.0f) : 1.0f;
  const std::size_t room = particles.size() >= kMaxLive ? 0 : kMaxLive - particles.size();
  const std::size_t n = std::min<std::size_t>(burst.count, room);
  if (n == 0) return;

  const std::array<float, 4> colour{
      light[0] * static_cast<float>(burst.colour[0]) / 255.0f,
      light[1] * static_cast<float>(burst.colour[1]) / 255.0f,
      light[2] * static_cast<float>(burst.colour[2]) / 255.0f,
      static_cast<float>(burst.colour[3]) / 255.0f,
  };
  const auto signed_unit = [this] { return 2.0f * next_unit() - 1.0f; };
  for (std::size_t i = 0; i < n; ++i) {
    const float fx = signed_unit();
    const float fy = signed_unit();
    const float fz = signed_unit();
    const float k = next_unit();
    // A point inside the unit ball, so that the spread fills a ball of that radius rather
    // than its surface.
    float dx = 0, dy = 0, dz = 0;
    do {
      dx = signed_unit();
      dy = signed_unit();
      dz = signed_unit();
    } while (dx * dx + dy * dy + dz * dz > 1.0f);
    const float g = next_unit();

    const float kick = burst.spread * k;
    particles.push_back(Particle{
        .colour = colour,
        .position = {burst.pos[0] + static_cast<double>(fx * burst.area[0]),
                     burst.pos[1] + static_cast<double>(fy * burst.area[1]),
                     burst.pos[2] + static_cast<double>(fz * burst.area[2])},
        .velocity = {burst.velocity[0] + kick * dx, burst.velocity[1] + kick * dy,
                     burst.velocity[2] + kick * dz},
        .gravity = burst.gravity,
        .age = 0,
        .lifetime = burst.lifetime * (0.75f + 0.5f * g),
        .sky = sky,
        .size = burst.size,
        .picture = burst.texture,
        .collide = burst.collide,
    });
  }
}

void System::advance(const orrvik_core::phys::ChunkSource& chunks,
                     std::span<const MaterialId> passable, float dt) {
  if (!(dt > 0.0f)) dt = 0.0f;
  dt = std::min(dt, kMaxStep);
  CellReader cells(chunks);
  const auto blocks = [&](const Particle& p) {
    const std::optional<MaterialId> m = cells.material(cell_at(p.position));
    return m && *m != orrvik_core::material::kAir &&
           !std::binary_search(passable.begin(), passable.end(), *m);
  };
  const auto survives = [&](Particle& p) {
    p.age += dt;
    // Written as "not younger" so that a lifetime that is not a number ends at once
    // instead of living for ever.
    if (!(p.age < p.lifetime)) return false;
    p.velocity[1] -= p.gravity * dt;
    for (std::size_t a = 0; a < 3; ++a) {
      p.position[a] += static_cast<double>(p.velocity[a]) * static_cast<double>(dt);
    }
    return !(p.collide && blocks(p));
  };
  std::size_t kept = 0;
  for (Particle& p : particles) {
    if (!survives(p)) continue;
    if (&particles[kept] != &p) particles[kept] = std::move(p);
    ++kept;
  }
  particles.resize(kept);
}

}  // namespace client::particles
