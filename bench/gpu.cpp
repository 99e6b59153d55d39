// The GPU layer on llvmpipe, offscreen: recording and replaying many indexed draws with
// alternating bind groups, and painting a 5,000-vertex interface.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/offscreen.h"
#include "bench/smoke.h"
#include "client/gui/toolkit.h"
#include "client/render/device.h"
#include "client/render/gpu/egl.h"
#include "client/render/gpu/gpu.h"
#include "client/render/paint_ui.h"

namespace bench_gpu {

namespace {

namespace gpu = client::render::gpu;
using client::render::Gpu;

// Both stages share this one source: `vertex_main` or `fragment_main` must be defined to pick a
// `main`. `Tint` is a single vec4, which std140 lays out in 16 bytes, the size of the uniform
// buffers bound to it below.
constexpr const char* kShader = R"(#version 450 core
layout(std140, binding = 0) uniform Tint { vec4 tint; };
#ifdef vertex_main
layout(location = 0) in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }
#endif
#ifdef fragment_main
layout(location = 0) out vec4 colour;
void main() { colour = tint; }
#endif
)";

// The format here has to match the one given to the pipeline and to the painter, since both draw
// into a texture made by this function.
std::shared_ptr<gpu::Texture> target(const Gpu& gpu, std::uint32_t width, std::uint32_t height) {
  return gpu.device->create_texture(
      {.label = "target",
       .width = width,
       .height = height,
       .format = gpu::TextureFormat::Rgba8UnormSrgb,
       .usage = gpu::kTextureRenderAttachment | gpu::kTextureBinding});
}

// Setup happens once, outside the timing; each iteration then records one pass of `draws` draws
// and submits it, so both recording and submission are measured.
void BM_DrawIndexedAlternatingGroups(benchmark::State& state) {
  Gpu gpu = orrvik_bench::open_gpu(state);
  if (gpu.device == nullptr) return;
  auto& device = *gpu.device;
  auto layout = device.create_bind_group_layout(
      {.label = "tint", .entries = {{.binding = 0, .type = gpu::BindingType::UniformBuffer}}});
  auto pipeline = device.create_render_pipeline({
      .label = "bench",
      .layout = device.create_pipeline_layout("bench", {layout}),
      .module = device.create_shader_module("bench", kShader),
      .buffers = {{.stride = 8, .attributes = {{gpu::VertexFormat::Float32x2, 0, 0}}}},
      .targets = {{.format = gpu::TextureFormat::Rgba8UnormSrgb}},
  });
  if (!pipeline) return state.SkipWithError(pipeline.error().c_str());
  // Two groups with the same layout but separate buffers, so going from one to the other is a real
  // change of binding.
  std::shared_ptr<gpu::BindGroup> groups[2];
  for (auto& group : groups) {
    auto buffer = device.create_buffer({.label = "tint", .size = 16, .usage = gpu::kBufferUniform});
    group = device.create_bind_group(
        {.label = "tint", .layout = layout, .entries = {{0, gpu::BufferBinding{buffer}}}});
  }
  // Eight bytes hold exactly one vertex, two 32-bit floats, matching the stride of 8.
  auto vertices = device.create_buffer({.label = "v", .size = 8, .usage = gpu::kBufferVertex});
  // Eight bytes hold four 16-bit indices, enough for the largest argument, 3; an argument above 4
  // would need a bigger buffer.
  auto indices = device.create_buffer({.label = "i", .size = 8, .usage = gpu::kBufferIndex});
  auto view = device.create_view(target(gpu, 128, 72));
  const int draws = orrvik_bench::smoke_sized(10'000, 100);
  const auto indices_per_draw = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto encoder = device.create_command_encoder("bench");
    {
      // The inner scope destroys the pass before `encoder.finish()` is called. Loading the target
      // rather than clearing it keeps a clear out of the measured work.
      auto pass = encoder.begin_render_pass(
          {.label = "bench", .colors = {{.view = view, .load = gpu::LoadOp::Load}}});
      pass.set_pipeline(*pipeline);
      pass.set_vertex_buffer(0, vertices);
      pass.set_index_buffer(indices, gpu::IndexFormat::Uint16);
      for (int i = 0; i < draws; ++i) {
        // `i & 1` gives 0, 1, 0, 1, so no draw within the pass can reuse the group of the draw
        // before it.
        pass.set_bind_group(0, groups[i & 1]);
        pass.draw_indexed(indices_per_draw);
      }
    }
    gpu.queue->submit(encoder.finish());
  }
  // Items are draws, so the report's rate is draws per second.
  state.SetItemsProcessed(state.iterations() * draws);
}
// 0 indices: empty draws, the layer's cost alone; 3: one vertex three times, which the
// driver takes through its whole draw path without rasterising anything.
BENCHMARK(BM_DrawIndexedAlternatingGroups)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// The interface is built once before the loop and the same draw data is painted every iteration,
// so only painting is timed, not building the lists.
void BM_PaintUi(benchmark::State& state) {
  Gpu gpu = orrvik_bench::open_gpu(state);
  if (gpu.device == nullptr) return;
  auto made = client::render::UiPainter::create(gpu, gpu::TextureFormat::Rgba8UnormSrgb);
  if (!made) return state.SkipWithError(made.error().c_str());
  auto texture = target(gpu, 1280, 720);
  auto view = gpu.device->create_view(texture);
  client::gui::Toolkit toolkit;
  toolkit.begin_frame(1280, 720, 1.0f / 60);
  // Rectangles of four vertices each, in several windows' worth of lists.
  const int rects = orrvik_bench::smoke_sized(1250, 50);
  // The list can be filled only between `begin_frame` and `end_frame`.
  ImDrawList& list = *ImGui::GetForegroundDrawList();
  for (int i = 0; i < rects; ++i) {
    // A grid of 50 columns, 25 pixels apart: the last of 1,250 rectangles, i = 1249, starts at x =
    // 49 * 25 = 1225 and y = 24 * 25 = 600, and so ends at (1245, 620), inside the 1280 by 720
    // target.
    const float x = static_cast<float>(i % 50) * 25;
    const float y = static_cast<float>(i / 50) * 25;
    list.AddRectFilled({x, y}, {x + 20, y + 20}, IM_COL32(40 + i % 200, 90, 160, 200));
  }
  // ImGui's draw data stays valid until the next frame begins; none begins here, so the loop can
  // keep using this reference.
  const ImDrawData& data = *toolkit.end_frame();
  // Counted from the finished lists rather than assumed, so the reported counter shows what was
  // really painted: 1,250 * 4 = 5,000 in a full run.
  int vertices = 0;
  for (int i = 0; i < data.CmdListsCount; ++i) vertices += data.CmdLists[i]->VtxBuffer.Size;
  client::render::UiTexturesDelta first;
  toolkit.textures().with(toolkit.atlas_texture(), [&](const client::gui::Texture& atlas) {
    first.set.push_back({.id = toolkit.atlas_texture(),
                         .width = atlas.width,
                         .height = atlas.height,
                         .pixels = atlas.pixels,
                         .options = atlas.options});
  });
  // The painter is borrowed from `made`, which has to outlive the surface. Width and height repeat
  // the size of the frame and of the target.
  client::render::UiSurface surface{.gpu = gpu,
                                    .context = std::make_shared<client::render::UiContext>(),
                                    .painter = made->get(),
                                    .width = 1280,
                                    .height = 720};
  // This untimed paint hands over the font atlas; the loop passes an empty delta, so its
  // iterations carry no texture upload.
  client::render::paint_ui(surface, data, first, view);
  const client::render::UiTexturesDelta none;
  for (auto _ : state) client::render::paint_ui(surface, data, none, view);
  state.counters["vertices"] = vertices;
}
BENCHMARK(BM_PaintUi)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench_gpu
