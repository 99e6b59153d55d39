#include "client/render/place_fog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "client/render/gpu/gpu.h"

namespace client::render::place_fog {

namespace {

/// Heights beyond this many blocks from the camera chunk's floor are held at it.
constexpr double kHeightLimit = 8000.0;
/// Height falloff of the fog above its top and below its bottom, blocks.
constexpr float kFalloff = 4.0f;
/// Densities at or below this hide nothing.
constexpr float kNoDensity = 1e-6f;
/// Blocks from the grid's corner to the camera chunk's corner: 64 columns of 16 blocks.
constexpr float kHalfGrid = 1024.0f;
constexpr std::int64_t kHalfSide = kSide / 2;
/// The last column's index, as a grid position.
constexpr float kLast = static_cast<float>(kSide - 1);

/// A height relative to the camera chunk's floor, held within ±8000 blocks.
float relative_height(std::int32_t height, std::int32_t camera_chunk_y) {
  const double h = static_cast<double>(height) - 16.0 * static_cast<double>(camera_chunk_y);
  return static_cast<float>(std::clamp(h, -kHeightLimit, kHeightLimit));
}

/// The two premultiplied values of a column with `fog`.
std::pair<Vec4, Vec4> cell_of(const orrvik_core::proto::ChunkFog& fog,
                              std::int32_t camera_chunk_y) {
  const float density = 3.0f / static_cast<float>(std::max<std::uint16_t>(fog.visibility, 1));
  const float top = fog.top ? relative_height(*fog.top, camera_chunk_y) : 8000.0f;
  float bottom = fog.bottom ? relative_height(*fog.bottom, camera_chunk_y) : -8000.0f;
  bottom = std::min(bottom, top);
  const auto channel = [&](std::size_t c) {
    return static_cast<float>(fog.colour[c]) / 255.0f * density;
  };
  return {Vec4{channel(0), channel(1), channel(2), density},
          Vec4{top * density, bottom * density, 0, 0}};
}

/// The antiderivative of the height profile (1 between bottom and top, falling off by
/// e^(−d/k) beyond them).
float profile_integral(float y, float top, float bottom) {
  if (y > top) return kFalloff * (1.0f - std::exp(-(y - top) / kFalloff));
  if (y >= bottom) return y - top;
  return kFalloff * std::exp((y - bottom) / kFalloff) + (bottom - top) - kFalloff;
}

}  // namespace

Sample sample(std::span<const Vec4> cells, std::array<float, 2> position) {
  if (cells.size() < std::size_t{kSide} * kSide * 2) return {};
  // Column centres lie at 16 (i + 0.5) blocks; NaN falls to the grid's corner.
  const auto place = [](float p) {
    const float v = p / 16.0f - 0.5f;
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, kLast);
  };
  const float px = place(position[0]);
  const float pz = place(position[1]);
  const auto i0 = static_cast<std::size_t>(std::floor(px));
  const auto j0 = static_cast<std::size_t>(std::floor(pz));
  const std::size_t i1 = std::min<std::size_t>(i0 + 1, kSide - 1);
  const std::size_t j1 = std::min<std::size_t>(j0 + 1, kSide - 1);
  const float fx = px - static_cast<float>(i0);
  const float fz = pz - static_cast<float>(j0);

  const auto filtered = [&](std::size_t half) {
    const auto at = [&](std::size_t i, std::size_t j) -> const Vec4& {
      return cells[2 * (j * kSide + i) + half];
    };
    Vec4 out{};
    for (std::size_t c = 0; c < 4; ++c) {
      const float near_row = at(i0, j0)[c] + (at(i1, j0)[c] - at(i0, j0)[c]) * fx;
      const float far_row = at(i0, j1)[c] + (at(i1, j1)[c] - at(i0, j1)[c]) * fx;
      out[c] = near_row + (far_row - near_row) * fz;
    }
    return out;
  };
  const Vec4 first = filtered(0);
  const Vec4 second = filtered(1);
  const float density = first[3];
  if (density <= kNoDensity) return {};
  return {.colour = {first[0] / density, first[1] / density, first[2] / density},
          .density = density,
          .top = second[0] / density,
          .bottom = second[1] / density};
}

std::array<float, 4> amount(const Sample& here, const Sample& there, float eye, float point,
                            float distance) {
  const float total = here.density + there.density;
  if (total <= kNoDensity) return {0, 1, 1, 1};
  const auto blend = [&](float a, float b) {
    return (a * here.density + b * there.density) / total;
  };
  const float top = blend(here.top, there.top);
  const float bottom = std::min(blend(here.bottom, there.bottom), top);

  float profile = 0;
  if (std::fabs(point - eye) < 0.01f) {
    // The mean over a vanishing stretch is the profile at the eye.
    profile = std::exp(-(std::max(eye - top, 0.0f) + std::max(bottom - eye, 0.0f)) / kFalloff);
  } else {
    profile =
        (profile_integral(point, top, bottom) - profile_integral(eye, top, bottom)) / (point - eye);
  }
  const float hidden = 1.0f - std::exp(-distance * total / 2.0f * profile);
  return {hidden, blend(here.colour[0], there.colour[0]), blend(here.colour[1], there.colour[1]),
          blend(here.colour[2], there.colour[2])};
}

PlaceFog::PlaceFog(const Gpu& gpu) : gpu_(gpu), cells_(std::size_t{kSide} * kSide * 2, Vec4{}) {
  if (gpu_.device) {
    buffer_ = gpu_.device->create_buffer(gpu::BufferDesc{
        .label = "place-fog",
        .size = kBufferBytes,
        .usage = gpu::kBufferStorage | gpu::kBufferCopyDst,
    });
  }
}

void PlaceFog::set(std::array<std::int32_t, 2> column,
                   const std::optional<orrvik_core::proto::ChunkFog>& fog) {
  const std::pair key{column[0], column[1]};
  if (!fog) {
    if (fogs_.erase(key) != 0) dirty_ = true;
    return;
  }
  if (!room_for_column(fogs_, key, centre_)) return;
  if (centre_ && !within_reach(key, *centre_)) stray_ = true;
  const auto [at, added] = fogs_.try_emplace(key, *fog);
  if (added) {
    dirty_ = true;
  } else if (!(at->second == *fog)) {
    at->second = *fog;
    dirty_ = true;
  }
}

Record PlaceFog::prepare(std::array<std::int32_t, 3> camera_chunk,
                         std::array<float, 3> camera_offset, float daylight) {
  // Beyond the reach lies outside the grid: dropping it changes no cell.
  if (const Column here{camera_chunk[0], camera_chunk[2]}; centre_ != here || stray_) {
    centre_ = here;
    stray_ = false;
    drop_beyond_reach(fogs_, here);
  }
  if (submerged) return kNoFog;
  if (fogs_.empty()) {
    uploaded_ = false;
    dirty_ = false;
    return kNoFog;
  }
  if (!uploaded_ || dirty_ || built_for_ != camera_chunk) build(camera_chunk);

  const Sample here = sample(cells_, {kHalfGrid + camera_offset[0], kHalfGrid + camera_offset[2]});
  return {
      {{here.colour[0], here.colour[1], here.colour[2], here.density},
       {-kHalfGrid - camera_offset[0], -kHalfGrid - camera_offset[2], here.top, camera_offset[1]},
       {static_cast<float>(kSide), 1, daylight, here.bottom}}};
}

void PlaceFog::build(std::array<std::int32_t, 3> camera_chunk) {
  std::fill(cells_.begin(), cells_.end(), Vec4{});
  // Column i of the grid is chunk column camera x − 64 + i (likewise z): only the stored
  // columns inside it are written, in 64 bits so that no column wraps into the grid.
  const std::int64_t low_x = std::int64_t{camera_chunk[0]} - kHalfSide;
  const std::int64_t low_z = std::int64_t{camera_chunk[2]} - kHalfSide;
  for (const auto& [column, fog] : fogs_) {
    const std::int64_t i = column.first - low_x;
    const std::int64_t j = column.second - low_z;
    if (i < 0 || j < 0 || i >= std::int64_t{kSide} || j >= std::int64_t{kSide}) continue;
    const auto index = static_cast<std::size_t>(j * kSide + i);
    const auto [first, second] = cell_of(fog, camera_chunk[1]);
    cells_[2 * index] = first;
    cells_[2 * index + 1] = second;
  }
  if (buffer_ && gpu_.queue) {
    static_assert(sizeof(Vec4) == 16);
    gpu_.queue->write_buffer(
        *buffer_, 0,
        std::span(reinterpret_cast<const std::uint8_t*>(cells_.data()), cells_.size() * 16));
  }
  uploaded_ = true;
  dirty_ = false;
  built_for_ = camera_chunk;
  ++builds_;
}

void PlaceFog::rebase(std::array<std::int32_t, 3> shift) {
  if (shift == std::array<std::int32_t, 3>{0, 0, 0}) return;
  // Heights are world heights of the old frame: they move with the frame's y.
  const auto lift = [&](std::optional<std::int32_t>& height) {
    if (!height) return;
    const std::int64_t moved = std::int64_t{*height} + 16 * std::int64_t{shift[1]};
    *height = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        moved, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  const auto wrap = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  std::map<std::pair<std::int32_t, std::int32_t>, orrvik_core::proto::ChunkFog> moved;
  for (auto& [column, fog] : fogs_) {
    lift(fog.top);
    lift(fog.bottom);
    moved.insert_or_assign({wrap(column.first, shift[0]), wrap(column.second, shift[2])},
                           std::move(fog));
  }
  fogs_ = std::move(moved);
  dirty_ = true;
  if (centre_) centre_ = Column{wrap(centre_->first, shift[0]), wrap(centre_->second, shift[2])};
}

void PlaceFog::clear() {
  if (!fogs_.empty()) dirty_ = true;
  fogs_.clear();
  centre_.reset();
  stray_ = false;
}

}  // namespace client::render::place_fog
