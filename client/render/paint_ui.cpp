/*
 * Draws the interface toolkit's triangle lists over an existing frame, in one pass with one
 * pipeline. Textures are held by id together with a ready bind group, so drawing only has to look
 * the id up. A frame's lists are packed into one vertex and one index buffer, and the place of
 * each list is remembered in `ranges_`, which links the upload to the draw: `update_buffers` must
 * run before `render`, with the same shapes. `paint_ui` keeps that order and puts texture changes
 * around it, sets before the upload and frees after the submission.
 */
#include "client/render/paint_ui.h"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "client/render/shaders.h"

namespace client::render {

namespace {

// The toolkit's vertex as it sits in its lists: uploaded as it is.
static_assert(sizeof(ImDrawVert) == 20 && sizeof(ImDrawIdx) == 2);

// Buffer sizes go up in powers of two from 1024 bytes, so an interface that grows a little each
// frame seldom needs a new buffer: 300 bytes gives 1024 and 1500 gives 2048.
std::uint64_t grown(std::uint64_t need) {
  return std::bit_ceil(std::max<std::uint64_t>(need, 1024));
}

}  // namespace

// Either every GPU object the painter needs is in place, or an error comes back and the half-built
// painter is destroyed. The constructor is private, hence the plain `new`. The device and queue in
// `gpu` must be present, as they are used unchecked.
std::expected<std::unique_ptr<UiPainter>, std::string> UiPainter::create(
    const Gpu& gpu, gpu::TextureFormat format) {
  std::unique_ptr<UiPainter> painter(new UiPainter());
  painter->gpu_ = gpu;
  gpu::Device& device = *gpu.device;
  auto screen_layout = device.create_bind_group_layout(
      {.label = "hud-screen",
       .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}});
  painter->texture_layout_ = device.create_bind_group_layout(
      {.label = "hud-texture",
       .entries = {{.binding = 0, .type = gpu::BindingType::Texture, .sampler_binding = 1},
                   {.binding = 1, .type = gpu::BindingType::Sampler}}});
  // The order here fixes the group numbers: the screen block is group 0 and the texture with its
  // sampler is group 1, which `render` relies on when it binds them.
  auto layout =
      device.create_pipeline_layout("hud-layout", {screen_layout, painter->texture_layout_});
  const auto text = shader_source("hud.glsl");
  if (!text) return std::unexpected("the shader hud.glsl is not built in");
  auto pipeline = device.create_render_pipeline({
      .label = "hud",
      .layout = layout,
      .module = device.create_shader_module("hud", std::string(*text)),
      .buffers = {{.stride = sizeof(ImDrawVert),
                   .attributes = {{gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                                  {gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                                  {gpu::VertexFormat::Unorm8x4, offsetof(ImDrawVert, col), 2}}}},
      .targets = {{.format = format, .blend = gpu::kAlphaBlending}},
  });
  if (!pipeline) return std::unexpected(pipeline.error());
  painter->pipeline_ = std::move(*pipeline);
  painter->screen_ = device.create_buffer(
      {.label = "hud-screen", .size = 16, .usage = gpu::kBufferUniform | gpu::kBufferCopyDst});
  painter->screen_group_ =
      device.create_bind_group({.label = "hud-screen",
                                .layout = screen_layout,
                                .entries = {{0, gpu::BufferBinding{painter->screen_}}}});
  // The blank texture stands in for id 0 and for ids the painter never received.
  UiTextureSet white{.width = 1, .height = 1, .pixels = {255, 255, 255, 255}};
  // Reuses the normal path, which needs `gpu_` and `texture_layout_` to be set already. The set
  // carries the default id 0, so the texture lands under 0; it is then copied to `blank_` and
  // erased, leaving a new painter with a texture count of zero and id 0 free for the toolkit.
  painter->update_texture(white);
  painter->blank_ = painter->textures_.at(0);
  painter->textures_.erase(0);
  return painter;
}

std::shared_ptr<gpu::Sampler> UiPainter::sampler(const gui::TextureOptions& options) {
  // Packs the options into one byte: magnify at bit 0, minify at bit 1, edges at bit 2 and mipmaps
  // at bit 3. This keeps keys distinct only while each enum has no value above 1; a third filter
  // or edge mode would need wider fields.
  const auto key = static_cast<std::uint8_t>(
      static_cast<unsigned>(options.magnify) | static_cast<unsigned>(options.minify) << 1 |
      static_cast<unsigned>(options.edges) << 2 | static_cast<unsigned>(options.mipmaps) << 3);
  // The lookup inserts an empty pointer for a new key, and the reference lets the creation below
  // fill that same entry. Textures with equal options thus share one sampler.
  auto& held = samplers_[key];
  if (held == nullptr) {
    const auto filter = [](gui::Filter f) {
      return f == gui::Filter::Linear ? gpu::FilterMode::Linear : gpu::FilterMode::Nearest;
    };
    const auto address = options.edges == gui::Edges::Repeat ? gpu::AddressMode::Repeat
                                                             : gpu::AddressMode::ClampToEdge;
    held = gpu_.device->create_sampler({.label = "hud-sampler",
                                        .address_u = address,
                                        .address_v = address,
                                        .mag_filter = filter(options.magnify),
                                        .min_filter = filter(options.minify),
                                        .mipmap_filter = filter(options.minify)});
  }
  return held;
}

std::shared_ptr<gpu::BindGroup> UiPainter::group_for(const std::shared_ptr<gpu::Texture>& texture,
                                                     const gui::TextureOptions& options) {
  return gpu_.device->create_bind_group(
      {.label = "hud-texture",
       .layout = texture_layout_,
       .entries = {{0, gpu_.device->create_view(texture)}, {1, sampler(options)}}});
}

// The size check covers both paths, so a mismatched set changes nothing. A 2 × 3 texture must
// bring exactly 24 bytes. With `pos` the pixels go into the held texture and its bind group stays
// valid; without it a new texture and group are made.
void UiPainter::update_texture(const UiTextureSet& set) {
  const std::size_t bytes = std::size_t{set.width} * set.height * 4;
  if (set.pixels.size() != bytes) {
    gpu_.device->report("Queue::write_texture",
                        "an interface texture's pixels do not fit its size");
    return;
  }
  if (set.pos) {
    auto found = textures_.find(set.id);
    if (found == textures_.end()) return;  // a patch of a texture never set: nothing to patch
    gpu_.queue->write_texture(*found->second.texture, 0, {(*set.pos)[0], (*set.pos)[1], 0},
                              {set.width, set.height, 1}, set.pixels, set.width * 4);
    return;
  }
  // A full chain down to one texel has as many levels as the longer side has bits: 256 × 64 gives
  // bit_width(256) = 9 levels, 256 down to 1. The 1u keeps the count at one or more for an empty
  // size.
  const std::uint32_t mips =
      set.options.mipmaps ? std::bit_width(std::max({set.width, set.height, 1u})) : 1;
  auto texture = gpu_.device->create_texture({.label = "hud-texture",
                                              .width = std::max(set.width, 1u),
                                              .height = std::max(set.height, 1u),
                                              .mip_levels = mips,
                                              .format = gpu::TextureFormat::Rgba8UnormSrgb});
  gpu_.queue->write_texture(*texture, 0, {}, {set.width, set.height, 1}, set.pixels, set.width * 4);
  if (mips > 1) gpu_.queue->generate_mipmaps(*texture);
  // Setting a held id again replaces both members at once, so a group never refers to a texture
  // other than the one stored beside it.
  textures_[set.id] = Held{texture, group_for(texture, set.options)};
}

// Measures all lists first, then copies them into `staging_` and uploads the two halves. The
// screen block is written even when there is no geometry. Index values stay relative to their own
// list, which is why a base vertex is recorded for each one instead of rewriting them.
std::vector<gpu::CommandBuffer> UiPainter::update_buffers(const ImDrawData& shapes,
                                                          const ScreenDescriptor& screen,
                                                          gpu::CommandEncoder& /*encoder*/) {
  last_ppp_ = screen.pixels_per_point;
  // The target's size in points, then the origin of the toolkit's coordinates. A target 1920
  // pixels wide at 1.5 pixels per point is 1280 points wide.
  const std::array<float, 4> size{
      static_cast<float>(screen.size_in_pixels[0]) / screen.pixels_per_point,
      static_cast<float>(screen.size_in_pixels[1]) / screen.pixels_per_point, shapes.DisplayPos.x,
      shapes.DisplayPos.y};
  gpu_.queue->write_buffer(*screen_, 0,
                           {reinterpret_cast<const std::uint8_t*>(size.data()), sizeof size});

  // Vertices as the lists hold them, then indices with each list padded to 4 bytes.
  std::size_t vertex_bytes = 0;
  std::size_t index_count = 0;
  for (int i = 0; i < shapes.CmdListsCount; ++i) {
    const ImDrawList& list = *shapes.CmdLists[i];
    vertex_bytes += static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert);
    // Rounds the count up to an even number, since two 16-bit indices make 4 bytes: 9 indices take
    // 10 places. The copy loop below must round the same way or its offsets would run past the
    // space measured here.
    index_count += (static_cast<std::size_t>(list.IdxBuffer.Size) + 1) & ~std::size_t{1};
  }
  // Cleared before the early return, so a frame without geometry leaves no ranges of an older
  // frame for `render` to draw from.
  ranges_.clear();
  if (vertex_bytes == 0 || index_count == 0) return {};
  const std::size_t index_bytes = index_count * sizeof(ImDrawIdx);
  staging_.resize(vertex_bytes + index_bytes);
  std::size_t vertex_at = 0;
  std::size_t index_at = 0;
  for (int i = 0; i < shapes.CmdListsCount; ++i) {
    const ImDrawList& list = *shapes.CmdLists[i];
    // Offsets are kept in vertices and indices, not bytes, as the draw call counts them. If the
    // first list has 6 vertices and 9 indices, the second starts at vertex 6 and index 10.
    ranges_.push_back({static_cast<std::int32_t>(vertex_at / sizeof(ImDrawVert)),
                       static_cast<std::uint32_t>(index_at)});
    const std::size_t v = static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert);
    std::memcpy(staging_.data() + vertex_at, list.VtxBuffer.Data, v);
    vertex_at += v;
    const auto n = static_cast<std::size_t>(list.IdxBuffer.Size);
    std::memcpy(staging_.data() + vertex_bytes + index_at * sizeof(ImDrawIdx), list.IdxBuffer.Data,
                n * sizeof(ImDrawIdx));
    index_at += (n + 1) & ~std::size_t{1};
  }
  // Moves on only when there is something to upload; `render` reads the same `turn_`, so it binds
  // the pair just written.
  turn_ = (turn_ + 1) % kRing;
  auto& vertices = vertices_[turn_];
  auto& indices = indices_[turn_];
  // A buffer is replaced only when it is missing or too small, and never shrinks. Each of the
  // ring's sets grows on its own when its turn comes.
  if (vertices == nullptr || vertices->size() < vertex_bytes) {
    vertices = gpu_.device->create_buffer({.label = "hud-vertices",
                                           .size = grown(vertex_bytes),
                                           .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
  }
  if (indices == nullptr || indices->size() < index_bytes) {
    indices = gpu_.device->create_buffer({.label = "hud-indices",
                                          .size = grown(index_bytes),
                                          .usage = gpu::kBufferIndex | gpu::kBufferCopyDst});
  }
  const std::span<const std::uint8_t> all(staging_);
  gpu_.queue->write_buffer(*vertices, 0, all.first(vertex_bytes));
  gpu_.queue->write_buffer(*indices, 0, all.subspan(vertex_bytes));
  return {};
}

void UiPainter::render(gpu::RenderPass& pass, const ImDrawData& shapes,
                       const ScreenDescriptor& screen) {
  // Empty ranges mean nothing was uploaded. A differing list count means the shapes are not those
  // of the last upload, and indexing `ranges_` with them could go out of bounds.
  if (ranges_.empty() || static_cast<int>(ranges_.size()) != shapes.CmdListsCount) return;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, screen_group_);
  pass.set_vertex_buffer(0, vertices_[turn_]);
  pass.set_index_buffer(indices_[turn_], gpu::IndexFormat::Uint16);
  const float ppp = screen.pixels_per_point;
  const auto width = static_cast<float>(screen.size_in_pixels[0]);
  const auto height = static_cast<float>(screen.size_in_pixels[1]);
  const gpu::BindGroup* bound = nullptr;
  for (int i = 0; i < shapes.CmdListsCount; ++i) {
    const ImDrawList& list = *shapes.CmdLists[i];
    const ListRange range = ranges_[static_cast<std::size_t>(i)];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Callback entries carry no triangles to draw, and callbacks are not run here.
      if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
      // The clip rectangle in pixels, rounded outward and kept on the target.
      const float x0 =
          std::clamp(std::floor((cmd.ClipRect.x - shapes.DisplayPos.x) * ppp), 0.0f, width);
      const float y0 =
          std::clamp(std::floor((cmd.ClipRect.y - shapes.DisplayPos.y) * ppp), 0.0f, height);
      // Taking x0 as the lower bound keeps the width from going negative before the unsigned casts
      // below. At 1.5 pixels per point, an edge pair of 10.3 and 20.3 becomes 15.45 and 30.45, so
      // the scissor runs from 15 to 31.
      const float x1 =
          std::clamp(std::ceil((cmd.ClipRect.z - shapes.DisplayPos.x) * ppp), x0, width);
      const float y1 =
          std::clamp(std::ceil((cmd.ClipRect.w - shapes.DisplayPos.y) * ppp), y0, height);
      // An empty rectangle shows nothing, so the command is dropped before any state is set for
      // it.
      if (x1 <= x0 || y1 <= y0) continue;
      pass.set_scissor_rect(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                            static_cast<std::uint32_t>(x1 - x0),
                            static_cast<std::uint32_t>(y1 - y0));
      const auto id = static_cast<gui::TextureId>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      auto found = textures_.find(id);
      const auto& group = found == textures_.end() ? blank_.group : found->second.group;
      // Neighbouring commands often share a texture, so group 1 is bound again only when it
      // changes. `bound` starts null, which makes the first drawn command bind its group.
      if (group.get() != bound) {
        pass.set_bind_group(1, group);
        bound = group.get();
      }
      // The command's offsets are relative to its list, so the list's place in the shared buffers
      // is added. With a range starting at index 10 and vertex 6, a command with index offset 3
      // and vertex offset 0 starts at index 13 and base vertex 6.
      pass.draw_indexed(cmd.ElemCount, 1, range.first_index + cmd.IdxOffset,
                        range.base_vertex + static_cast<std::int32_t>(cmd.VtxOffset), 0);
    }
  }
}

void UiPainter::free_texture(gui::TextureId id) {
  textures_.erase(id);
}

// `surface.painter` and the GPU's device and queue must be set; the context may be null and then
// counts as zoom 1.
void paint_ui(UiSurface& surface, const ImDrawData& shapes, const UiTexturesDelta& changes,
              const std::shared_ptr<gpu::TextureView>& target) {
  // 1. Pixels per point: the toolkit's zoom (read under its lock) times the window's scale.
  const float zoom = surface.context ? surface.context->zoom() : 1.0f;
  // A zoom of 1.25 on a window with scale 2 gives 2.5 pixels for each point.
  const float ppp = zoom * surface.scale_factor;
  UiPainter& painter = *surface.painter;
  // 2. The toolkit's shapes are already triangles in points; the painter scales them.
  // 3. Textures to set, in order.
  for (const UiTextureSet& set : changes.set) painter.update_texture(set);
  // 4. The screen.
  const ScreenDescriptor screen{.size_in_pixels = {surface.width, surface.height},
                                .pixels_per_point = ppp};
  // 5. Buffers through the queue; extra command buffers are not used.
  gpu::CommandEncoder encoder = surface.gpu.device->create_command_encoder("hud");
  (void)painter.update_buffers(shapes, screen, encoder);
  // 6. The pass over what is already there.
  {
    // Load keeps the frame already in the target, so the interface is blended over it. The
    // enclosing block ends the pass object's life before the encoder is finished.
    gpu::RenderPass pass = encoder.begin_render_pass(
        {.label = "hud",
         .colors = {{.view = target, .load = gpu::LoadOp::Load, .store = gpu::StoreOp::Store}}});
    painter.render(pass, shapes, screen);
  }
  // 7. One command buffer.
  surface.gpu.queue->submit(encoder.finish());
  // 8. Textures freed only now that nothing still to run draws them.
  for (gui::TextureId id : changes.free) painter.free_texture(id);
}

}  // namespace client::render
