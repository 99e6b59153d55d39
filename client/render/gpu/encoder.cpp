// Recording passes into command buffers: the encoder, the render pass and its checks. They
// are replayed into GL by replay.cpp and handed over by the queue (queue.cpp).
#include <algorithm>
#include <string>
#include <utility>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

namespace {

std::uint32_t index_size(IndexFormat format) {
  return format == IndexFormat::Uint16 ? 2 : 4;
}

}  // namespace

// buffer_ is filled through core_, so core_ must stay declared before it in the class. The label
// is set afterwards because recycled storage still carries the label of its previous use.
CommandEncoder::CommandEncoder(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), buffer_(core_->take_storage()) {
  buffer_.label = std::move(label);
}

// kept_ is a sorted list of raw addresses, so a repeated object is found by binary search and adds
// no second reference. The addresses stay unique because buffer_.keep holds the objects alive.
void CommandEncoder::keep(std::shared_ptr<const void> object) {
  const void* raw = object.get();
  auto at = std::ranges::lower_bound(kept_, raw);
  if (at != kept_.end() && *at == raw) return;
  kept_.insert(at, raw);
  buffer_.keep.push_back(std::move(object));
}

// Leaves an empty spare behind, so a second encoder started before the next recycle() begins with
// fresh storage instead of sharing this one.
CommandBuffer Core::take_storage() {
  return std::exchange(spare_, {});
}

void Core::recycle(CommandBuffer buffer) {
  // Only the roomier command list survives: with a spare of capacity 200, a returned buffer of
  // capacity 64 is dropped, and its references go with it.
  if (buffer.commands.capacity() < spare_.commands.capacity()) return;
  // clear() empties the list but keeps its capacity, which is the point of recycling; clearing
  // keep releases the objects the replayed commands used.
  buffer.commands.clear();
  buffer.keep.clear();
  spare_ = std::move(buffer);
}

// Checks the attachments, then records BeginPass. The description moves into shared ownership
// because the pass, the command and the keep list all refer to it, and through it the attachment
// views stay alive until replay. The pass holds a plain pointer to this encoder, so the encoder
// must neither move nor die while the pass is open.
RenderPass CommandEncoder::begin_render_pass(RenderPassDesc desc) {
  auto shared = std::make_shared<RenderPassDesc>(std::move(desc));
  std::string fault;
  std::array<std::uint32_t, 2> size{};
  bool first = true;
  // The first attachment with a view sets the size the others must match. A later fault overwrites
  // an earlier one, so the report names the last one found.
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
    // With a null encoder each recording call returns early, and no EndPass is written for a
    // BeginPass that was never recorded.
    pass.encoder_ = nullptr;  // records nothing
    return pass;
  }
  pass.size_ = size;
  keep(shared);
  buffer_.commands.emplace_back(command::BeginPass{shared});
  return pass;
}

// Moves the recording out, so end or drop the pass first; otherwise its EndPass misses the
// returned buffer.
CommandBuffer CommandEncoder::finish() {
  return std::move(buffer_);
}

RenderPass::RenderPass(CommandEncoder* encoder, std::shared_ptr<RenderPassDesc> desc)
    : encoder_(encoder), desc_(std::move(desc)) {}

// Taking the encoder pointer away from the source keeps its destructor from recording a second
// EndPass.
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

// Nulling the encoder makes a second end(), or the destructor after an explicit end(), do nothing.
void RenderPass::end() {
  if (encoder_ == nullptr) return;
  encoder_->buffer_.commands.emplace_back(command::EndPass{});
  encoder_ = nullptr;
}

// Dereferences encoder_, so callers must have ruled out an ended or rejected pass first.
void RenderPass::report(std::string_view operation, std::string_view message) {
  encoder_->core_->report(operation, desc_->label + ": " + std::string(message));
}

void RenderPass::set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_pipeline";
  if (pipeline == nullptr) return report(kOp, "no pipeline");
  const auto& want = pipeline->desc();
  // The counts are compared first because the loop indexes the pass's colours by the pipeline's
  // targets. Formats come from the views, which may differ from their textures' own.
  bool fits = want.targets.size() == desc_->colors.size() &&
              want.depth.has_value() == desc_->depth.has_value();
  for (std::size_t i = 0; fits && i < want.targets.size(); ++i) {
    fits = want.targets[i].format == desc_->colors[i].view->format();
  }
  if (fits && want.depth) fits = want.depth->format == desc_->depth->view->format();
  if (!fits) {
    return report(kOp, "pipeline '" + pipeline->label() + "' does not fit the pass's attachments");
  }
  // Set only once the checks pass, so a rejected pipeline leaves the previous one in force for
  // later draws. The raw pointer stays valid because the encoder keeps the pipeline.
  pipeline_ = pipeline.get();
  encoder_->keep(pipeline);
  encoder_->buffer_.commands.emplace_back(command::SetPipeline{pipeline.get()});
}

void RenderPass::set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_bind_group";
  if (index >= kMaxBindGroups) return report(kOp, "group index " + std::to_string(index));
  if (group == nullptr) return report(kOp, "no bind group");
  // Rebinding the group already in this slot skips the keep lookup, as it was kept the first time;
  // the command is recorded either way.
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
  // The command stores only the GL name, so this reference is what stops the buffer from being
  // deleted before replay.
  encoder_->keep(buffer);
  encoder_->buffer_.commands.emplace_back(
      command::SetVertexBuffer{slot, buffer->gl(), static_cast<std::int64_t>(offset)});
}

void RenderPass::set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format,
                                  std::uint64_t offset) {
  if (encoder_ == nullptr) return;
  constexpr std::string_view kOp = "RenderPass::set_index_buffer";
  // The offset must fall on a whole index: 6 is fine for Uint16 but refused for Uint32, since 6 %
  // 4 is 2.
  if (buffer == nullptr || (buffer->usage() & kBufferIndex) == 0 || offset > buffer->size() ||
      offset % index_size(format) != 0) {
    return report(kOp, "not an index buffer, or a bad offset");
  }
  // Remembered for the range check in draw_indexed(): a 64-byte buffer bound at offset 16 leaves
  // 48 bytes.
  index_bytes_ = buffer->size() - offset;
  index_format_ = format;
  encoder_->keep(buffer);
  encoder_->buffer_.commands.emplace_back(
      command::SetIndexBuffer{buffer->gl(), format, static_cast<std::int64_t>(offset)});
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
  if (encoder_ == nullptr) return;
  // Summed in 64 bits, because a 32-bit x + width could wrap to a small number and pass.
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
  // Written as a negated conjunction so that a NaN size or depth, which fails every comparison, is
  // refused too.
  if (!(width >= 0 && height >= 0 && min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth)) {
    return report("RenderPass::set_viewport", "a negative size or depths outside 0..1");
  }
  encoder_->buffer_.commands.emplace_back(
      command::SetViewport{x, y, width, height, min_depth, max_depth});
}

// Shared gate of both draw calls. Groups are checked here rather than when bound, so pipeline and
// groups may be set in either order.
bool RenderPass::ready(std::string_view operation) {
  if (encoder_ == nullptr) return false;
  if (pipeline_ == nullptr) {
    report(operation, "no pipeline set");
    return false;
  }
  const auto& groups = pipeline_->desc().layout->groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // A null layout marks a group index the pipeline does not use, so whatever is bound there does
    // not matter.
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
  // The zero test catches a draw of 0 indices with no index buffer, which the range test would let
  // through. For Uint16 with 24 bytes left, first_index 6 plus 6 indices needs exactly 24 and
  // passes; 7 indices need 26 and are dropped. The 64-bit sum cannot wrap.
  if (index_bytes_ == 0 ||
      (std::uint64_t{first_index} + indices) * index_size(index_format_) > index_bytes_) {
    return report(kOp, "the indices run past the index buffer");
  }
  encoder_->buffer_.commands.emplace_back(
      command::DrawIndexed{indices, instances, first_index, first_instance, base_vertex});
}

}  // namespace client::render::gpu
