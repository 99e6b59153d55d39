// Replaying recorded command buffers into GL: the context's GL state, passes, pipelines
// and draws, and the blit that presents a texture.
#include <algorithm>
#include <string>
#include <utility>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

namespace {

// Turns recorded commands into GL calls while leaving out those that would set what is already
// set. The Core setters compare each value with cache_, which mirrors the context and outlives a
// single replay, so GL state they cover must be changed together with its cache entry. Replay
// walks the commands, notes pipelines, groups and buffers as pending, and applies them just before
// a draw that draws something. Passes bind and clear their framebuffer at the start and drop
// discarded attachments at the end. Presenting blits a texture to the window through a framebuffer
// of its own.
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
  // The switch has no default, so a value outside the enumerators lands here and still yields a
  // valid GL factor.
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

}  // namespace

// Takes 0 for no culling, 1 for front faces and 2 for back faces. Going from 1 to 2 only changes
// the face, since culling is already enabled; coming from 0 or a negative cached value enables it
// first.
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

// Sets the depth test, depth writes and comparison separately, so a change in one costs one GL
// call. GL writes no depth while the test is disabled, whatever the write flag says.
void Core::set_depth(bool test, bool write, GLenum func) {
  if (cache_.depth_test != static_cast<int>(test)) {
    test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    cache_.depth_test = test;
  }
  if (cache_.depth_write != static_cast<int>(write)) {
    glDepthMask(write ? GL_TRUE : GL_FALSE);
    cache_.depth_write = write;
  }
  // The comparison has no effect while the test is off, so it is neither sent nor cached then. The
  // cache keeps naming what GL really holds, and the next call with the test on compares against
  // that.
  if (test && cache_.depth_func != static_cast<int>(func)) {
    glDepthFunc(func);
    cache_.depth_func = static_cast<int>(func);
  }
}

// With the test off the rectangle is ignored and the cached one stays, which is why callers may
// pass an empty one. Turning the test on again with the same rectangle then needs only the enable.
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

// The six values are x, y, width, height, then the near and far ends of the depth range. They are
// cached as one, so a change in any of them sends both calls.
void Core::set_viewport(std::array<float, 6> viewport) {
  if (cache_.viewport == viewport) return;
  glViewportIndexedf(0, viewport[0], viewport[1], viewport[2], viewport[3]);
  glDepthRangef(viewport[4], viewport[5]);
  cache_.viewport = viewport;
}

// GL clears obey the scissor rectangle and the colour masks, so a state left by an earlier draw
// would leave parts or channels of the target uncleared. The cache is updated too, so the next
// pipeline restores its own mask where it differs.
void Core::set_masks_for_clear(std::size_t colors) {
  set_scissor(false, {});
  for (std::size_t i = 0; i < colors && i < Cache::kTargets; ++i) {
    if (cache_.mask[i] != 0xf) {
      glColorMaski(static_cast<GLuint>(i), GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      cache_.mask[i] = 0xf;
    }
  }
}

// Binds the pass's framebuffer, covers it with the viewport and clears the attachments that ask
// for it. The masks must be opened before the clears, and this leaves state that a pipeline used
// earlier did not set.
void Core::begin_pass(const RenderPassDesc& pass) {
  const GLuint fbo = framebuffer(pass);
  if (cache_.framebuffer != fbo) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    cache_.framebuffer = fbo;
  }
  // The first colour view gives the size, or the depth view when there are no colours, so a pass
  // needs at least one attachment.
  const auto size = pass.colors.empty() ? pass.depth->view->size() : pass.colors[0].view->size();
  set_viewport({0, 0, static_cast<float>(size[0]), static_cast<float>(size[1]), 0, 1});
  set_masks_for_clear(pass.colors.size());
  for (std::size_t i = 0; i < pass.colors.size(); ++i) {
    if (pass.colors[i].load == LoadOp::Clear) {
      glClearNamedFramebufferfv(fbo, GL_COLOR, static_cast<GLint>(i), pass.colors[i].clear.data());
    }
  }
  if (pass.depth && pass.depth->load == LoadOp::Clear) {
    // A depth clear does nothing while depth writes are masked off, so they are switched on first.
    // The cached test and comparison are passed back in, so that a test already on stays as it
    // was.
    set_depth(cache_.depth_test == 1, true, static_cast<GLenum>(cache_.depth_func));
    glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &pass.depth->clear);
  }
}

// Tells GL that the contents of discarded attachments are no longer needed, which can spare the
// driver from storing them. It acts on the cached framebuffer, so it must run before another pass
// binds a different one.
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

// Brings the fixed-function state in line with the pipeline, sending only the differences from the
// cache. A read-only depth attachment turns depth writes off even if the pipeline asks for them,
// so the result depends on the pass as well as the pipeline.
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
    // The slope scale comes first because glPolygonOffset takes the factor before the constant
    // units.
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
    // Without the depth test the comparison passed here is ignored, so the cached one survives for
    // the next pipeline that tests depth.
    set_depth(false, false, GL_LESS);
  }
  // Blending and masks are kept per draw buffer. Targets beyond this pipeline's own keep their GL
  // state and cache entries, so a later pipeline that uses them still compares against the truth.
  for (std::size_t i = 0; i < desc.targets.size() && i < Cache::kTargets; ++i) {
    const auto& target = desc.targets[i];
    const auto index = static_cast<GLuint>(i);
    const int on = target.blend.has_value();
    if (cache_.blend_on[i] != on) {
      on ? glEnablei(GL_BLEND, index) : glDisablei(GL_BLEND, index);
      cache_.blend_on[i] = on;
    }
    // Factors are compared only while blending is on. After a spell with blending off, a pipeline
    // with the same factors as before needs just the enable.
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
      // Bits 0 to 3 stand for red, green, blue and alpha, so a mask of 0x7 writes colour and
      // leaves alpha alone.
      glColorMaski(index, (m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0);
      cache_.mask[i] = m;
    }
  }
}

// Binds the resources of the groups whose bit is set in dirty. Each resource class has its own run
// of slots: the layout gives the group's first slot in the class and the op its rank there, so
// base 4 and rank 2 make slot 6.
void Core::apply_groups(const RenderPipeline& pipeline,
                        std::array<BindGroup*, kMaxBindGroups>& groups, std::uint32_t dirty) {
  const PipelineLayout& layout = *pipeline.desc().layout;
  const std::size_t count = std::min<std::size_t>(layout.groups().size(), kMaxBindGroups);
  for (std::size_t g = 0; g < count; ++g) {
    // A group that is not set is passed over, and its slots keep whatever was bound before.
    if ((dirty & (1u << g)) == 0 || groups[g] == nullptr) continue;
    const auto& base = layout.base(static_cast<std::uint32_t>(g));
    for (const BindGroup::Op& op : groups[g]->ops()) {
      const std::uint32_t slot = base[op.kind] + op.rank;
      auto& slots = cache_.slots[op.kind];
      if (slot >= slots.size()) continue;
      Cache::Slot& now = slots[slot];
      // Kind 2 is a texture unit. Texture and sampler are compared separately, so a change of
      // sampler alone does not bind the texture again.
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
      // Buffers match only if the whole range does: the same buffer at another offset is a new
      // binding, as when several draws share one buffer.
      if (now.id == op.id && now.offset == op.offset && now.size == op.size) continue;
      glBindBufferRange(op.kind == 0 ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER, slot, op.id,
                        op.offset, op.size);
      now = {op.id, op.offset, op.size, 0};
    }
  }
}

// Pipeline, group and buffer choices live in locals and start empty for each command buffer, while
// cache_ carries over from the last one. The pointers taken from commands are not owned here, so
// what they point to must live until the replay ends.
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

  // Brings GL up to date for the next draw. The pipeline comes first because it marks everything
  // else as pending, and because groups and vertex buffers are placed by its layout. A draw
  // therefore needs an open pass and a pipeline set in it.
  auto prepare = [&] {
    if (pipeline_changed) {
      apply_pipeline(*pipeline, pass->depth && pass->depth->read_only);
      // A pipeline has its own vertex array: give it the buffers set so far.
      dirty_vertices = 0xff;
      dirty_index = true;
      // Another pipeline's layout may give the same group other slots, so groups 0 to 3 are all
      // placed again; the cache drops the binds that turn out equal.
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
      // The stride comes from the pipeline and not from the command, so the same buffer can be
      // read with another stride after a pipeline change.
      glVertexArrayVertexBuffer(pipeline->vao(), static_cast<GLuint>(slot), vertices[slot].buffer,
                                vertices[slot].offset, static_cast<GLsizei>(layouts[slot].stride));
    }
    // Bits of slots this pipeline does not use are dropped too. Nothing is lost, since vertices
    // keeps the buffers and the next pipeline change marks all eight slots again.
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
            // Forgetting the pipeline makes the next SetPipeline count as a change even if it
            // names the same one. That is needed because beginning a pass may have altered the
            // colour masks and depth writes, and read-only depth may differ between passes.
            pipeline = nullptr;
            groups = {};
            set_scissor(false, {});
          } else if constexpr (std::is_same_v<C, command::EndPass>) {
            end_pass(*pass);
            pass = nullptr;
          } else if constexpr (std::is_same_v<C, command::SetPipeline>) {
            if (pipeline != c.pipeline) {
              // Only noted here, so of several pipelines set in a row without a draw between them,
              // just the last reaches GL.
              pipeline = c.pipeline;
              pipeline_changed = true;
            }
          } else if constexpr (std::is_same_v<C, command::SetBindGroup>) {
            if (groups[c.index] != c.group) {
              groups[c.index] = c.group;
              dirty_groups |= 1u << c.index;
            }
          } else if constexpr (std::is_same_v<C, command::SetVertexBuffer>) {
            // A slot past the eight tracked ones is ignored, which also keeps the shift within the
            // mask.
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
            // Scissor and viewport do not depend on the pipeline, so they go straight to the
            // cached setters without waiting for a draw.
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
            // With an index buffer bound, GL takes the pointer argument as a byte offset. Starting
            // at index 6 with a buffer offset of 256 gives 268 for 16-bit indices and 280 for
            // 32-bit ones.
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

// Copies the top-left part of the texture to the window without scaling. The source framebuffer is
// made on first use and kept. It is handled by name and never bound, so cache_.framebuffer stays
// true.
void Core::present(const Texture& texture, std::uint32_t width, std::uint32_t height) {
  if (present_source_ == 0) glCreateFramebuffers(1, &present_source_);
  glNamedFramebufferTexture(present_source_, GL_COLOR_ATTACHMENT0, texture.gl(), 0);
  glNamedFramebufferReadBuffer(present_source_, GL_COLOR_ATTACHMENT0);
  // A blit is cut off by the scissor rectangle, so one left by the last pass would hide part of
  // the picture.
  set_scissor(false, {});
  if (cache_.mask[0] != 0xf) {
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    cache_.mask[0] = 0xf;
  }
  // The bytes go over as they are: no sRGB decoding or encoding on the way.
  glDisable(GL_FRAMEBUFFER_SRGB);
  // The copied area is the smaller of window and texture. For an 800x600 texture in a 1000x700
  // window, rows 0 to 600 go to window rows 700 down to 100; the swapped ends flip the picture and
  // hold it to the top edge.
  const auto w = static_cast<GLint>(std::min(width, texture.width()));
  const auto h = static_cast<GLint>(std::min(height, texture.height()));
  const auto window_h = static_cast<GLint>(height);
  // The window's row 0 is its bottom; the texture's is its top.
  glBlitNamedFramebuffer(present_source_, 0, 0, 0, w, h, 0, window_h, w, window_h - h,
                         GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // Switched back on so that later passes encode what they write to sRGB targets.
  glEnable(GL_FRAMEBUFFER_SRGB);
  // An attached texture keeps its storage even after it is deleted, so it is detached as soon as
  // the blit is issued.
  glNamedFramebufferTexture(present_source_, GL_COLOR_ATTACHMENT0, 0, 0);
}

}  // namespace client::render::gpu
