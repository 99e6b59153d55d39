// The device: object creation, shader compilation, and the context's shared state. The
// texture formats are in formats.cpp.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

namespace {

// Clamping sits after the switch, so a value outside the listed modes clamps to the edge as well.
GLenum gl_address(AddressMode mode) {
  switch (mode) {
    case AddressMode::Repeat:
      return GL_REPEAT;
    case AddressMode::MirrorRepeat:
      return GL_MIRRORED_REPEAT;
    case AddressMode::ClampToEdge:
      break;
  }
  return GL_CLAMP_TO_EDGE;
}

// The result indexes the per-class arrays, `counts_` in a layout and `cache_.slots` in the core: 0
// for uniform buffers, 1 for storage buffers, 2 for texture units. A sampler has no class of its
// own, because it is bound together with its texture.
std::uint8_t binding_class(BindingType type) {
  switch (type) {
    case BindingType::UniformBuffer:
      return 0;
    case BindingType::StorageBuffer:
      return 1;
    case BindingType::Texture:
    case BindingType::Sampler:
      break;
  }
  return 2;
}

// `integer` chooses between the two attribute calls in `create_render_pipeline`. When it is true,
// `normalized` is not read.
struct VertexGl {
  GLint components;
  GLenum type;
  bool integer;
  bool normalized;
};

// `Unorm8x4` and `Uint8x4` read the same four bytes differently: a byte of 255 reaches the shader
// as 1.0 with the first and as the integer 255 with the second.
VertexGl vertex_gl(VertexFormat format) {
  switch (format) {
    case VertexFormat::Uint32:
      return {1, GL_UNSIGNED_INT, true, false};
    case VertexFormat::Uint32x2:
      return {2, GL_UNSIGNED_INT, true, false};
    case VertexFormat::Uint32x4:
      return {4, GL_UNSIGNED_INT, true, false};
    case VertexFormat::Sint32:
      return {1, GL_INT, true, false};
    case VertexFormat::Float32:
      return {1, GL_FLOAT, false, false};
    case VertexFormat::Float32x2:
      return {2, GL_FLOAT, false, false};
    case VertexFormat::Float32x3:
      return {3, GL_FLOAT, false, false};
    case VertexFormat::Float32x4:
      return {4, GL_FLOAT, false, false};
    case VertexFormat::Unorm8x4:
      return {4, GL_UNSIGNED_BYTE, false, true};
    case VertexFormat::Uint8x4:
      return {4, GL_UNSIGNED_BYTE, true, false};
    case VertexFormat::Uint16x2:
      return {2, GL_UNSIGNED_SHORT, true, false};
  }
  return {4, GL_FLOAT, false, false};
}

// A shader's or program's info log, without its trailing newlines.
template <class GetIv, class GetLog>
std::string info_log(GLuint id, GetIv get_iv, GetLog get_log) {
  GLint length = 0;
  get_iv(id, GL_INFO_LOG_LENGTH, &length);
  // GL's length counts the terminating zero, and it is 0 when there is no log. Taking at least 1
  // keeps a real byte behind `log.data()`; the loop below then strips the terminator and the
  // newlines before it.
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  get_log(id, length, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::string shader_log(GLuint shader) {
  return info_log(shader, glGetShaderiv, glGetShaderInfoLog);
}

std::string program_log(GLuint program) {
  return info_log(program, glGetProgramiv, glGetProgramInfoLog);
}

// The source of entry `entry`: the module's text with the entry's name defined after its
// `#version` line.
std::string entry_source(const ShaderModule& module, std::string_view entry) {
  const std::string& text = module.source();
  std::size_t after = 0;
  // GLSL wants `#version` ahead of everything but comments and blanks, so the define cannot simply
  // be put in front. `after` is where the rest of the text begins, just past that first line.
  if (text.starts_with("#version")) {
    after = text.find('\n');
    after = after == std::string::npos ? text.size() : after + 1;
  }
  std::string out = after == 0 ? std::string("#version 450 core\n") : text.substr(0, after);
  out += "#define ";
  out += entry;
  out += " 1\n#line 2\n";
  out += text.substr(after);
  return out;
}

// One module holds several entries, and the define picks which one this compile is for. On success
// the caller owns the shader, until `link` takes it; on failure nothing is left to delete.
std::expected<GLuint, std::string> compile(const ShaderModule& module, std::string_view entry,
                                           GLenum stage) {
  const std::string source = entry_source(module, entry);
  const GLuint shader = glCreateShader(stage);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    // The log belongs to the shader object, so it must be read before the delete.
    std::string log = shader_log(shader);
    glDeleteShader(shader);
    return std::unexpected(module.label() + " (" + std::string(entry) + "): " + log);
  }
  return shader;
}

// Takes over the shaders: they are deleted whether or not the link succeeds, so a caller must not
// use or delete them afterwards. The returned program is the caller's to delete.
std::expected<GLuint, std::string> link(std::span<const GLuint> shaders, bool separable,
                                        std::string_view label) {
  const GLuint program = glCreateProgram();
  // GL reads this flag at link time, so setting it after `glLinkProgram` would have no effect
  // until another link.
  if (separable) glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  for (GLuint shader : shaders) glAttachShader(program, shader);
  glLinkProgram(program);
  for (GLuint shader : shaders) {
    // A deleted shader lives on while it is attached, so detaching first lets the delete free it
    // at once. The linked program no longer needs it.
    glDetachShader(program, shader);
    glDeleteShader(shader);
  }
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = program_log(program);
    glDeleteProgram(program);
    return std::unexpected(std::string(label) + ": " + log);
  }
  return program;
}

GLint get_int(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

}  // namespace

// Objects.

Object::~Object() = default;
Buffer::~Buffer() {
  core_->note("release buffer", label_);
  glDeleteBuffers(1, &id_);
}
Texture::~Texture() {
  core_->note("release texture", label_);
  glDeleteTextures(1, &id_);
}
// The framebuffers are dropped before the name is freed. They are looked up by GL name, so a new
// texture given the same name would otherwise find a framebuffer built for the old one.
TextureView::~TextureView() {
  core_->forget_view(id_);
  // A view of the whole texture borrows the texture's own name, which `~Texture` deletes. Only a
  // name made by `glTextureView` is deleted here.
  if (owns_) glDeleteTextures(1, &id_);
}
// The size of the view's first level, halved once per skipped mip and never below 1. For a 256 x
// 64 texture viewed from mip 7, 256 >> 7 is 2 and 64 >> 7 is 0, so the size is 2 x 1.
std::array<std::uint32_t, 2> TextureView::size() const {
  return {std::max(texture_->width() >> base_mip_, 1u),
          std::max(texture_->height() >> base_mip_, 1u)};
}
Sampler::~Sampler() {
  core_->note("release sampler", label_);
  glDeleteSamplers(1, &id_);
}
RenderPipeline::~RenderPipeline() {
  core_->note("release pipeline", label_);
  glDeleteProgram(id_);
  glDeleteVertexArrays(1, &vao_);
}

// Sorts the entries by binding, then numbers them within their class in that order. With a uniform
// buffer at 0, textures at 1 and 3 and a sampler at 2, the textures get ranks 0 and 1 and the
// counts become 1, 0, 2. Sorting makes the ranks independent of the order the caller listed the
// entries in.
BindGroupLayout::BindGroupLayout(BindGroupLayoutDesc desc) : desc_(std::move(desc)) {
  std::ranges::sort(desc_.entries, {}, &BindGroupLayoutEntry::binding);
  for (const auto& entry : desc_.entries) {
    if (entry.type == BindingType::Sampler) {
      // A sampler uses up no slot, but it still needs a placeholder: `ranks_` is read with the
      // same index as `desc_.entries`.
      ranks_.push_back(0);
      continue;
    }
    const std::uint8_t kind = binding_class(entry.type);
    ranks_.push_back(counts_[kind]++);
  }
}

// Null when the layout has no such binding. The pointer leads into this layout's own entries, so
// it must not outlive the layout.
const BindGroupLayoutEntry* BindGroupLayout::entry(std::uint32_t binding) const {
  for (const auto& entry : desc_.entries) {
    if (entry.binding == binding) return &entry;
  }
  return nullptr;
}

// An unknown binding also gives 0, the same as the first of its class, so ask only for bindings
// the layout has. `create_bind_group` does so by walking the layout's own entries.
std::uint32_t BindGroupLayout::rank(std::uint32_t binding) const {
  for (std::size_t i = 0; i < desc_.entries.size(); ++i) {
    if (desc_.entries[i].binding == binding) return ranks_[i];
  }
  return 0;
}

// Both lists are sorted, so comparing them pair by pair is enough, whatever order they were
// written in. Layouts that match here also have equal ranks and counts, since those follow from
// the order and the types alone. Labels play no part.
bool BindGroupLayout::compatible(const BindGroupLayout& other) const {
  if (this == &other) return true;
  if (desc_.entries.size() != other.desc_.entries.size()) return false;
  for (std::size_t i = 0; i < desc_.entries.size(); ++i) {
    const auto& a = desc_.entries[i];
    const auto& b = other.desc_.entries[i];
    if (a.binding != b.binding || a.type != b.type || a.sampler_binding != b.sampler_binding ||
        a.dimension != b.dimension) {
      return false;
    }
  }
  return true;
}

// Gives each group a starting slot per class, so that base plus rank is distinct across groups. If
// group 0 counts 1, 0, 2 and group 1 counts 2, 1, 1, the bases are 0, 0, 0 for group 0, then 1, 0,
// 2 for group 1, and 3, 1, 3 for the groups after it.
PipelineLayout::PipelineLayout(std::string label,
                               std::vector<std::shared_ptr<BindGroupLayout>> groups)
    : label_(std::move(label)), groups_(std::move(groups)) {
  std::array<std::uint32_t, kBindingClasses> next{};
  for (std::size_t g = 0; g < groups_.size() && g < kMaxBindGroups; ++g) {
    bases_[g] = next;
    // An empty place in the list still gets a base but takes up no slots.
    if (groups_[g] == nullptr) continue;
    for (std::size_t k = 0; k < kBindingClasses; ++k) next[k] += groups_[g]->counts()[k];
  }
  for (std::size_t g = groups_.size(); g < kMaxBindGroups; ++g) bases_[g] = next;
}

// The core.

Core::Core(DeviceDesc device, std::shared_ptr<void> context_owner)
    : desc(std::move(device)), context_owner_(std::move(context_owner)) {
  // The default until `set_error_handler` replaces it, so errors are logged even when nobody has
  // asked for them.
  handler = [](std::string_view operation, std::string_view message) {
    spdlog::warn("GPU error in {}: {}", operation, message);
  };
  // GL refuses a buffer range whose offset is not a multiple of these. `create_bind_group` checks
  // offsets against them before anything is bound.
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &uniform_alignment);
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &storage_alignment);
  // Sets the origin to the upper left and clip depth to 0..1, where GL's defaults are the lower
  // left and -1..1.
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  // The upper-left origin keeps the winding as seen in clip space (y up), so
  // counter-clockwise there is the front, as the renderer assumes.
  glFrontFace(GL_CCW);
  // Without this GL stores shader output in sRGB attachments unconverted, and the picture comes
  // out too dark.
  glEnable(GL_FRAMEBUFFER_SRGB);
  glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
  // Rows of client data are tightly packed. GL's default of 4 would expect a 5-byte row to take up
  // 8 bytes and skew the image.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // One cache entry per binding point GL offers, in the class order of `binding_class`. The
  // entries start at their sentinels, which stand for a state not yet known.
  cache_.slots[0].resize(static_cast<std::size_t>(get_int(GL_MAX_UNIFORM_BUFFER_BINDINGS)));
  cache_.slots[1].resize(static_cast<std::size_t>(get_int(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS)));
  cache_.slots[2].resize(static_cast<std::size_t>(get_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS)));
}

// These deletes need the context. They run in the destructor's body, before the members,
// `context_owner_` among them, are destroyed.
Core::~Core() {
  for (const auto& [key, fbo] : framebuffers_) glDeleteFramebuffers(1, &fbo);
  if (present_source_ != 0) glDeleteFramebuffers(1, &present_source_);
}

void Core::report(std::string_view operation, std::string_view message) const {
  // An empty handler is allowed and drops the message.
  if (handler) handler(operation, message);
}

// Looks the framebuffer up by the GL names of its attachments and builds it on the first request.
// The core keeps ownership: `forget_view` or `~Core` deletes it, so the caller must not.
GLuint Core::framebuffer(const RenderPassDesc& pass) {
  std::vector<GLuint> key;
  key.reserve(pass.colors.size() + 1);
  for (const auto& color : pass.colors) key.push_back(color.view->gl());
  // The closing 0 keeps keys apart. Colours 5 and 7 without depth give 5, 7, 0, while colour 5
  // with depth 7 gives 5, 7.
  key.push_back(pass.depth ? pass.depth->view->gl() : 0);
  if (auto found = framebuffers_.find(key); found != framebuffers_.end()) return found->second;
  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  auto attach = [&](GLenum point, const TextureView& view) {
    // Level 0 here is the view's own first level, whichever mip of the texture that is. For other
    // dimensions one layer is named, because attaching the whole view would make a layered
    // framebuffer.
    if (view.dimension() == TextureDimension::D2) {
      glNamedFramebufferTexture(fbo, point, view.gl(), 0);
    } else {
      glNamedFramebufferTextureLayer(fbo, point, view.gl(), 0, 0);
    }
  };
  std::vector<GLenum> draw;
  for (std::size_t i = 0; i < pass.colors.size(); ++i) {
    attach(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), *pass.colors[i].view);
    // A new framebuffer draws to attachment 0 alone, so each further colour target has to be
    // listed for its shader output to arrive.
    draw.push_back(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
  }
  if (pass.depth) attach(GL_DEPTH_ATTACHMENT, *pass.depth->view);
  // A pass with depth alone writes no colour.
  if (draw.empty()) {
    glNamedFramebufferDrawBuffer(fbo, GL_NONE);
  } else {
    glNamedFramebufferDrawBuffers(fbo, static_cast<GLsizei>(draw.size()), draw.data());
  }
  framebuffers_.emplace(std::move(key), fbo);
  return fbo;
}

// Walks all framebuffers, since one view may be part of several. Views of a whole texture share
// its name, so this may also drop a framebuffer another view still uses; `framebuffer` builds it
// again on the next request.
void Core::forget_view(GLuint view) {
  for (auto it = framebuffers_.begin(); it != framebuffers_.end();) {
    if (std::ranges::find(it->first, view) != it->first.end()) {
      // Deleting the bound framebuffer makes GL fall back to the default one. Marking the state
      // unknown makes the next bind go through, even if a new framebuffer gets the same number.
      if (cache_.framebuffer == it->second) cache_.framebuffer = ~0u;
      glDeleteFramebuffers(1, &it->second);
      it = framebuffers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The device.

std::expected<std::shared_ptr<Device>, std::string> Device::create(
    const DeviceDesc& desc, std::shared_ptr<void> context_owner) {
  // The number is ten times the major version plus the minor one, so 45 is 4.5 and 33 is reported
  // as 3.3. It is read from the current context, which must therefore be set before this call.
  const int version = epoxy_gl_version();
  if (version < 45) {
    return std::unexpected("OpenGL " + std::to_string(version / 10) + "." +
                           std::to_string(version % 10) + " is below the 4.5 this engine needs");
  }
  if (!epoxy_is_desktop_gl()) return std::unexpected("the context is not desktop OpenGL");
  // The core comes after both checks because its constructor already calls functions such as
  // `glClipControl` that older contexts lack.
  return std::make_shared<Device>(std::make_shared<Core>(desc, std::move(context_owner)));
}

const std::string& Device::label() const {
  return core_->desc.label;
}
bool Device::line_polygon_mode() const {
  return core_->desc.line_polygon_mode;
}
const Limits& Device::limits() const {
  return core_->desc.limits;
}
void Device::set_error_handler(ErrorHandler handler) {
  // The handler lives in the shared core, so it also receives errors reported through any other
  // holder of that core.
  core_->handler = std::move(handler);
}
void Device::set_ledger(Ledger ledger) {
  core_->ledger = std::move(ledger);
}
void Device::report(std::string_view operation, std::string_view message) const {
  core_->report(operation, message);
}

std::shared_ptr<Buffer> Device::create_buffer(const BufferDesc& desc) {
  GLuint id = 0;
  glCreateBuffers(1, &id);
  // Zero-filled, as WebGPU promises; never smaller than 4 bytes so the storage is valid.
  const auto size = static_cast<GLsizeiptr>(std::max<std::uint64_t>(desc.size, 4));
  // The storage is immutable: its size is fixed for good, and the flag is what still allows the
  // contents to be updated from client memory.
  glNamedBufferStorage(id, size, nullptr, GL_DYNAMIC_STORAGE_BIT);
  const std::uint32_t zero = 0;
  glClearNamedBufferData(id, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
  if (!desc.label.empty()) {
    glObjectLabel(GL_BUFFER, id, static_cast<GLsizei>(desc.label.size()), desc.label.data());
  }
  core_->note("create buffer", desc.label);
  return std::make_shared<Buffer>(core_, desc, id);
}

// Repairs a bad request instead of failing: the problem is reported, a usable texture is made, and
// the texture carries the repaired description rather than the one asked for.
std::shared_ptr<Texture> Device::create_texture(const TextureDesc& asked) {
  TextureDesc desc = asked;
  if (texel_bytes(desc.format) == 0) {
    report("Device::create_texture", desc.label + ": a compressed format cannot be created");
    // `gl_format` has only zeros for a compressed format, so storage could not be allocated with
    // it.
    desc.format = TextureFormat::Rgba8Unorm;
  }
  if (desc.width == 0 || desc.height == 0 || desc.depth_or_layers == 0 || desc.mip_levels == 0) {
    report("Device::create_texture", desc.label + ": a size of 0");
    // A request of 0 x 16 becomes 1 x 16. `create_view` also relies on this, as it subtracts 1
    // from the mip and layer counts, which would wrap around at 0.
    desc.width = std::max(desc.width, 1u);
    desc.height = std::max(desc.height, 1u);
    desc.depth_or_layers = std::max(desc.depth_or_layers, 1u);
    desc.mip_levels = std::max(desc.mip_levels, 1u);
  }
  const GLenum target = gl_target(desc.dimension);
  const GlFormat gl = gl_format(desc.format);
  GLuint id = 0;
  glCreateTextures(target, 1, &id);
  const auto w = static_cast<GLsizei>(desc.width);
  const auto h = static_cast<GLsizei>(desc.height);
  const auto d = static_cast<GLsizei>(desc.depth_or_layers);
  const auto levels = static_cast<GLsizei>(desc.mip_levels);
  if (desc.dimension == TextureDimension::D2) {
    glTextureStorage2D(id, levels, gl.internal, w, h);
  } else {
    glTextureStorage3D(id, levels, gl.internal, w, h, d);
  }
  // Textures start as zero, as WebGPU promises and GL does not.
  for (GLint level = 0; level < levels; ++level) {
    glClearTexImage(id, level, gl.format, gl.type, nullptr);
  }
  glTextureParameteri(id, GL_TEXTURE_MAX_LEVEL, levels - 1);
  if (!desc.label.empty()) {
    glObjectLabel(GL_TEXTURE, id, static_cast<GLsizei>(desc.label.size()), desc.label.data());
  }
  core_->note("create texture", desc.label);
  return std::make_shared<Texture>(core_, std::move(desc), id);
}

// Out-of-range requests are clamped to the texture without a report, and absent counts run to the
// end. With 5 mips, a base of 3 and a count of 4, the view starts at mip 3 and has 2 levels.
// `texture` must not be null.
std::shared_ptr<TextureView> Device::create_view(const std::shared_ptr<Texture>& texture,
                                                 const TextureViewDesc& desc) {
  const TextureDesc& of = texture->desc();
  const TextureFormat format = desc.format.value_or(of.format);
  const TextureDimension dimension = desc.dimension.value_or(of.dimension);
  const std::uint32_t base_mip = std::min(desc.base_mip, of.mip_levels - 1);
  const std::uint32_t mips =
      std::min(desc.mip_count.value_or(of.mip_levels - base_mip), of.mip_levels - base_mip);
  // Depth slices are not layers, so a texture that is not a 2D array counts as one layer and its
  // base layer is clamped to 0.
  const std::uint32_t layers_of =
      of.dimension == TextureDimension::D2Array ? of.depth_or_layers : 1;
  const std::uint32_t base_layer = std::min(desc.base_layer, layers_of - 1);
  const std::uint32_t layers =
      std::min(desc.layer_count.value_or(layers_of - base_layer), layers_of - base_layer);
  // When nothing differs from the texture, its own GL name serves and no second object is made.
  // The `false` passed below marks the name as borrowed.
  const bool whole = format == of.format && dimension == of.dimension && base_mip == 0 &&
                     mips == of.mip_levels && base_layer == 0 && layers == layers_of;
  std::shared_ptr<TextureView> view;
  if (whole) {
    view = std::make_shared<TextureView>(core_, desc.label, texture->gl(), false, texture, format,
                                         dimension, mips, layers);
  } else {
    GLuint id = 0;
    // `glTextureView` needs a name that has no target yet. `glCreateTextures` would already have
    // given it one.
    glGenTextures(1, &id);
    glTextureView(id, gl_target(dimension), texture->gl(), gl_format(format).internal, base_mip,
                  mips, base_layer, layers);
    view = std::make_shared<TextureView>(core_, desc.label, id, true, texture, format, dimension,
                                         mips, layers);
  }
  // `size()` shifts the texture's size by this, so it must be the clamped mip and not the one
  // asked for.
  view->base_mip_ = whole ? 0 : base_mip;
  return view;
}

std::shared_ptr<Sampler> Device::create_sampler(const SamplerDesc& desc) {
  GLuint id = 0;
  glCreateSamplers(1, &id);
  glSamplerParameteri(id, GL_TEXTURE_WRAP_S, static_cast<GLint>(gl_address(desc.address_u)));
  glSamplerParameteri(id, GL_TEXTURE_WRAP_T, static_cast<GLint>(gl_address(desc.address_v)));
  glSamplerParameteri(id, GL_TEXTURE_WRAP_R, static_cast<GLint>(gl_address(desc.address_w)));
  const bool linear_mag = desc.mag_filter == FilterMode::Linear;
  glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, linear_mag ? GL_LINEAR : GL_NEAREST);
  const bool linear_min = desc.min_filter == FilterMode::Linear;
  const bool linear_mip = desc.mipmap_filter == FilterMode::Linear;
  // GL folds both filters into one value: nearest within a level and linear between levels gives
  // `GL_NEAREST_MIPMAP_LINEAR`.
  const GLint min = linear_min
                        ? (linear_mip ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                        : (linear_mip ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
  glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, min);
  // With a comparison set, sampling a depth texture returns the result of the test instead of the
  // stored depth. Otherwise GL's default, no comparison, stays.
  if (desc.compare) {
    glSamplerParameteri(id, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glSamplerParameteri(id, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(gl_compare(*desc.compare)));
  }
  core_->note("create sampler", desc.label);
  return std::make_shared<Sampler>(core_, desc, id);
}

std::shared_ptr<BindGroupLayout> Device::create_bind_group_layout(BindGroupLayoutDesc desc) {
  core_->note("create layout", desc.label);
  return std::make_shared<BindGroupLayout>(std::move(desc));
}

// Resolves the entries to GL names, ranks and ranges once, so that binding the group later needs
// no lookups. A bad or missing entry is reported and left out, and the group is still returned
// with the rest. The layout must not be null.
std::shared_ptr<BindGroup> Device::create_bind_group(const BindGroupDesc& desc) {
  constexpr std::string_view kOp = "Device::create_bind_group";
  const BindGroupLayout& layout = *desc.layout;
  std::vector<BindGroup::Op> ops;
  std::vector<std::shared_ptr<void>> keep;
  auto find = [&](std::uint32_t binding) -> const BindGroupEntry* {
    for (const auto& entry : desc.entries) {
      if (entry.binding == binding) return &entry;
    }
    return nullptr;
  };
  // Surplus entries are only reported. The loop after this one walks the layout, so they never
  // become an op.
  for (const auto& entry : desc.entries) {
    if (layout.entry(entry.binding) == nullptr) {
      report(kOp,
             desc.label + ": binding " + std::to_string(entry.binding) + " is not in the layout");
    }
  }
  for (const auto& want : layout.desc().entries) {
    const BindGroupEntry* got = find(want.binding);
    const std::string where = desc.label + ": binding " + std::to_string(want.binding);
    if (got == nullptr) {
      report(kOp, where + " is missing");
      continue;
    }
    const std::uint32_t rank = layout.rank(want.binding);
    switch (want.type) {
      case BindingType::UniformBuffer:
      case BindingType::StorageBuffer: {
        const auto* buffer = std::get_if<BufferBinding>(&got->resource);
        if (buffer == nullptr || buffer->buffer == nullptr) {
          report(kOp, where + " is not a buffer");
          break;
        }
        const std::uint64_t total = buffer->buffer->size();
        // A size of 0 means the rest of the buffer: 1024 bytes from offset 256 leave 768. For an
        // offset of 2000 the `min` makes the rest 0 instead of wrapping around, and the check
        // below rejects it.
        const std::uint64_t size =
            buffer->size == 0 ? total - std::min(buffer->offset, total) : buffer->size;
        const bool uniform = want.type == BindingType::UniformBuffer;
        const auto alignment = static_cast<std::uint64_t>(uniform ? core_->uniform_alignment
                                                                  : core_->storage_alignment);
        // The same message covers a misaligned offset: with an alignment of 256, an offset of 128
        // is refused even if the range fits.
        if (buffer->offset + size > total || size == 0 || buffer->offset % alignment != 0) {
          report(kOp, where + ": the range does not fit the buffer");
          break;
        }
        ops.push_back({.kind = binding_class(want.type),
                       .rank = rank,
                       .id = buffer->buffer->gl(),
                       .offset = static_cast<std::int64_t>(buffer->offset),
                       .size = static_cast<std::int64_t>(size)});
        // The op holds a bare GL name. Sharing ownership keeps the buffer, and so the name, alive
        // as long as the group.
        keep.push_back(buffer->buffer);
        break;
      }
      case BindingType::Texture: {
        const auto* view = std::get_if<std::shared_ptr<TextureView>>(&got->resource);
        // GL binds a texture and its sampler to the same unit, so the sampler is fetched through
        // the texture's layout entry and both go into one op. A texture without a sampler gets no
        // op.
        const BindGroupEntry* sampler_entry = find(want.sampler_binding);
        const auto* sampler = sampler_entry
                                  ? std::get_if<std::shared_ptr<Sampler>>(&sampler_entry->resource)
                                  : nullptr;
        if (view == nullptr || *view == nullptr) {
          report(kOp, where + " is not a texture view");
          break;
        }
        if (sampler == nullptr || *sampler == nullptr) {
          report(kOp, where + ": its sampler is missing");
          break;
        }
        ops.push_back({.kind = 2,
                       .rank = rank,
                       .id = (*view)->gl(),
                       .sampler = (*sampler)->gl(),
                       .target = gl_target((*view)->dimension())});
        keep.push_back(*view);
        keep.push_back(*sampler);
        break;
      }
      // Only the kind of resource is checked here. The sampler reaches GL through the texture that
      // names it.
      case BindingType::Sampler:
        if (!std::holds_alternative<std::shared_ptr<Sampler>>(got->resource)) {
          report(kOp, where + " is not a sampler");
        }
        break;
    }
  }
  core_->note("create bind group", desc.label);
  return std::make_shared<BindGroup>(desc.label, desc.layout, std::move(ops), std::move(keep));
}

std::shared_ptr<PipelineLayout> Device::create_pipeline_layout(
    std::string label, std::vector<std::shared_ptr<BindGroupLayout>> groups) {
  if (groups.size() > kMaxBindGroups) {
    report("Device::create_pipeline_layout", label + ": more than 4 bind groups");
    // The extra groups are dropped and the layout is still made from the first ones.
    groups.resize(kMaxBindGroups);
  }
  return std::make_shared<PipelineLayout>(std::move(label), std::move(groups));
}

// Nothing is compiled yet, as the entry and stage are not known. Mistakes in the source surface in
// `create_render_pipeline` or `check_entry`.
std::shared_ptr<ShaderModule> Device::create_shader_module(std::string label, std::string source) {
  core_->note("create shader", label);
  return std::make_shared<ShaderModule>(std::move(label), std::move(source));
}

std::expected<std::shared_ptr<RenderPipeline>, std::string> Device::create_render_pipeline(
    RenderPipelineDesc desc) {
  if (desc.module == nullptr || desc.layout == nullptr) {
    return std::unexpected(desc.label + ": no shader module or layout");
  }
  std::vector<GLuint> shaders;
  auto vertex = compile(*desc.module, desc.vertex_entry, GL_VERTEX_SHADER);
  if (!vertex) return std::unexpected(desc.label + ": " + vertex.error());
  shaders.push_back(*vertex);
  // An empty fragment entry makes a program with a vertex stage alone, as for a pass that writes
  // just depth.
  if (!desc.fragment_entry.empty()) {
    auto fragment = compile(*desc.module, desc.fragment_entry, GL_FRAGMENT_SHADER);
    if (!fragment) {
      // `link` would have deleted the vertex shader, but this path returns before reaching it.
      glDeleteShader(*vertex);
      return std::unexpected(desc.label + ": " + fragment.error());
    }
    shaders.push_back(*fragment);
  }
  auto program = link(shaders, false, desc.label);
  if (!program) return std::unexpected(program.error());
  if (!desc.label.empty()) {
    glObjectLabel(GL_PROGRAM, *program, static_cast<GLsizei>(desc.label.size()), desc.label.data());
  }
  GLuint vao = 0;
  glCreateVertexArrays(1, &vao);
  // The vertex array records the layout only, with the slot's index as its binding point. No
  // buffer is attached here, so one pipeline can draw from different buffers.
  for (std::size_t slot = 0; slot < desc.buffers.size(); ++slot) {
    const auto& buffer = desc.buffers[slot];
    const auto binding = static_cast<GLuint>(slot);
    // A divisor of 1 moves on once per instance, 0 once per vertex.
    glVertexArrayBindingDivisor(vao, binding, buffer.step_mode == VertexStepMode::Instance ? 1 : 0);
    for (const auto& attribute : buffer.attributes) {
      const VertexGl gl = vertex_gl(attribute.format);
      glEnableVertexArrayAttrib(vao, attribute.location);
      // The `I` call hands integers to the shader unchanged. The other converts them to floats,
      // which does not suit an `int` or `uint` input.
      if (gl.integer) {
        glVertexArrayAttribIFormat(vao, attribute.location, gl.components, gl.type,
                                   attribute.offset);
      } else {
        glVertexArrayAttribFormat(vao, attribute.location, gl.components, gl.type,
                                  gl.normalized ? GL_TRUE : GL_FALSE, attribute.offset);
      }
      glVertexArrayAttribBinding(vao, attribute.location, binding);
    }
  }
  core_->note("create pipeline", desc.label);
  return std::make_shared<RenderPipeline>(core_, std::move(desc), *program, vao);
}

// Compiles and links one entry by itself to learn whether it works, and keeps nothing. Any stage
// other than "vertex" is treated as a fragment stage.
std::expected<void, std::string> Device::check_entry(const ShaderModule& module,
                                                     std::string_view entry,
                                                     std::string_view stage) {
  const GLenum type = stage == "vertex" ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER;
  auto shader = compile(module, entry, type);
  if (!shader) return std::unexpected(shader.error());
  const GLuint one[] = {*shader};
  // Separable, because the program holds a single stage. `link` has already deleted the shader,
  // which leaves just the program to free.
  auto program = link(one, true, module.label() + " (" + std::string(entry) + ")");
  if (!program) return std::unexpected(program.error());
  glDeleteProgram(*program);
  return {};
}

}  // namespace client::render::gpu
