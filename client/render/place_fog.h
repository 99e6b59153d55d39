// The fog mods give chunk columns: one fog per column, a 128 × 128 grid of premultiplied
// cells around the camera in the storage buffer "place-fog", the camera's own sample for
// the frame uniforms, and the same fog arithmetic on the processor for the clear colour.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/render/device.h"
#include "client/render/tints.h"
#include "core/proto/records.h"

namespace client::render::place_fog {

inline constexpr std::uint32_t kSide = 128;                      // columns per grid side
inline constexpr std::uint64_t kBufferBytes = kSide * kSide * 32;  // two 4-float cells each

using Vec4 = std::array<float, 4>;
/// The frame uniforms' camera record: fog_here, fog_frame, fog_grid.
using Record = std::array<Vec4, 3>;

/// The record of a frame without place fog (or with the eye in a fluid).
inline constexpr Record kNoFog{{{1, 1, 1, 0}, {0, 0, 8000, 0}, {128, 0, 1, -8000}}};

/// The fog at one place, colour straight (not premultiplied).
struct Sample {
  std::array<float, 3> colour{1, 1, 1};
  float density = 0;
  float top = 8000;
  float bottom = -8000;

  bool operator==(const Sample&) const = default;
};

/// The grid filtered at `position` (blocks from the grid's −x −z corner).
Sample sample(std::span<const Vec4> cells, std::array<float, 2> position);

/// How much of what lies `distance` blocks away at height `point` a viewer at height `eye`
/// loses to the fog, and the fog's colour: (hidden share, r, g, b).
std::array<float, 4> amount(const Sample& here, const Sample& there, float eye, float point,
                            float distance);

class PlaceFog {
 public:
  /// Without a device (the stand-in renderer) the fogs are kept and nothing is uploaded.
  explicit PlaceFog(const Gpu& gpu);

  /// Stores (or, with none, removes) the fog of chunk column `column` (x, z). A new column
  /// past `kMaxColumns` (those beyond the camera's reach dropped) is ignored.
  void set(std::array<std::int32_t, 2> column,
           const std::optional<orrvik_core::proto::ChunkFog>& fog);
  /// The camera record of this frame; builds and uploads the grid when it is stale. Columns
  /// beyond the reach of the camera's column are dropped when that column moves or one
  /// beyond it was set.
  Record prepare(std::array<std::int32_t, 3> camera_chunk, std::array<float, 3> camera_offset,
                 float daylight);
  /// Moves every stored column by `shift` chunks (the floating origin moved), its heights
  /// with it, and marks the grid for rebuilding.
  void rebase(std::array<std::int32_t, 3> shift);
  /// Forgets every fog (leaving a world).
  void clear();

  const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
  std::span<const Vec4> cells() const { return cells_; }
  /// The fog of each column, by (x, z).
  const std::map<std::pair<std::int32_t, std::int32_t>, orrvik_core::proto::ChunkFog>& fogs()
      const {
    return fogs_;
  }
  /// How many times the grid was built (the upload skipped otherwise).
  std::uint64_t builds() const { return builds_; }
  /// Written by the session each frame: the camera's eye is inside a fluid.
  bool submerged = false;

 private:
  Gpu gpu_;
  std::map<std::pair<std::int32_t, std::int32_t>, orrvik_core::proto::ChunkFog> fogs_;
  std::vector<Vec4> cells_;
  std::shared_ptr<gpu::Buffer> buffer_;
  bool uploaded_ = false;
  bool dirty_ = false;
  std::array<std::int32_t, 3> built_for_{};
  std::uint64_t builds_ = 0;
  std::optional<Column> centre_;  // the camera's column at the last `prepare`
  bool stray_ = false;            // a column beyond its reach was set since

  /// Lays the fogs around `camera_chunk` into the grid and uploads it.
  void build(std::array<std::int32_t, 3> camera_chunk);
};

}  // namespace client::render::place_fog
