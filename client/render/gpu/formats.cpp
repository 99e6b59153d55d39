// The texture formats: their names, texel sizes, sRGB-ness and GL forms, and the GL forms of
// texture dimensions and compare functions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

namespace {

// One row per format. Compressed formats have an empty GL form and 0 bytes, but their name and
// sRGB flag are still valid. The Bgra8 rows share their internal format with the Rgba8 ones and
// differ only in the transfer order, GL_BGRA.
struct FormatInfo {
  std::string_view name;
  GlFormat gl;
  std::uint32_t bytes;
  bool srgb;
};

// By enumerator order.
constexpr FormatInfo kFormats[] = {
    {"R8Unorm", {GL_R8, GL_RED, GL_UNSIGNED_BYTE}, 1, false},
    {"Rg8Unorm", {GL_RG8, GL_RG, GL_UNSIGNED_BYTE}, 2, false},
    {"Rgba8Unorm", {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE}, 4, false},
    {"Rgba8UnormSrgb", {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE}, 4, true},
    {"Bgra8Unorm", {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE}, 4, false},
    {"Bgra8UnormSrgb", {GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE}, 4, true},
    {"Rgb10a2Unorm", {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV}, 4, false},
    {"R16Float", {GL_R16F, GL_RED, GL_HALF_FLOAT}, 2, false},
    {"Rgba16Float", {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT}, 8, false},
    {"R32Float", {GL_R32F, GL_RED, GL_FLOAT}, 4, false},
    {"Rg32Float", {GL_RG32F, GL_RG, GL_FLOAT}, 8, false},
    {"Rgba32Float", {GL_RGBA32F, GL_RGBA, GL_FLOAT}, 16, false},
    {"R32Uint", {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT}, 4, false},
    {"Depth32Float", {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT}, 4, false},
    {"Bc1RgbaUnorm", {}, 0, false},
    {"Bc1RgbaUnormSrgb", {}, 0, true},
    {"Bc2RgbaUnorm", {}, 0, false},
    {"Bc2RgbaUnormSrgb", {}, 0, true},
    {"Bc3RgbaUnorm", {}, 0, false},
    {"Bc3RgbaUnormSrgb", {}, 0, true},
    {"Bc7RgbaUnorm", {}, 0, false},
    {"Bc7RgbaUnormSrgb", {}, 0, true},
    {"Etc2Rgb8Unorm", {}, 0, false},
    {"Etc2Rgb8UnormSrgb", {}, 0, true},
    {"Etc2Rgb8A1Unorm", {}, 0, false},
    {"Etc2Rgb8A1UnormSrgb", {}, 0, true},
    {"Etc2Rgba8Unorm", {}, 0, false},
    {"Etc2Rgba8UnormSrgb", {}, 0, true},
    {"Astc4x4Unorm", {}, 0, false},
    {"Astc4x4UnormSrgb", {}, 0, true},
    {"Astc8x8Unorm", {}, 0, false},
    {"Astc8x8UnormSrgb", {}, 0, true},
    {"Astc12x12Unorm", {}, 0, false},
    {"Astc12x12UnormSrgb", {}, 0, true},
};
// Catches a missing or surplus row, but not two swapped ones: a new format's row must sit at its
// enumerator's position. If it is added at the end, the enumerator named here has to change as
// well.
static_assert(std::size(kFormats) ==
              static_cast<std::size_t>(TextureFormat::Astc12x12UnormSrgb) + 1);

// Indexes without a range check, so the value must be a real enumerator.
const FormatInfo& info(TextureFormat format) {
  return kFormats[static_cast<std::size_t>(format)];
}

}  // namespace

std::string_view format_name(TextureFormat format) {
  return info(format).name;
}
bool is_srgb(TextureFormat format) {
  return info(format).srgb;
}
// Does not consult the table; another depth format would have to be added here too.
bool is_depth(TextureFormat format) {
  return format == TextureFormat::Depth32Float;
}
// Gives 0 for compressed formats, so rule those out before sizing or dividing by it. A row of 256
// Rgba16Float texels takes 256 * 8 = 2048 bytes.
std::uint32_t texel_bytes(TextureFormat format) {
  return info(format).bytes;
}
// For a compressed format all fields are zero, which is no usable GL format.
GlFormat gl_format(TextureFormat format) {
  return info(format).gl;
}

// The flag is ignored: D2 gives GL_TEXTURE_2D whatever its value.
GLenum gl_target(TextureDimension dimension, bool /*array_of_one*/) {
  switch (dimension) {
    case TextureDimension::D2Array:
      return GL_TEXTURE_2D_ARRAY;
    case TextureDimension::D3:
      return GL_TEXTURE_3D;
    case TextureDimension::D2:
      break;
  }
  return GL_TEXTURE_2D;
}

// GL puts the incoming value on the left: with Less, a fragment at depth 0.4 passes against a
// stored 1.0. The switch has no default, so a compiler can warn about an enumerator left out; at
// run time such a value would end up as GL_ALWAYS.
GLenum gl_compare(CompareFunction compare) {
  switch (compare) {
    case CompareFunction::Never:
      return GL_NEVER;
    case CompareFunction::Less:
      return GL_LESS;
    case CompareFunction::Equal:
      return GL_EQUAL;
    case CompareFunction::LessEqual:
      return GL_LEQUAL;
    case CompareFunction::Greater:
      return GL_GREATER;
    case CompareFunction::NotEqual:
      return GL_NOTEQUAL;
    case CompareFunction::GreaterEqual:
      return GL_GEQUAL;
    case CompareFunction::Always:
      break;
  }
  return GL_ALWAYS;
}

}  // namespace client::render::gpu
