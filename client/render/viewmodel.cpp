// The first-person hands: an arm per hand and the boxes of what it holds, built in view
// space (x right, y up, z towards the viewer) and rolled about the view axis as it swings.
#include "client/render/viewmodel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "client/render/chunk_meshes.h"
#include "client/render/props.h"
#include "client/render/shaders.h"
#include "client/render/visibility.h"
#include "client/texture/image.h"

namespace client::render::viewmodel {
namespace {

// One bit for each of the 27 cells of the 3 by 3 by 3 grid; held_of masks with it so that stray
// higher bits cannot spoil its test for a full grid.
constexpr std::uint32_t kAllCells = 0x7FFFFFF;
constexpr Rect kWhole{0, 0, 1, 1};
constexpr std::array<float, 4> kWhite{1, 1, 1, 1};
constexpr std::array<float, 4> kSkin{0.85f, 0.66f, 0.52f, 1.0f};

/// A held piece in hand space, before it is rolled and placed.
struct Held {
  Vec3 centre;
  Vec3 half;
  Rect sub;       // part of the rectangle it takes, 0..1
  bool own_cell;  // takes its cell's own rectangle
  int cell;       // its cell, when it does
};

// Maps fractions of a rectangle onto the rectangle itself: sub {0.5, 0, 1, 0.5} of {0.5, 0, 0.75,
// 0.25} gives {0.625, 0, 0.75, 0.125}. Passing kWhole gives the rectangle back, up to rounding.
Rect within(const Rect& rect, const Rect& sub) {
  const float w = rect[2] - rect[0];
  const float h = rect[3] - rect[1];
  return {rect[0] + sub[0] * w, rect[1] + sub[1] * h, rect[0] + sub[2] * w, rect[1] + sub[3] * h};
}

// Appends one box per set bit. Boxes touch because kHalf is half of kStep, and three steps span
// 0.17, the width of the single cube in held_of. Cell 13 (1, 1, 1) sits at the origin, the point
// about which pieces() rolls the set.
void cells(std::vector<Held>& out, std::uint32_t occupancy, bool own_cell) {
  constexpr float kStep = 0.0566667f;
  constexpr float kHalf = 0.0283333f;
  // Since z points at the viewer, the outer loop emits the farthest layer first. The pass has no
  // depth test, so a nearer layer must come later to cover it.
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        const int cell = x + 3 * y + 9 * z;
        if ((occupancy >> cell & 1u) == 0) continue;
        out.push_back({{static_cast<float>(x - 1) * kStep, static_cast<float>(y - 1) * kStep,
                        static_cast<float>(z - 1) * kStep},
                       {kHalf, kHalf, kHalf},
                       kWhole,
                       own_cell,
                       cell});
      }
    }
  }
}

// Picks the first shape that fits: coloured cells, a box per texel of the mask, a flat slab, then
// a cube or its occupied cells. The order matters, as a look can satisfy several tests at once.
std::vector<Held> held_of(const ItemLook& look) {
  std::vector<Held> out;
  if (look.cell_tiles) {
    // A full grid stays 27 boxes here, because one box could not carry a separate rectangle for
    // each cell.
    cells(out, look.occupancy, true);
    return out;
  }
  if (look.item && look.mask) {
    // A half width of 0.0053125 is 0.085 / 16, so sixteen boxes side by side span the same 0.17 as
    // the slab below. Each takes only its texel's part of the tile.
    for (const texture::TexelBox& t : texture::texel_boxes(*look.mask)) {
      out.push_back({{t.centre[0] * 0.085f, t.centre[1] * 0.085f, 0},
                     {0.0053125f, 0.0053125f, 0.010625f},
                     t.uv,
                     false,
                     0});
    }
    // A mask that yields no boxes falls through to the slab, so the item still shows.
    if (!out.empty()) return out;
  }
  if (look.item) {
    out.push_back({{0, 0, 0}, {0.085f, 0.085f, 0.010625f}, kWhole, false, 0});
    return out;
  }
  const std::uint32_t occupied = look.occupancy & kAllCells;
  // Empty and full occupancy both become one cube, which has the outer size of all 27 cells at the
  // cost of a single instance.
  if (occupied == 0 || occupied == kAllCells) {
    out.push_back({{0, 0, 0}, {0.085f, 0.085f, 0.085f}, kWhole, false, 0});
    return out;
  }
  cells(out, occupied, false);
  return out;
}

}  // namespace

// Hand 0 gets its arm even when it holds nothing; the other hand gives no pieces unless present.
// The arm is pushed first, so what is held paints over it.
std::vector<Piece> pieces(int hand, const HandView& view) {
  std::vector<Piece> out;
  if (hand != 0 && !view.present) return out;
  // Negates x and the roll, which makes the other hand's arm a mirror image.
  const float m = hand == 0 ? 1.0f : -1.0f;
  const float t = std::clamp(view.swing, 0.0f, 1.0f);
  // Half a sine wave: 0 at both ends of the swing and 1 at its middle, so the arm ends where it
  // began. For hand 0 the depth goes from -0.55 to -0.43 and the roll from 0.45 to 1.35, then
  // back.
  const float c = std::sin(t * std::numbers::pi_v<float>);
  const float depth = 0.12f * c - 0.55f;
  const float r = (0.9f * c + 0.45f) * m;
  out.push_back({{0.36f * m, -0.06f * c - 0.33f, depth, r}, {0.055f, 0.13f, 0.055f}, {}, kSkin});
  if (!view.present) return out;

  const std::array<float, 2> h{0.36f * m + 0.114f * m * std::sin(r),
                               -0.06f * c - 0.33f + 0.114f * std::cos(r)};
  // Held boxes turn by 0.4 of the arm's roll, 0.18 at rest for hand 0. Their centres are rotated
  // by the same angle that each box receives as its own roll, so neighbours stay flush and the set
  // moves as one rigid body.
  const float d = 0.4f * r;
  const float cd = std::cos(d);
  const float sd = std::sin(d);
  for (const Held& p : held_of(view.look)) {
    const Rect& rect = p.own_cell && view.look.cell_tiles
                           ? (*view.look.cell_tiles)[static_cast<std::size_t>(p.cell)]
                           : view.look.tile;
    out.push_back({{h[0] + p.centre[0] * cd - p.centre[1] * sd,
                    h[1] + p.centre[0] * sd + p.centre[1] * cd, p.centre[2] + depth, d},
                   p.half,
                   within(rect, p.sub),
                   kWhite});
  }
  return out;
}

Record record_of(const Piece& piece) {
  return {.placement = piece.placement,
          .size = {piece.size[0], piece.size[1], piece.size[2], 0},
          .uv = piece.uv,
          .tint = piece.tint};
}

}  // namespace client::render::viewmodel

namespace client::render {

Viewmodel::Viewmodel(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
                     std::shared_ptr<gpu::Sampler> sampler, gpu::TextureFormat format) {
  // Without a device the handles stay null, and set_atlas, prepare and draw each test for that
  // before using them.
  if (gpu.device == nullptr) return;
  gpu::Device& device = *gpu.device;
  auto shader = device.create_shader_module(
      "viewmodel", std::string(shader_source("viewmodel.glsl").value_or(std::string_view{})));
  using gpu::BindingType;
  layout_ = device.create_bind_group_layout(
      {.label = "viewmodel-bind-layout",
       .entries = {{.binding = 0, .type = BindingType::UniformBuffer},
                   {.binding = 1, .type = BindingType::Texture, .sampler_binding = 2},
                   {.binding = 2, .type = BindingType::Sampler}}});
  projection_ = device.create_buffer({.label = "viewmodel-projection",
                                      .size = sizeof(Mat4),
                                      .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  // Must follow the creation of layout_ and projection_, as the group refers to both.
  bind(gpu, std::move(atlas), std::move(sampler));
  instances_ = device.create_buffer({.label = "viewmodel-instances",
                                     .size = capacity_ * viewmodel::kRecordBytes,
                                     .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  gpu::VertexBufferLayout pieces{static_cast<std::uint32_t>(viewmodel::kRecordBytes),
                                 gpu::VertexStepMode::Instance,
                                 {}};
  // Offsets 0, 16, 32 and 48 at locations 0 to 3 follow the order of Record's fields; reordering
  // that struct means changing the shader's inputs too.
  for (std::uint32_t i = 0; i < 4; ++i) {
    pieces.attributes.push_back({gpu::VertexFormat::Float32x4, 16 * i, i});
  }
  auto made = device.create_render_pipeline(
      {.label = "viewmodel",
       .layout = device.create_pipeline_layout("viewmodel-pipeline-layout", {layout_}),
       .module = std::move(shader),
       .vertex_entry = "vertex_main",
       .fragment_entry = "fragment_main",
       .buffers = {std::move(pieces)},
       .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::Back},
       .depth = std::nullopt,
       // The hand blends over the finished frame and leaves its alpha alone.
       .targets = {{.format = format, .blend = gpu::kAlphaBlending, .write_mask = 0x7}}});
  if (made) {
    pipeline_ = *made;
  } else {
    device.report("Device::create_render_pipeline", made.error());
  }
}

// Does not check the device, so callers must. The group is rebuilt whole around the existing
// projection buffer.
void Viewmodel::bind(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
                     std::shared_ptr<gpu::Sampler> sampler) {
  std::vector<gpu::BindGroupEntry> entries;
  entries.push_back({0, gpu::BufferBinding{projection_}});
  entries.push_back({1, std::move(atlas)});
  entries.push_back({2, std::move(sampler)});
  group_ = gpu.device->create_bind_group(
      {.label = "viewmodel-bind", .layout = layout_, .entries = std::move(entries)});
}

void Viewmodel::set_atlas(const Gpu& gpu, std::shared_ptr<gpu::TextureView> atlas,
                          std::shared_ptr<gpu::Sampler> sampler) {
  if (gpu.device == nullptr || layout_ == nullptr) return;
  bind(gpu, std::move(atlas), std::move(sampler));
}

void Viewmodel::prepare(const Gpu& gpu, const Mat4& projection,
                        std::span<const viewmodel::Piece> pieces) {
  if (gpu.device == nullptr || projection_ == nullptr) return;
  gpu.queue->write_buffer(*projection_, 0, bytes_of(std::span<const float>(projection)));
  // A count too large for 32 bits becomes 0 and draws nothing, rather than being cut to a wrong
  // number.
  count_ = pieces.size() > std::numeric_limits<std::uint32_t>::max()
               ? 0
               : static_cast<std::uint32_t>(pieces.size());
  if (count_ == 0) return;
  const std::uint64_t want = instance_capacity(capacity_, count_);
  // With room for 514, a 515th piece makes a buffer for 1024. The old contents need no copy, since
  // the records are written again from offset 0 below, and the buffer is not part of the bind
  // group.
  if (want != capacity_) {
    instances_ = gpu.device->create_buffer({.label = "viewmodel-instances",
                                            .size = want * viewmodel::kRecordBytes,
                                            .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
    capacity_ = want;
  }
  records_.clear();
  for (const viewmodel::Piece& piece : pieces) records_.push_back(viewmodel::record_of(piece));
  gpu.queue->write_buffer(*instances_, 0,
                          bytes_of(std::span<const viewmodel::Record>(records_)));
}

void Viewmodel::draw(gpu::RenderPass& pass) const {
  // Relies on the count and buffer left by the latest prepare, which therefore has to run first.
  if (count_ == 0 || pipeline_ == nullptr) return;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, group_);
  pass.set_vertex_buffer(0, instances_);
  pass.draw(kBoxVertices, count_);
}

}  // namespace client::render
