// Prop boxes: the textured boxes of an item or block held in a hand or lying in the world,
// each with its whole model matrix, since a held item hangs off an animated joint.
#include "client/render/props.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>

#include "client/render/chunk_meshes.h"
#include "client/render/shaders.h"
#include "client/render/visibility.h"
#include "client/texture/image.h"

namespace client::render {
namespace {

/// Every cell of a block.
constexpr std::uint32_t kAllCells = 0x7FFFFFF;
/// Half a held block's width, in the hand joint's units (cells).
constexpr float kHeldSize = 0.35f;
/// Where a held item sits from the hand joint, in cells.
constexpr Vec3 kGrip{0.0f, -0.55f, 0.35f};

Mat4 identity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t r = 0; r < 4; ++r) {
      float sum = 0;
      for (std::size_t k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = sum;
    }
  }
  return out;
}

Mat4 translation(const Vec3& t) {
  Mat4 m = identity();
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  return m;
}

Mat4 scaling(const Vec3& s) {
  return {s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, 0, 0, 0, 1};
}

/// Turns about x: y' = y cos + z sin, z' = −y sin + z cos.
Mat4 about_x(float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
}

/// Turns about y: x' = x cos + z sin, z' = −x sin + z cos.
Mat4 about_y(float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
}

/// `inner` (a rectangle within the tile, 0..1) placed in the atlas rectangle `tile`.
Rect within(const Rect& tile, const std::array<float, 4>& inner) {
  const float w = tile[2] - tile[0];
  const float h = tile[3] - tile[1];
  return {tile[0] + inner[0] * w, tile[1] + inner[1] * h, tile[0] + inner[2] * w,
          tile[1] + inner[3] * h};
}

/// Appends the box of half-sizes `half` at `at` under `m`.
void add_box(std::vector<PropBox>& out, const Mat4& m, const Vec3& at, const Vec3& half,
             const Rect& uv, bool item) {
  out.push_back({multiply(m, multiply(translation(at), scaling(half))), uv, item});
}

/// One box per occupied cell, z outermost, then y, then x; `tile_of` gives each cell's
/// rectangle.
template <class TileOf>
void add_cells(std::vector<PropBox>& out, const Mat4& m, std::uint32_t occupancy, float size,
               TileOf tile_of) {
  const float e = size / 3;
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        const int cell = x + 3 * y + 9 * z;
        if ((occupancy >> cell & 1u) == 0) continue;
        add_box(out, m,
                {static_cast<float>(x - 1) * 2 * e, static_cast<float>(y - 1) * 2 * e,
                 static_cast<float>(z - 1) * 2 * e},
                {e, e, e}, tile_of(cell), false);
      }
    }
  }
}

}  // namespace

std::vector<PropBox> boxes_of(const Mat4& matrix, const ItemLook& look, float size) {
  std::vector<PropBox> out;
  if (look.cell_tiles) {
    add_cells(out, matrix, look.occupancy, size,
              [&](int cell) { return (*look.cell_tiles)[static_cast<std::size_t>(cell)]; });
    return out;
  }
  if (look.item && look.mask) {
    const std::vector<texture::TexelBox> texels = texture::texel_boxes(*look.mask);
    if (!texels.empty()) {
      for (const texture::TexelBox& t : texels) {
        add_box(out, matrix, {t.centre[0] * size, t.centre[1] * size, 0},
                {size / 16, size / 16, size / 8}, within(look.tile, t.uv), true);
      }
      return out;
    }
  }
  if (look.item) {
    add_box(out, matrix, {0, 0, 0}, {size, size, size / 8}, look.tile, true);
    return out;
  }
  const std::uint32_t cells = look.occupancy & kAllCells;
  if (cells != 0 && cells != kAllCells) {
    add_cells(out, matrix, cells, size, [&](int) { return look.tile; });
    return out;
  }
  add_box(out, matrix, {0, 0, 0}, {size, size, size}, look.tile, false);
  return out;
}

std::vector<PropBox> held_boxes(const skinned::Figure& figure, const Mat4& joint,
                                const ItemLook& look) {
  // The figure's placement as its skinned vertices get it: tilted about its pivot, cells
  // to blocks, turned, moved to its feet.
  const float pivot = figure.half_height;
  Mat4 placement = translation(figure.position);
  placement = multiply(placement, about_y(figure.yaw));
  placement = multiply(placement, scaling({1.0f / 3, 1.0f / 3, 1.0f / 3}));
  placement = multiply(placement, translation({0, pivot, 0}));
  placement = multiply(placement, about_x(figure.tilt));
  placement = multiply(placement, translation({0, -pivot, 0}));
  const Mat4 m = multiply(placement, multiply(joint, translation(kGrip)));
  return boxes_of(m, look, kHeldSize);
}

Mat4 item_spin(const Vec3& at, float angle) {
  return multiply(translation(at), about_y(angle));
}

Prop prop_of(const PropBox& box) {
  return {.columns = box.matrix, .uv = box.uv, .flags = {box.item ? 1.0f : 0.0f, 0, 0, 0}};
}

std::shared_ptr<gpu::ShaderModule> prop_shader(const Gpu& gpu) {
  std::string text(shader_source("prop.glsl").value_or(std::string_view{}));
  if (gpu.device == nullptr) return std::make_shared<gpu::ShaderModule>("prop.wgsl", text);
  return gpu.device->create_shader_module("prop.wgsl", std::move(text));
}

std::shared_ptr<gpu::RenderPipeline> build_prop_pipeline(
    const Gpu& gpu, const gpu::ShaderModule& shader,
    const std::shared_ptr<gpu::BindGroupLayout>& frame_layout, gpu::TextureFormat format) {
  if (gpu.device == nullptr) return nullptr;
  // Six columns of four floats: the matrix by column, the atlas rectangle, the flags.
  gpu::VertexBufferLayout boxes{static_cast<std::uint32_t>(kPropBytes),
                                gpu::VertexStepMode::Instance,
                                {}};
  for (std::uint32_t i = 0; i < 6; ++i) {
    boxes.attributes.push_back({gpu::VertexFormat::Float32x4, 16 * i, i});
  }
  // The float scene target keeps the alpha the post chain reads; a surface's is left alone.
  const bool all_channels = format == gpu::TextureFormat::Rgba16Float;
  auto made = gpu.device->create_render_pipeline(
      {.label = "prop",
       .layout = gpu.device->create_pipeline_layout("prop-pipeline-layout", {frame_layout}),
       .module = std::make_shared<gpu::ShaderModule>(shader.label(), shader.source()),
       .vertex_entry = "vertex_main",
       .fragment_entry = "fragment_main",
       .buffers = {std::move(boxes)},
       .primitive = {.topology = gpu::Topology::TriangleList, .cull = gpu::CullMode::Back},
       .depth = gpu::DepthState{.format = gpu::TextureFormat::Depth32Float,
                                .write = true,
                                .compare = gpu::CompareFunction::Less},
       .targets = {{.format = format, .write_mask = std::uint8_t(all_channels ? 0xf : 0x7)}}});
  if (made) return *made;
  gpu.device->report("Device::create_render_pipeline", made.error());
  return nullptr;
}

PropBuffer::PropBuffer(const Gpu& gpu) {
  if (gpu.device == nullptr) return;
  buffer_ = gpu.device->create_buffer({.label = "props",
                                       .size = capacity_ * kPropBytes,
                                       .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
}

void PropBuffer::set(const Gpu& gpu, std::span<const PropBox> boxes) {
  count_ = boxes.size() > std::numeric_limits<std::uint32_t>::max()
               ? 0
               : static_cast<std::uint32_t>(boxes.size());
  if (count_ == 0 || gpu.device == nullptr) return;
  const std::uint64_t want = instance_capacity(capacity_, count_);
  if (want != capacity_) {
    buffer_ = gpu.device->create_buffer({.label = "props",
                                         .size = want * kPropBytes,
                                         .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
    capacity_ = want;
  }
  records_.clear();
  for (const PropBox& box : boxes) records_.push_back(prop_of(box));
  gpu.queue->write_buffer(*buffer_, 0, bytes_of(std::span<const Prop>(records_)));
}

void PropBuffer::draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::RenderPipeline>& pipeline,
                      const std::shared_ptr<gpu::BindGroup>& frame) const {
  if (count_ == 0 || pipeline == nullptr || frame == nullptr) return;
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, frame);
  pass.set_vertex_buffer(0, buffer_);
  pass.draw(kBoxVertices, count_);
}

}  // namespace client::render
