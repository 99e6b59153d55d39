// A small WebGPU-shaped layer of our own over OpenGL 4.5 core: a device and its queue,
// buffers, textures with views, samplers, bind groups, render pipelines, and command
// encoders whose passes are recorded and replayed into GL at submit.
//
// The rules that stand in for what WebGPU guarantees and GL does not:
// - Depth runs 0..1 and row 0 is the top row (glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE)):
//   clip space, readbacks and texture uploads all agree with the renderer's assumptions.
// - Everything is drawn into textures; a window surface is an sRGB RGBA8 texture that a
//   y-flipping blit presents. Counter-clockwise faces are the front.
// - Each (group, binding) gets one flat GL slot in its resource class (uniform buffer,
//   storage buffer, texture unit): the groups' counts of that class before it, plus the
//   entry's rank among its group's entries of the class (bindings ascending). Shaders write
//   that slot in their `layout(binding = …)`.
// - First instance reaches GL through base-instance draws.
// - Every texture and buffer is zero-filled at creation.
// - GL has no bounds checks on storage buffers: shaders clamp every index they read with.
// - Failures of commands and writes are not returned: they go to the error handler with the
//   operation's name ("Queue::write_buffer", "RenderPass::set_pipeline" …) and the command
//   is dropped; the frame goes on.
//
// All of it runs on the thread whose GL context is current (the main thread).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/render/gpu/types.h"

namespace client::render::gpu {

class Core;  // the context's state, shared by every object made on it (gpu/core.h)

/// Receives the failures of commands and writes: the operation's name and what failed.
using ErrorHandler = std::function<void(std::string_view operation, std::string_view message)>;
/// Follows the objects a device makes and releases: "create buffer", "create texture",
/// "create sampler", "create layout", "create bind group", "create shader",
/// "create pipeline", and "release buffer", "release texture", "release sampler",
/// "release pipeline", with the object's label. For tests of construction and release order.
using Ledger = std::function<void(std::string_view event, std::string_view label)>;

/// Something that holds GPU memory; deletes its GL object when the last holder lets go.
class Object {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  const std::string& label() const { return label_; }
  std::uint32_t gl() const { return id_; }

 protected:
  Object(std::shared_ptr<Core> core, std::string label, std::uint32_t id)
      : core_(std::move(core)), label_(std::move(label)), id_(id) {}
  std::shared_ptr<Core> core_{};  // keeps the context alive while the object is
  std::string label_{};
  std::uint32_t id_ = 0;
};

class Buffer final : public Object {
 public:
  Buffer(std::shared_ptr<Core> core, const BufferDesc& desc, std::uint32_t id)
      : Object(std::move(core), desc.label, id), size_(desc.size), usage_(desc.usage) {}
  ~Buffer() override;
  std::uint64_t size() const { return size_; }
  std::uint32_t usage() const { return usage_; }

 private:
  std::uint64_t size_{};
  std::uint32_t usage_{};
};

class Texture final : public Object {
 public:
  Texture(std::shared_ptr<Core> core, TextureDesc desc, std::uint32_t id)
      : Object(std::move(core), desc.label, id), desc_(std::move(desc)) {}
  ~Texture() override;
  const TextureDesc& desc() const { return desc_; }
  std::uint32_t width() const { return desc_.width; }
  std::uint32_t height() const { return desc_.height; }
  TextureFormat format() const { return desc_.format; }

 private:
  TextureDesc desc_{};
};

/// A view of a texture. A view of the whole texture in its own format and dimension
/// shares the texture's GL name; any other is a GL texture view of its own.
class TextureView final : public Object {
 public:
  TextureView(std::shared_ptr<Core> core, std::string label, std::uint32_t id, bool owns,
              std::shared_ptr<Texture> texture, TextureFormat format, TextureDimension dimension,
              std::uint32_t mip_count, std::uint32_t layer_count)
      : Object(std::move(core), std::move(label), id),
        owns_(owns),
        texture_(std::move(texture)),
        format_(format),
        dimension_(dimension),
        mip_count_(mip_count),
        layer_count_(layer_count) {}
  ~TextureView() override;
  const std::shared_ptr<Texture>& texture() const { return texture_; }
  TextureFormat format() const { return format_; }
  TextureDimension dimension() const { return dimension_; }
  std::uint32_t mip_count() const { return mip_count_; }
  std::uint32_t layer_count() const { return layer_count_; }
  /// The size of the view's first mip level.
  std::array<std::uint32_t, 2> size() const;

 private:
  bool owns_;  // a GL view of its own, deleted with it
  std::shared_ptr<Texture> texture_{};
  TextureFormat format_{};
  TextureDimension dimension_{};
  std::uint32_t mip_count_{};
  std::uint32_t layer_count_{};
  std::uint32_t base_mip_ = 0;
  friend class Device;
};

class Sampler final : public Object {
 public:
  Sampler(std::shared_ptr<Core> core, SamplerDesc desc, std::uint32_t id)
      : Object(std::move(core), desc.label, id), desc_(std::move(desc)) {}
  ~Sampler() override;
  const SamplerDesc& desc() const { return desc_; }

 private:
  SamplerDesc desc_;
};

/// A bind group layout, with each entry's class and rank worked out once.
class BindGroupLayout {
 public:
  explicit BindGroupLayout(BindGroupLayoutDesc desc);
  const BindGroupLayoutDesc& desc() const { return desc_; }
  /// Entries of each class (uniform, storage, texture unit).
  const std::array<std::uint32_t, kBindingClasses>& counts() const { return counts_; }
  /// The entry of binding `binding`, or null.
  const BindGroupLayoutEntry* entry(std::uint32_t binding) const;
  /// The rank of binding `binding` within its class.
  std::uint32_t rank(std::uint32_t binding) const;
  /// Whether groups made for `other` fit this layout (the same entries).
  bool compatible(const BindGroupLayout& other) const;

 private:
  BindGroupLayoutDesc desc_;  // entries sorted by binding
  std::array<std::uint32_t, kBindingClasses> counts_{};
  std::vector<std::uint32_t> ranks_{};  // per entry, in desc_ order
};

/// One resource bound at a binding.
struct BufferBinding {
  std::shared_ptr<Buffer> buffer{};
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // 0: to the end of the buffer
};
struct BindGroupEntry {
  std::uint32_t binding = 0;
  std::variant<BufferBinding, std::shared_ptr<TextureView>, std::shared_ptr<Sampler>> resource{};
};
struct BindGroupDesc {
  std::string label{};
  std::shared_ptr<BindGroupLayout> layout{};
  std::vector<BindGroupEntry> entries{};
};

/// A bind group, flattened into what binding it costs in GL.
class BindGroup {
 public:
  struct Op {
    std::uint8_t kind = 0;  // the binding class (0 uniform, 1 storage, 2 texture unit)
    std::uint32_t rank = 0;
    std::uint32_t id = 0;  // buffer or texture
    std::uint32_t sampler = 0;
    std::uint32_t target = 0;  // the texture's GL target
    std::int64_t offset = 0;
    std::int64_t size = 0;
  };
  BindGroup(std::string label, std::shared_ptr<BindGroupLayout> layout, std::vector<Op> ops,
            std::vector<std::shared_ptr<void>> keep)
      : label_(std::move(label)),
        layout_(std::move(layout)),
        ops_(std::move(ops)),
        keep_(std::move(keep)) {}
  const std::string& label() const { return label_; }
  const std::shared_ptr<BindGroupLayout>& layout() const { return layout_; }
  std::span<const Op> ops() const { return ops_; }

 private:
  std::string label_{};
  std::shared_ptr<BindGroupLayout> layout_{};
  std::vector<Op> ops_{};
  std::vector<std::shared_ptr<void>> keep_{};  // the resources, alive as long as the group
};

inline constexpr std::uint32_t kMaxBindGroups = 4;

class PipelineLayout {
 public:
  PipelineLayout(std::string label, std::vector<std::shared_ptr<BindGroupLayout>> groups);
  const std::string& label() const { return label_; }
  const std::vector<std::shared_ptr<BindGroupLayout>>& groups() const { return groups_; }
  /// The first flat slot of group `group` in each class.
  const std::array<std::uint32_t, kBindingClasses>& base(std::uint32_t group) const {
    return bases_[group];
  }

 private:
  std::string label_{};
  std::vector<std::shared_ptr<BindGroupLayout>> groups_{};
  std::array<std::array<std::uint32_t, kBindingClasses>, kMaxBindGroups> bases_{};
};

/// GLSL 4.50 text holding several entry points, each inside `#ifdef <entry>` … `#endif`
/// with its own `void main()`. An entry is compiled with its name defined.
class ShaderModule {
 public:
  ShaderModule(std::string label, std::string source)
      : label_(std::move(label)), source_(std::move(source)) {}
  const std::string& label() const { return label_; }
  const std::string& source() const { return source_; }

 private:
  std::string label_{};
  std::string source_{};
};

struct RenderPipelineDesc {
  std::string label{};
  std::shared_ptr<PipelineLayout> layout{};
  std::shared_ptr<ShaderModule> module{};
  std::string vertex_entry = "vertex_main";
  std::string fragment_entry = "fragment_main";  // empty: depth only
  std::vector<VertexBufferLayout> buffers{};
  PrimitiveState primitive{};
  std::optional<DepthState> depth{};
  std::vector<ColorTarget> targets{};
};

class RenderPipeline final : public Object {
 public:
  RenderPipeline(std::shared_ptr<Core> core, RenderPipelineDesc desc, std::uint32_t program,
                 std::uint32_t vao)
      : Object(std::move(core), desc.label, program), desc_(std::move(desc)), vao_(vao) {}
  ~RenderPipeline() override;
  const RenderPipelineDesc& desc() const { return desc_; }
  std::uint32_t vao() const { return vao_; }

 private:
  RenderPipelineDesc desc_;
  std::uint32_t vao_{};
};

struct ColorAttachment {
  std::shared_ptr<TextureView> view{};
  LoadOp load = LoadOp::Clear;
  std::array<float, 4> clear{0, 0, 0, 1};
  StoreOp store = StoreOp::Store;
};
struct DepthAttachment {
  std::shared_ptr<TextureView> view{};
  LoadOp load = LoadOp::Clear;
  float clear = 1.0f;
  StoreOp store = StoreOp::Store;
  bool read_only = false;  // depth is tested but never written in this pass
};
struct RenderPassDesc {
  std::string label{};
  std::vector<ColorAttachment> colors{};
  std::optional<DepthAttachment> depth{};
};

/// The recorded commands; replayed into GL by `Queue::submit`.
namespace command {
struct BeginPass {
  std::shared_ptr<RenderPassDesc> desc{};
};
struct EndPass {};
struct SetPipeline {
  RenderPipeline* pipeline;
};
struct SetBindGroup {
  std::uint32_t index{};
  BindGroup* group;
};
struct SetVertexBuffer {
  std::uint32_t slot{};
  std::uint32_t buffer{};
  std::int64_t offset{};
};
struct SetIndexBuffer {
  std::uint32_t buffer{};
  IndexFormat format{};
  std::int64_t offset{};
};
struct SetScissor {
  std::int32_t x, y, width, height{};
};
struct SetViewport {
  float x, y, width, height, min_depth, max_depth;
};
struct Draw {
  std::uint32_t count, instances, first, first_instance{};
};
struct DrawIndexed {
  std::uint32_t count, instances, first, first_instance{};
  std::int32_t base_vertex{};
};
}  // namespace command
using Command =
    std::variant<command::BeginPass, command::EndPass, command::SetPipeline, command::SetBindGroup,
                 command::SetVertexBuffer, command::SetIndexBuffer, command::SetScissor,
                 command::SetViewport, command::Draw, command::DrawIndexed>;

/// A finished encoder: commands and everything they reference, kept alive until replayed.
struct CommandBuffer {
  std::string label{};
  std::vector<Command> commands{};
  std::vector<std::shared_ptr<const void>> keep{};
};

class CommandEncoder;

/// A render pass being recorded. Commands that fail their checks go to the error handler
/// under "RenderPass::<call>" and are left out.
class RenderPass {
 public:
  RenderPass(RenderPass&& other) noexcept;
  RenderPass& operator=(RenderPass&&) = delete;
  ~RenderPass();

  void set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline);
  void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group);
  void set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer,
                         std::uint64_t offset = 0);
  void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format,
                        std::uint64_t offset = 0);
  /// Rows counted from the top.
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);
  void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
  void draw(std::uint32_t vertices, std::uint32_t instances = 1, std::uint32_t first_vertex = 0,
            std::uint32_t first_instance = 0);
  void draw_indexed(std::uint32_t indices, std::uint32_t instances = 1,
                    std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                    std::uint32_t first_instance = 0);
  /// Ends the pass (also when dropped).
  void end();

 private:
  friend class CommandEncoder;
  RenderPass(CommandEncoder* encoder, std::shared_ptr<RenderPassDesc> desc);
  bool ready(std::string_view operation);
  void report(std::string_view operation, std::string_view message);

  CommandEncoder* encoder_;
  std::shared_ptr<RenderPassDesc> desc_{};
  std::array<std::uint32_t, 2> size_{};  // of the attachments
  RenderPipeline* pipeline_ = nullptr;
  std::array<BindGroup*, kMaxBindGroups> groups_{};
  std::uint64_t index_bytes_ = 0;  // of the index buffer from its offset on; 0: none
  IndexFormat index_format_ = IndexFormat::Uint16;
};

class CommandEncoder {
 public:
  /// Records into storage the core recycles from replayed buffers.
  CommandEncoder(std::shared_ptr<Core> core, std::string label);
  /// Begins a pass; one pass at a time. Attachments of differing sizes or without a
  /// render-attachment usage are reported under "CommandEncoder::begin_render_pass" and
  /// the pass records nothing.
  RenderPass begin_render_pass(RenderPassDesc desc);
  CommandBuffer finish();

 private:
  friend class RenderPass;
  /// Keeps `object` alive until the buffer is replayed, once however often it is used.
  void keep(std::shared_ptr<const void> object);

  std::shared_ptr<Core> core_{};
  CommandBuffer buffer_;
  std::vector<const void*> kept_{};  // what buffer_.keep holds, sorted
};

/// The device's queue: writes into buffers and textures, submission, and readback.
class Queue {
 public:
  explicit Queue(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  /// Copies `bytes` into `buffer` at `offset`. Errors (to the handler, as
  /// "Queue::write_buffer"): a range past the buffer's end, an offset or size not a
  /// multiple of 4.
  void write_buffer(const Buffer& buffer, std::uint64_t offset,
                    std::span<const std::uint8_t> bytes);
  /// Copies rows of texels (`bytes_per_row` apart) into `extent` at `origin` of mip level
  /// `mip`. Errors ("Queue::write_texture"): a region outside the level, too few bytes.
  void write_texture(const Texture& texture, std::uint32_t mip, Origin3d origin, Extent3d extent,
                     std::span<const std::uint8_t> bytes, std::uint32_t bytes_per_row);
  /// Fills the texture's mip levels below the first from it.
  void generate_mipmaps(const Texture& texture);
  /// Copies the texture onto the window's own framebuffer (size `width` × `height`) as its
  /// bytes are, flipped so that its top row lands on the window's top.
  void present(const Texture& texture, std::uint32_t width, std::uint32_t height);
  /// Replays the buffers into GL, in order.
  void submit(std::span<CommandBuffer> buffers);
  void submit(CommandBuffer buffer);
  /// The texels of one mip level and layer, rows top first, as stored. Errors: the GL error
  /// text, or a format that cannot be read back.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_texture(
      const Texture& texture, std::uint32_t mip = 0, std::uint32_t layer = 0);
  /// The labels of the last command buffer submitted and of its passes, for tests.
  std::vector<std::string> last_submitted() const;

 private:
  std::shared_ptr<Core> core_{};
};

/// What the device was asked for.
struct DeviceDesc {
  std::string label{};
  bool line_polygon_mode = false;
  Limits limits{};
};

/// The device: makes every object. Holds the context alive through `context_owner`.
class Device {
 public:
  /// Opens the device on the GL context current on this thread. Errors: why the context
  /// cannot serve (below OpenGL 4.5 core).
  [[nodiscard]] static std::expected<std::shared_ptr<Device>, std::string> create(
      const DeviceDesc& desc, std::shared_ptr<void> context_owner);

  explicit Device(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  const std::string& label() const;
  bool line_polygon_mode() const;
  const Limits& limits() const;
  std::shared_ptr<Queue> queue() const { return std::make_shared<Queue>(core_); }

  /// Sets who hears failures; by default they are logged as warnings.
  void set_error_handler(ErrorHandler handler);
  /// Hands a failure to the error handler.
  void report(std::string_view operation, std::string_view message) const;
  /// Sets who follows the objects made and released from now on (none by default).
  void set_ledger(Ledger ledger);

  std::shared_ptr<Buffer> create_buffer(const BufferDesc& desc);
  /// A zero-filled texture. A size of 0 or a compressed format is reported under
  /// "Device::create_texture" and gives a 1 × 1 texture instead.
  std::shared_ptr<Texture> create_texture(const TextureDesc& desc);
  std::shared_ptr<TextureView> create_view(const std::shared_ptr<Texture>& texture,
                                           const TextureViewDesc& desc = {});
  std::shared_ptr<Sampler> create_sampler(const SamplerDesc& desc);
  std::shared_ptr<BindGroupLayout> create_bind_group_layout(BindGroupLayoutDesc desc);
  /// Entries missing from the layout, of the wrong kind or unknown are reported under
  /// "Device::create_bind_group" and left out.
  std::shared_ptr<BindGroup> create_bind_group(const BindGroupDesc& desc);
  std::shared_ptr<PipelineLayout> create_pipeline_layout(
      std::string label, std::vector<std::shared_ptr<BindGroupLayout>> groups);
  std::shared_ptr<ShaderModule> create_shader_module(std::string label, std::string source);
  /// Compiles and links the entries. Errors: the compiler's or linker's log, prefixed with
  /// the pipeline's label and the entry.
  [[nodiscard]] std::expected<std::shared_ptr<RenderPipeline>, std::string> create_render_pipeline(
      RenderPipelineDesc desc);
  CommandEncoder create_command_encoder(std::string label) {
    return CommandEncoder(core_, std::move(label));
  }

  /// Compiles entry `entry` of `module` alone as a separable program of `stage` ("vertex"
  /// or "fragment"), for checking every entry links on this driver. Errors: the log.
  [[nodiscard]] std::expected<void, std::string> check_entry(const ShaderModule& module,
                                                             std::string_view entry,
                                                             std::string_view stage);

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_{};
};

/// Makes the GL 4.5 core context that an adapter stands for current on this thread.
class Instance {
 public:
  virtual ~Instance() = default;
  /// Makes the context current and answers what keeps it alive. Errors: why no context
  /// could be made.
  [[nodiscard]] virtual std::expected<std::shared_ptr<void>, std::string> request_adapter() = 0;
};

/// A window surface, as far as opening the device asks it.
class Surface {
 public:
  virtual ~Surface() = default;
  /// The formats the surface can present. Errors: why they cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<TextureFormat>, std::string> formats() const = 0;
};

}  // namespace client::render::gpu
