// Recording passes, replaying them into GL, and the queue's writes and readback.
#include <algorithm>
#include <string>
#include <utility>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

namespace {

GLenum gl_factor(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero:
      return GL_ZERO;
    case BlendFactor::One:
      return GL_ONE;
    case BlendFactor::Src:
      return GL_SRC_COLOR;
    case BlendFactor::OneMinusSrc:
      return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha:
      return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst:
      return GL_DST_COLOR;
    case BlendFactor::OneMinusDst:
      return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha:
      return GL_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha:
      return GL_ONE_MINUS_DST_ALPHA;
  }
  return GL_ONE;
}

GLenum gl_operation(BlendOperation operation) {
  switch (operation) {
    case BlendOperation::Add:
      return GL_FUNC_ADD;
    case BlendOperation::Subtract:
      return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract:
      return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min:
      return GL_MIN;
    case BlendOperation::Max:
      return GL_MAX;
  }
  return GL_FUNC_ADD;
}

GLenum gl_topology(Topology topology) {
  switch (topology) {
    case Topology::TriangleList:
      return GL_TRIANGLES;
    case Topology::TriangleStrip:
      return GL_TRIANGLE_STRIP;
    case Topology::LineList:
      return GL_LINES;
    case Topology::LineStrip:
      return GL_LINE_STRIP;
    case Topology::PointList:
      return GL_POINTS;
  }
  return GL_TRIANGLES;
}

std::uint32_t index_size(IndexFormat format) {
  return format == IndexFormat::Uint16 ? 2 : 4;
}

}  // namespace

// Recording.

CommandEncoder::CommandEncoder(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), buffer_(core_->take_storage()) {
  buffer_.label = std::move(label);
}

void CommandEncoder::keep(std::shared_ptr<const void> object) {
  const void* raw = object.get();
  auto at = std::ranges::lower_bound(kept_, raw);
  if (at != kept_.end() && *at == raw) return;
  kept_.insert(at, raw);
  buffer_.keep.push_back(std::move(object));
}

CommandBuffer Core::take_storage() {
  return std::exchange(spare_, {});
}

void Core::recycle(CommandBuffer buffer) {
  if (buffer.commands.capacity() < spare_.commands.capacity()) return;
  buffer.commands.clear();
  buffer.keep.clear();
  spare_ = std::move(buffer);
}

RenderPass CommandEncoder::begin_render_pass(RenderPassDesc desc) {
  auto shared = std::make_shared<RenderPassDesc>(std::move(desc));
  std::string fault;
  std::array<std::uint32_t, 2> size{};
  bool first = true;
  auto check = [&](const std::shared_ptr<TextureView>& view, const char* what) {
    if (view == nullptr) {
      fault = std::string(what) + " has no view";
      return;
    }
    if ((view->texture()->desc().usage & kTextureRenderAttachment) == 0) {
      fault = std::string(what) + " '" + view->texture()->label() +
              "' lacks the render-attachment usage";
    }
    if (first) size = view->size();
    if (view->size() != size) fault = "the attachments differ in size";
    first = false;
  };
  for (const auto& color : shared->colors) check(color.view, "a colour attachment");
  if (shared->depth) check(shared->depth->view, "the depth attachment");
  if (first) fault = "a pass without attachments";
  RenderPass pass(this, shared);
  if (!fault.empty()) {
    core_->report("CommandEncoder::begin_render_pass", shared->label + ": " + fault);
    pass.encoder_ = nullptr;  // records nothing
    return pass;
  }
  pass.size_ = size;
  keep(shared);
  buffer_.commands.emplace_back(command::BeginPass{shared});
  return pass;
}

CommandBuffer CommandEncoder::finish() {
  return std::move(buffer_);
}

RenderPass::RenderPass(CommandEncoder* encoder, std::shared_ptr<RenderPassDesc> desc)
    : encoder_(encoder), desc_(std::move(desc)) {}

RenderPass::RenderPass(RenderPass&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      desc_(std::move(other.desc_)),
      size_(other.size_),
      pipeline_(other.pipeline_),
      groups_(other.groups_),
      index_bytes_(other.index_bytes_),
      index_format_(other.index_format_) {}

RenderPass::~RenderPass() {
  end();
}

void RenderPass::end() {
  if (encoder_ == nullptr) return;
  encoder_->buffer_.commands.emplace_back(command::EndPass{});
  encoder_ = nullptr;
}

void RenderPass::report(std::string_view operation, std::string_view message) {
  encoder_->core_->report(operation, desc_->label + ": " + std::string(message));
}

void RenderPass::set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_pipeline";
  if (pipeline == nullptr) return report(kOp, "no pipeline");
  const auto& want = pipeline->desc();
  bool fits = want.targets.size() == desc_->colors.size() &&
              want.depth.has_value() == desc_->depth.has_value();
  for (std::size_t i = 0; fits && i < want.targets.size(); ++i) {
    fits = want.targets[i].format == desc_->colors[i].view->format();
  }
  if (fits && want.depth) fits = want.depth->format == desc_->depth->view->format();
  if (!fits) {
    return report(kOp, "pipeline '" + pipeline->label() + "' does not fit the pass's attachments");
  }
  pipeline_ = pipeline.get();
  encoder_->keep(pipeline);
  encoder_->buffer_.commands.emplace_back(command::SetPipeline{pipeline.get()});
}

void RenderPass::set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_bind_group";
  if (index >= kMaxBindGroups) return report(kOp, "group index " + std::to_string(index));
  if (group == nullptr) return report(kOp, "no bind group");
  if (groups_[index] != group.get()) {
    encoder_->keep(group);
    groups_[index] = group.get();
  }
  encoder_->buffer_.commands.emplace_back(command::SetBindGroup{index, group.get()});
}

void RenderPass::set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                                   std::uint64_t offset) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_vertex_buffer";
  if (buffer == nullptr || (buffer->usage() & kBufferVertex) == 0 || offset > buffer->size()) {
    return report(kOp, "not a vertex buffer, or an offset past its end");
  }
  encoder_->keep(buffer);
  encoder_->buffer_.commands.emplace_back(
      command::SetVertexBuffer{slot, buffer->gl(), static_cast<std::int64_t>(offset)});
}

void RenderPass::set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format,
                                  std::uint64_t offset) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_index_buffer";
  if (buffer == nullptr || (buffer->usage() & kBufferIndex) == 0 || offset > buffer->size() ||
      offset % index_size(format) != 0) {
    return report(kOp, "not an index buffer, or a bad offset");
  }
  index_bytes_ = buffer->size() - offset;
  index_format_ = format;
  encoder_->keep(buffer);
  encoder_->buffer_.commands.emplace_back(
      command::SetIndexBuffer{buffer->gl(), format, static_cast<std::int64_t>(offset)});
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
  if (encoder_ == nullptr) return;
  if (std::uint64_t{x} + width > size_[0] || std::uint64_t{y} + height > size_[1]) {
    return report("RenderPass::set_scissor_rect", "the rectangle leaves the attachments");
  }
  encoder_->buffer_.commands.emplace_back(
      command::SetScissor{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                          static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
}

void RenderPass::set_viewport(float x, float y, float width, float height, float min_depth,
                              float max_depth) {
  if (encoder_ == nullptr) return;
  if (!(width >= 0 && height >= 0 && min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth)) {
    return report("RenderPass::set_viewport", "a negative size or depths outside 0..1");
  }
  encoder_->buffer_.commands.emplace_back(
      command::SetViewport{x, y, width, height, min_depth, max_depth});
}

bool RenderPass::ready(std::string_view operation) {
  if (encoder_ == nullptr) return false;
  if (pipeline_ == nullptr) {
    report(operation, "no pipeline set");
    return false;
  }
  const auto& groups = pipeline_->desc().layout->groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i] == nullptr) continue;
    if (groups_[i] == nullptr || !groups_[i]->layout()->compatible(*groups[i])) {
      report(operation, "bind group " + std::to_string(i) + " does not fit pipeline '" +
                            pipeline_->label() + "'");
      return false;
    }
  }
  return true;
}

void RenderPass::draw(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
  if (!ready("RenderPass::draw")) return;
  encoder_->buffer_.commands.emplace_back(
      command::Draw{vertices, instances, first_vertex, first_instance});
}

void RenderPass::draw_indexed(std::uint32_t indices, std::uint32_t instances,
                              std::uint32_t first_index, std::int32_t base_vertex,
                              std::uint32_t first_instance) {
  constexpr std::string_view kOp = "RenderPass::draw_indexed";
  if (!ready(kOp)) return;
  if (index_bytes_ == 0 ||
      (std::uint64_t{first_index} + indices) * index_size(index_format_) > index_bytes_) {
    return report(kOp, "the indices run past the index buffer");
  }
  encoder_->buffer_.commands.emplace_back(
      command::DrawIndexed{indices, instances, first_index, first_instance, base_vertex});
}

// Replaying.

void Core::set_cull(int cull) {
  if (cache_.cull == cull) return;
  if (cull == 0) {
    glDisable(GL_CULL_FACE);
  } else {
    if (cache_.cull <= 0) glEnable(GL_CULL_FACE);
    glCullFace(cull == 1 ? GL_FRONT : GL_BACK);
  }
  cache_.cull = cull;
}

void Core::set_polygon(int polygon) {
  if (cache_.polygon == polygon) return;
  glPolygonMode(GL_FRONT_AND_BACK, polygon == 1 ? GL_LINE : GL_FILL);
  cache_.polygon = polygon;
}

void Core::set_depth(bool test, bool write, GLenum func) {
  if (cache_.depth_test != static_cast<int>(test)) {
    test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    cache_.depth_test = test;
  }
  if (cache_.depth_write != static_cast<int>(write)) {
    glDepthMask(write ? GL_TRUE : GL_FALSE);
    cache_.depth_write = write;
  }
  if (test && cache_.depth_func != static_cast<int>(func)) {
    glDepthFunc(func);
    cache_.depth_func = static_cast<int>(func);
  }
}

void Core::set_scissor(bool on, std::array<GLint, 4> rect) {
  if (cache_.scissor_test != static_cast<int>(on)) {
    on ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
    cache_.scissor_test = on;
  }
  if (on && cache_.scissor != rect) {
    glScissor(rect[0], rect[1], rect[2], rect[3]);
    cache_.scissor = rect;
  }
}

void Core::set_viewport(std::array<float, 6> viewport) {
  if (cache_.viewport == viewport) return;
  glViewportIndexedf(0, viewport[0], viewport[1], viewport[2], viewport[3]);
  glDepthRangef(viewport[4], viewport[5]);
  cache_.viewport = viewport;
}

void Core::set_masks_for_clear(std::size_t colors) {
  set_scissor(false, {});
  for (std::size_t i = 0; i < colors && i < Cache::kTargets; ++i) {
    if (cache_.mask[i] != 0xf) {
      glColorMaski(static_cast<GLuint>(i), GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      cache_.mask[i] = 0xf;
    }
  }
}

void Core::begin_pass(const RenderPassDesc& pass) {
  const GLuint fbo = framebuffer(pass);
  if (cache_.framebuffer != fbo) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    cache_.framebuffer = fbo;
  }
  const auto size = pass.colors.empty() ? pass.depth->view->size() : pass.colors[0].view->size();
  set_viewport({0, 0, static_cast<float>(size[0]), static_cast<float>(size[1]), 0, 1});
  set_masks_for_clear(pass.colors.size());
  for (std::size_t i = 0; i < pass.colors.size(); ++i) {
    if (pass.colors[i].load == LoadOp::Clear) {
      glClearNamedFramebufferfv(fbo, GL_COLOR, static_cast<GLint>(i), pass.colors[i].clear.data());
    }
  }
  if (pass.depth && pass.depth->load == LoadOp::Clear) {
    set_depth(cache_.depth_test == 1, true, static_cast<GLenum>(cache_.depth_func));
    glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &pass.depth->clear);
  }
}

void Core::end_pass(const RenderPassDesc& pass) {
  std::vector<GLenum> discard;
  for (std::size_t i = 0; i < pass.colors.size(); ++i) {
    if (pass.colors[i].store == StoreOp::Discard) {
      discard.push_back(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
    }
  }
  if (pass.depth && pass.depth->store == StoreOp::Discard) discard.push_back(GL_DEPTH_ATTACHMENT);
  if (!discard.empty()) {
    glInvalidateNamedFramebufferData(cache_.framebuffer, static_cast<GLsizei>(discard.size()),
                                     discard.data());
  }
}

void Core::apply_pipeline(const RenderPipeline& pipeline, bool read_only_depth) {
  const auto& desc = pipeline.desc();
  if (cache_.program != pipeline.gl()) {
    glUseProgram(pipeline.gl());
    cache_.program = pipeline.gl();
  }
  if (cache_.vao != pipeline.vao()) {
    glBindVertexArray(pipeline.vao());
    cache_.vao = pipeline.vao();
  }
  set_cull(desc.primitive.cull == CullMode::None    ? 0
           : desc.primitive.cull == CullMode::Front ? 1
                                                    : 2);
  set_polygon(desc.primitive.polygon == PolygonMode::Line ? 1 : 0);
  if (cache_.depth_clamp != static_cast<int>(desc.primitive.unclipped_depth)) {
    desc.primitive.unclipped_depth ? glEnable(GL_DEPTH_CLAMP) : glDisable(GL_DEPTH_CLAMP);
    cache_.depth_clamp = desc.primitive.unclipped_depth;
  }
  if (desc.depth) {
    set_depth(true, desc.depth->write && !read_only_depth, gl_compare(desc.depth->compare));
    const std::array<float, 2> bias{desc.depth->bias_slope_scale,
                                    static_cast<float>(desc.depth->bias)};
    if (cache_.bias != bias) {
      if (bias == std::array<float, 2>{0, 0}) {
        glDisable(GL_POLYGON_OFFSET_FILL);
      } else {
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(bias[0], bias[1]);
      }
      cache_.bias = bias;
    }
  } else {
    set_depth(false, false, GL_LESS);
  }
  for (std::size_t i = 0; i < desc.targets.size() && i < Cache::kTargets; ++i) {
    const auto& target = desc.targets[i];
    const auto index = static_cast<GLuint>(i);
    const int on = target.blend.has_value();
    if (cache_.blend_on[i] != on) {
      on ? glEnablei(GL_BLEND, index) : glDisablei(GL_BLEND, index);
      cache_.blend_on[i] = on;
    }
    if (on && cache_.blend[i] != target.blend) {
      const BlendState& b = *target.blend;
      glBlendFuncSeparatei(index, gl_factor(b.color.src), gl_factor(b.color.dst),
                           gl_factor(b.alpha.src), gl_factor(b.alpha.dst));
      glBlendEquationSeparatei(index, gl_operation(b.color.operation),
                               gl_operation(b.alpha.operation));
      cache_.blend[i] = target.blend;
    }
    if (cache_.mask[i] != target.write_mask) {
      const auto m = target.write_mask;
      glColorMaski(index, (m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
      cache_.mask[i] = m;
    }
  }
}

void Core::apply_groups(const RenderPipeline& pipeline,
                        std::array<BindGroup*, kMaxBindGroups>& groups, std::uint32_t dirty) {
  const PipelineLayout& layout = *pipeline.desc().layout;
  const std::size_t count = std::min<std::size_t>(layout.groups().size(), kMaxBindGroups);
  for (std::size_t g = 0; g < count; ++g) {
    if ((dirty & (1u << g)) == 0 || groups[g] == nullptr) continue;
    const auto& base = layout.base(static_cast<std::uint32_t>(g));
    for (const BindGroup::Op& op : groups[g]->ops()) {
      const std::uint32_t slot = base[op.kind] + op.rank;
      auto& slots = cache_.slots[op.kind];
      if (slot >= slots.size()) continue;
      Cache::Slot& now = slots[slot];
      if (op.kind == 2) {
        if (now.id != op.id) {
          glBindTextureUnit(slot, op.id);
          now.id = op.id;
        }
        if (now.sampler != op.sampler) {
          glBindSampler(slot, op.sampler);
          now.sampler = op.sampler;
        }
        continue;
      }
      if (now.id == op.id && now.offset == op.offset && now.size == op.size) continue;
      glBindBufferRange(op.kind == 0 ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER, slot, op.id,
                        op.offset, op.size);
      now = {op.id, op.offset, op.size, 0};
    }
  }
}

void Core::replay(const CommandBuffer& buffer) {
  last_submitted.assign(1, buffer.label);
  const RenderPassDesc* pass = nullptr;
  const RenderPipeline* pipeline = nullptr;
  std::array<BindGroup*, kMaxBindGroups> groups{};
  std::uint32_t dirty_groups = 0;
  struct VertexSlot {
    GLuint buffer = 0;
    GLintptr offset = 0;
  };
  std::array<VertexSlot, 8> vertices{};
  std::uint32_t dirty_vertices = 0;
  GLuint index_buffer = 0;
  GLenum index_type = GL_UNSIGNED_SHORT;
  std::int64_t index_offset = 0;
  bool dirty_index = false;
  bool pipeline_changed = false;

  auto prepare = [&] {
    if (pipeline_changed) {
      apply_pipeline(*pipeline, pass->depth && pass->depth->read_only);
      // A pipeline has its own vertex array: give it the buffers set so far.
      dirty_vertices = 0xff;
      dirty_index = true;
      dirty_groups = 0xf;
      pipeline_changed = false;
    }
    if (dirty_groups != 0) {
      apply_groups(*pipeline, groups, dirty_groups);
      dirty_groups = 0;
    }
    const auto& layouts = pipeline->desc().buffers;
    for (std::size_t slot = 0; dirty_vertices != 0 && slot < layouts.size() && slot < 8; ++slot) {
      if ((dirty_vertices & (1u << slot)) == 0) continue;
      glVertexArrayVertexBuffer(pipeline->vao(), static_cast<GLuint>(slot), vertices[slot].buffer,
                                vertices[slot].offset, static_cast<GLsizei>(layouts[slot].stride));
    }
    dirty_vertices = 0;
    if (dirty_index) {
      glVertexArrayElementBuffer(pipeline->vao(), index_buffer);
      dirty_index = false;
    }
  };

  for (const Command& command : buffer.commands) {
    std::visit(
        [&]<class C>(const C& c) {
          if constexpr (std::is_same_v<C, command::BeginPass>) {
            pass = c.desc.get();
            last_submitted.push_back(pass->label);
            begin_pass(*pass);
            pipeline = nullptr;
            groups = {};
            set_scissor(false, {});
          } else if constexpr (std::is_same_v<C, command::EndPass>) {
            end_pass(*pass);
            pass = nullptr;
          } else if constexpr (std::is_same_v<C, command::SetPipeline>) {
            if (pipeline != c.pipeline) {
              pipeline = c.pipeline;
              pipeline_changed = true;
            }
          } else if constexpr (std::is_same_v<C, command::SetBindGroup>) {
            if (groups[c.index] != c.group) {
              groups[c.index] = c.group;
              dirty_groups |= 1u << c.index;
            }
          } else if constexpr (std::is_same_v<C, command::SetVertexBuffer>) {
            if (c.slot < vertices.size()) {
              vertices[c.slot] = {c.buffer, static_cast<GLintptr>(c.offset)};
              dirty_vertices |= 1u << c.slot;
            }
          } else if constexpr (std::is_same_v<C, command::SetIndexBuffer>) {
            index_buffer = c.buffer;
            index_type = c.format == IndexFormat::Uint16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
            index_offset = c.offset;
            dirty_index = true;
          } else if constexpr (std::is_same_v<C, command::SetScissor>) {
            set_scissor(true, {c.x, c.y, c.width, c.height});
          } else if constexpr (std::is_same_v<C, command::SetViewport>) {
            set_viewport({c.x, c.y, c.width, c.height, c.min_depth, c.max_depth});
          } else if constexpr (std::is_same_v<C, command::Draw>) {
            // State reaches GL only for a draw that draws: an empty one changes nothing.
            if (c.count == 0 || c.instances == 0) return;
            prepare();
            glDrawArraysInstancedBaseInstance(
                gl_topology(pipeline->desc().primitive.topology), static_cast<GLint>(c.first),
                static_cast<GLsizei>(c.count), static_cast<GLsizei>(c.instances), c.first_instance);
          } else if constexpr (std::is_same_v<C, command::DrawIndexed>) {
            if (c.count == 0 || c.instances == 0) return;
            prepare();
            const std::int64_t bytes =
                index_offset + std::int64_t{c.first} * (index_type == GL_UNSIGNED_SHORT ? 2 : 4);
            glDrawElementsInstancedBaseVertexBaseInstance(
                gl_topology(pipeline->desc().primitive.topology), static_cast<GLsizei>(c.count),
                index_type, reinterpret_cast<const void*>(static_cast<std::intptr_t>(bytes)),
                static_cast<GLsizei>(c.instances), c.base_vertex, c.first_instance);
          }
        },
        command);
  }
}

void Core::present(const Texture& texture, std::uint32_t width, std::uint32_t height) {
  if (present_source_ == 0) glCreateFramebuffers(1, &present_source_);
  glNamedFramebufferTexture(present_source_, GL_COLOR_ATTACHMENT0, texture.gl(), 0);
  glNamedFramebufferReadBuffer(present_source_, GL_COLOR_ATTACHMENT0);
  set_scissor(false, {});
  if (cache_.mask[0] != 0xf) {
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    cache_.mask[0] = 0xf;
  }
  // The bytes go over as they are: no sRGB decoding or encoding on the way.
  glDisable(GL_FRAMEBUFFER_SRGB);
  const auto w = static_cast<GLint>(std::min(width, texture.width()));
  const auto h = static_cast<GLint>(std::min(height, texture.height()));
  const auto window_h = static_cast<GLint>(height);
  // The window's row 0 is its bottom; the texture's is its top.
  glBlitNamedFramebuffer(present_source_, 0, 0, 0, w, h, 0, window_h, w, window_h - h,
                         GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glNamedFramebufferTexture(present_source_, GL_COLOR_ATTACHMENT0, 0, 0);
}

// The queue.

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kOp = "Queue::write_buffer";
  if (offset > buffer.size() || bytes.size() > buffer.size() - offset) {
    return core_->report(kOp, buffer.label() + ": " + std::to_string(bytes.size()) + " bytes at " +
                                  std::to_string(offset) + " run past its " +
                                  std::to_string(buffer.size()) + " bytes");
  }
  if (offset % 4 != 0 || bytes.size() % 4 != 0) {
    return core_->report(kOp, buffer.label() + ": offset and size must be multiples of 4");
  }
  if (bytes.empty()) return;
  glNamedBufferSubData(buffer.gl(), static_cast<GLintptr>(offset),
                       static_cast<GLsizeiptr>(bytes.size()), bytes.data());
}

void Queue::write_texture(const Texture& texture, std::uint32_t mip, Origin3d origin,
                          Extent3d extent, std::span<const std::uint8_t> bytes,
                          std::uint32_t bytes_per_row) {
  constexpr std::string_view kOp = "Queue::write_texture";
  const TextureDesc& desc = texture.desc();
  if (mip >= desc.mip_levels) return core_->report(kOp, texture.label() + ": no such mip level");
  const std::uint32_t width = std::max(desc.width >> mip, 1u);
  const std::uint32_t height = std::max(desc.height >> mip, 1u);
  const std::uint32_t depth = desc.dimension == TextureDimension::D3
                                  ? std::max(desc.depth_or_layers >> mip, 1u)
                                  : desc.depth_or_layers;
  if (std::uint64_t{origin.x} + extent.width > width ||
      std::uint64_t{origin.y} + extent.height > height ||
      std::uint64_t{origin.z} + extent.depth_or_layers > depth) {
    return core_->report(kOp, texture.label() + ": the region leaves the texture");
  }
  const std::uint32_t texel = texel_bytes(desc.format);
  if (bytes_per_row < extent.width * texel) {
    return core_->report(kOp, texture.label() + ": rows shorter than the region");
  }
  const std::uint64_t need =
      extent.width == 0 || extent.height == 0 || extent.depth_or_layers == 0
          ? 0
          : (std::uint64_t{extent.height} * extent.depth_or_layers - 1) * bytes_per_row +
                std::uint64_t{extent.width} * texel;
  if (bytes.size() < need) return core_->report(kOp, texture.label() + ": too few bytes");
  if (need == 0) return;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bytes_per_row / texel));
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, static_cast<GLint>(extent.height));
  const GlFormat gl = gl_format(desc.format);
  if (desc.dimension == TextureDimension::D2) {
    glTextureSubImage2D(texture.gl(), static_cast<GLint>(mip), static_cast<GLint>(origin.x),
                        static_cast<GLint>(origin.y), static_cast<GLsizei>(extent.width),
                        static_cast<GLsizei>(extent.height), gl.format, gl.type, bytes.data());
  } else {
    glTextureSubImage3D(texture.gl(), static_cast<GLint>(mip), static_cast<GLint>(origin.x),
                        static_cast<GLint>(origin.y), static_cast<GLint>(origin.z),
                        static_cast<GLsizei>(extent.width), static_cast<GLsizei>(extent.height),
                        static_cast<GLsizei>(extent.depth_or_layers), gl.format, gl.type,
                        bytes.data());
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
}

std::vector<std::string> Queue::last_submitted() const {
  return core_->last_submitted;
}

void Queue::generate_mipmaps(const Texture& texture) {
  glGenerateTextureMipmap(texture.gl());
}

void Queue::present(const Texture& texture, std::uint32_t width, std::uint32_t height) {
  core_->present(texture, width, height);
}

void Queue::submit(std::span<CommandBuffer> buffers) {
  for (CommandBuffer& buffer : buffers) {
    core_->replay(buffer);
    core_->recycle(std::move(buffer));
  }
  // The work starts now, as a submission promises: a later write to memory it reads then
  // waits only for what is still drawing, not for all of it to begin.
  glFlush();
}

void Queue::submit(CommandBuffer buffer) {
  submit(std::span(&buffer, 1));
}

std::expected<std::vector<std::uint8_t>, std::string> Queue::read_texture(const Texture& texture,
                                                                          std::uint32_t mip,
                                                                          std::uint32_t layer) {
  const TextureDesc& desc = texture.desc();
  if (mip >= desc.mip_levels || layer >= desc.depth_or_layers) {
    return std::unexpected("no mip level " + std::to_string(mip) + ", layer " +
                           std::to_string(layer) + " in '" + texture.label() + "'");
  }
  const std::uint32_t texel = texel_bytes(desc.format);
  if (texel == 0) return std::unexpected("a compressed texture cannot be read back");
  const std::uint32_t width = std::max(desc.width >> mip, 1u);
  const std::uint32_t height = std::max(desc.height >> mip, 1u);
  std::vector<std::uint8_t> out(std::size_t{width} * height * texel);
  while (glGetError() != GL_NO_ERROR) {
  }
  const GlFormat gl = gl_format(desc.format);
  glGetTextureSubImage(texture.gl(), static_cast<GLint>(mip), 0, 0, static_cast<GLint>(layer),
                       static_cast<GLsizei>(width), static_cast<GLsizei>(height), 1, gl.format,
                       gl.type, static_cast<GLsizei>(out.size()), out.data());
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return std::unexpected("GL error 0x" + [&] {
      char text[16];
      std::snprintf(text, sizeof text, "%04x", error);
      return std::string(text);
    }());
  }
  return out;
}

}  // namespace client::render::gpu
