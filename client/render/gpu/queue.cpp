// The queue: writes into buffers and textures, readback, submission and presenting.
#include <algorithm>
#include <string>
#include <utility>

#include "client/render/gpu/core.h"

namespace client::render::gpu {

// Carries data between the CPU and GL objects and hands recorded work to the core. The two writes
// check their arguments first and, on a bad one, report it under the operation's name and leave GL
// untouched. Submission replays each command buffer in order, recycles it, then flushes once for
// the whole batch. Readback goes the other way and returns either the texels or an error text, so
// its failures reach the caller and not the core's report.
void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kOp = "Queue::write_buffer";
  // The subtraction cannot wrap because the first test has already shown offset <= size, whereas
  // offset + bytes.size() could overflow. With a 16-byte buffer, 8 bytes at 12 fail because 8 > 4.
  if (offset > buffer.size() || bytes.size() > buffer.size() - offset) {
    return core_->report(kOp, buffer.label() + ": " + std::to_string(bytes.size()) + " bytes at " +
                                  std::to_string(offset) + " run past its " +
                                  std::to_string(buffer.size()) + " bytes");
  }
  if (offset % 4 != 0 || bytes.size() % 4 != 0) {
    return core_->report(kOp, buffer.label() + ": offset and size must be multiples of 4");
  }
  // Comes after the checks, so an empty write at a bad offset is still reported.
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
  // Each level halves the size, rounding down but never below 1: a width of 5 gives 2 at mip 1 and
  // 1 at mip 3.
  const std::uint32_t width = std::max(desc.width >> mip, 1u);
  const std::uint32_t height = std::max(desc.height >> mip, 1u);
  // Only a 3D texture loses depth from level to level; an array keeps all its layers at each mip.
  const std::uint32_t depth = desc.dimension == TextureDimension::D3
                                  ? std::max(desc.depth_or_layers >> mip, 1u)
                                  : desc.depth_or_layers;
  // The sums are made in 64 bits, so a large origin plus extent cannot wrap round and pass.
  if (std::uint64_t{origin.x} + extent.width > width ||
      std::uint64_t{origin.y} + extent.height > height ||
      std::uint64_t{origin.z} + extent.depth_or_layers > depth) {
    return core_->report(kOp, texture.label() + ": the region leaves the texture");
  }
  const std::uint32_t texel = texel_bytes(desc.format);
  if (bytes_per_row < extent.width * texel) {
    return core_->report(kOp, texture.label() + ": rows shorter than the region");
  }
  // The last row needs only its texels, not the full stride: 3x2 texels of 4 bytes with 16 bytes
  // per row need 1 * 16 + 12 = 28. An empty region is handled apart because the "- 1" would wrap
  // below zero.
  const std::uint64_t need =
      extent.width == 0 || extent.height == 0 || extent.depth_or_layers == 0
          ? 0
          : (std::uint64_t{extent.height} * extent.depth_or_layers - 1) * bytes_per_row +
                std::uint64_t{extent.width} * texel;
  if (bytes.size() < need) return core_->report(kOp, texture.label() + ": too few bytes");
  if (need == 0) return;
  // GL counts the row length in texels, not bytes: 16 bytes per row at 4 bytes per texel gives 4.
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
  // Unpack settings belong to the context, so they go back to 0, where GL takes the row length and
  // image height from the upload itself. Otherwise a later upload would read its source with this
  // stride.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
}

// Returns a copy: the label of the last command buffer replayed, then its pass labels in order.
// Each replay starts the list afresh, so a batch leaves only its final buffer here.
std::vector<std::string> Queue::last_submitted() const {
  return core_->last_submitted;
}

void Queue::generate_mipmaps(const Texture& texture) {
  glGenerateTextureMipmap(texture.gl());
}

void Queue::present(const Texture& texture, std::uint32_t width, std::uint32_t height) {
  core_->present(texture, width, height);
}

// Each buffer is moved from once replayed, so the caller must not submit the elements of the span
// again.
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

// Reads one layer or slice of one mip level into a packed vector of width * height * texel bytes.
// The call writes to client memory, so it waits until the GPU has finished the work that produces
// those texels.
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
  // Empties the queue of earlier GL errors, so that the check after the read speaks for this read
  // alone.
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
