// The plain values of the GPU layer: texture formats, usages, and the descriptions that
// objects are created from. Nothing here touches GL, so any header may include it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client::render::gpu {

/// Texture formats. The compressed ones exist for surface capability lists only: the layer
/// never creates a texture in them.
enum class TextureFormat : std::uint8_t {
  R8Unorm,
  Rg8Unorm,
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  Rgb10a2Unorm,
  R16Float,
  Rgba16Float,
  R32Float,
  Rg32Float,
  Rgba32Float,
  R32Uint,
  Depth32Float,
  Bc1RgbaUnorm,
  Bc1RgbaUnormSrgb,
  Bc2RgbaUnorm,
  Bc2RgbaUnormSrgb,
  Bc3RgbaUnorm,
  Bc3RgbaUnormSrgb,
  Bc7RgbaUnorm,
  Bc7RgbaUnormSrgb,
  Etc2Rgb8Unorm,
  Etc2Rgb8UnormSrgb,
  Etc2Rgb8A1Unorm,
  Etc2Rgb8A1UnormSrgb,
  Etc2Rgba8Unorm,
  Etc2Rgba8UnormSrgb,
  Astc4x4Unorm,
  Astc4x4UnormSrgb,
  Astc8x8Unorm,
  Astc8x8UnormSrgb,
  Astc12x12Unorm,
  Astc12x12UnormSrgb,
};

/// The format's name as the debug texts show it ("Rgba8UnormSrgb").
std::string_view format_name(TextureFormat format);
/// Whether the format stores sRGB-encoded colour (its linear counterpart differs).
bool is_srgb(TextureFormat format);
bool is_depth(TextureFormat format);
/// Bytes per texel of an uncompressed format; 0 for a compressed one.
std::uint32_t texel_bytes(TextureFormat format);

/// What a buffer may be used for; a bit set.
enum BufferUsage : std::uint32_t {
  kBufferVertex = 1u << 0,
  kBufferIndex = 1u << 1,
  kBufferUniform = 1u << 2,
  kBufferStorage = 1u << 3,
  kBufferCopyDst = 1u << 4,
};

/// What a texture may be used for; a bit set.
enum TextureUsage : std::uint32_t {
  kTextureBinding = 1u << 0,
  kTextureRenderAttachment = 1u << 1,
  kTextureCopyDst = 1u << 2,
  kTextureCopySrc = 1u << 3,
};

enum class TextureDimension : std::uint8_t { D2, D2Array, D3 };

struct BufferDesc {
  std::string label{};
  std::uint64_t size = 0;
  std::uint32_t usage = 0;  // BufferUsage bits
};

struct TextureDesc {
  std::string label{};
  TextureDimension dimension = TextureDimension::D2;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_layers = 1;  // layers of an array, depth of a 3D texture
  std::uint32_t mip_levels = 1;
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
  std::uint32_t usage = kTextureBinding | kTextureCopyDst;  // TextureUsage bits
};

/// A view of part of a texture; absent fields take the whole texture and its own format.
struct TextureViewDesc {
  std::string label{};
  std::optional<TextureFormat> format{};
  std::optional<TextureDimension> dimension{};
  std::uint32_t base_mip = 0;
  std::optional<std::uint32_t> mip_count{};
  std::uint32_t base_layer = 0;
  std::optional<std::uint32_t> layer_count{};
};

enum class FilterMode : std::uint8_t { Nearest, Linear };
enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class CompareFunction : std::uint8_t {
  Never,
  Less,
  Equal,
  LessEqual,
  Greater,
  NotEqual,
  GreaterEqual,
  Always,
};

struct SamplerDesc {
  std::string label{};
  AddressMode address_u = AddressMode::ClampToEdge;
  AddressMode address_v = AddressMode::ClampToEdge;
  AddressMode address_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  std::optional<CompareFunction> compare{};  // a comparison sampler for depth textures
};

/// The resource classes of bindings. Each class has its own flat run of GL binding slots.
enum class BindingType : std::uint8_t {
  UniformBuffer,
  StorageBuffer,  // read-only in every shader of this engine
  Texture,        // sampled through the sampler entry it names
  Sampler,
};
inline constexpr std::size_t kBindingClasses = 3;  // uniform, storage, texture unit

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  BindingType type = BindingType::UniformBuffer;
  /// For a texture: the binding of the sampler entry (same group) it is sampled with.
  std::uint32_t sampler_binding = 0;
  /// For a texture: the view dimension it expects.
  TextureDimension dimension = TextureDimension::D2;
};

struct BindGroupLayoutDesc {
  std::string label{};
  std::vector<BindGroupLayoutEntry> entries{};
};

enum class VertexFormat : std::uint8_t {
  Uint32,
  Uint32x2,
  Uint32x4,
  Sint32,
  Float32,
  Float32x2,
  Float32x3,
  Float32x4,
  Unorm8x4,
  Uint8x4,
  Uint16x2,
};

enum class VertexStepMode : std::uint8_t { Vertex, Instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x4;
  std::uint32_t offset = 0;
  std::uint32_t location = 0;
};

struct VertexBufferLayout {
  std::uint32_t stride = 0;  // 0: every vertex (or instance) reads the same element
  VertexStepMode step_mode = VertexStepMode::Vertex;
  std::vector<VertexAttribute> attributes{};
};

enum class Topology : std::uint8_t { TriangleList, TriangleStrip, LineList, LineStrip, PointList };
enum class CullMode : std::uint8_t { None, Front, Back };
enum class PolygonMode : std::uint8_t { Fill, Line };
enum class IndexFormat : std::uint8_t { Uint16, Uint32 };

enum class BlendFactor : std::uint8_t {
  Zero,
  One,
  Src,
  OneMinusSrc,
  SrcAlpha,
  OneMinusSrcAlpha,
  Dst,
  OneMinusDst,
  DstAlpha,
  OneMinusDstAlpha,
};
enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
  BlendFactor src = BlendFactor::One;
  BlendFactor dst = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
  bool operator==(const BlendComponent&) const = default;
};

struct BlendState {
  BlendComponent color{};
  BlendComponent alpha{};
  bool operator==(const BlendState&) const = default;
};

/// Straight alpha over what is there.
inline constexpr BlendState kAlphaBlending{
    .color = {BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
    .alpha = {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};

struct ColorTarget {
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
  std::optional<BlendState> blend{};
  std::uint8_t write_mask = 0xf;  // bit 0 red … bit 3 alpha
};

struct DepthState {
  TextureFormat format = TextureFormat::Depth32Float;
  bool write = true;
  CompareFunction compare = CompareFunction::Less;
  std::int32_t bias = 0;
  float bias_slope_scale = 0;
};

/// The fixed-function state a pipeline sets; only what differs from the last draw reaches GL.
struct PrimitiveState {
  Topology topology = Topology::TriangleList;
  CullMode cull = CullMode::None;
  PolygonMode polygon = PolygonMode::Fill;
  bool unclipped_depth = false;
};

enum class LoadOp : std::uint8_t { Clear, Load };
enum class StoreOp : std::uint8_t { Store, Discard };

/// Bounds of texel copies and writes.
struct Extent3d {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_layers = 1;
};
struct Origin3d {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;  // layer of an array, slice of a 3D texture
};

/// What an adapter offers, as far as this engine asks.
struct Limits {
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_dimension_3d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_uniform_buffer_bindings = 0;
  std::uint32_t max_storage_buffer_bindings = 0;
  std::uint32_t max_texture_units = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  std::uint64_t max_storage_buffer_binding_size = 0;
  std::uint32_t max_vertex_attributes = 0;
  bool operator==(const Limits&) const = default;
};

}  // namespace client::render::gpu
