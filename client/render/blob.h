// Blob shadows: a soft dark disc under each body as a grid of small flat tiles, drawn in
// every lighting mode right after the opaque terrain (shaders/blob.glsl, "blob.wgsl"). The
// tiles come from the in-world session each frame into a buffer of fixed size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/post.h"
#include "client/render/renderer.h"
#include "client/render/world_pipeline.h"

namespace client::render {

inline constexpr std::uint32_t kBlobCapacity = 4096;  // tiles
inline constexpr std::uint64_t kBlobBytes = 32;       // one tile on the GPU

/// One tile as the blob shader reads it.
struct BlobInstance {
  std::array<float, 4> centre{};  // centre xyz; w = half width in disc radii
  std::array<float, 4> shape{};   // half width (blocks), opacity, disc offset x and z

  bool operator==(const BlobInstance&) const = default;
};
static_assert(sizeof(BlobInstance) == kBlobBytes);

BlobInstance blob_instance(const BlobTile& tile);

/// The pipeline "blob" (layout "blob-pipeline-layout" of `layouts`, the world pass's bind
/// layout): six generated corners a tile, one 32-byte instance a tile, depth less without
/// writes, alpha-blended black into the colour channels of `format`. Null when it cannot be
/// built.
std::shared_ptr<gpu::RenderPipeline> build_blob_pipeline(const Gpu& gpu,
                                                         const gpu::ShaderModule& shader,
                                                         BindLayouts layouts,
                                                         gpu::TextureFormat format);

/// The renderer's blob state: the buffer "blob-shadows" (4,096 tiles, never grown), the
/// pipelines for the surface (variant 0) and the float target (variant 1), and the count.
class Blobs {
 public:
  /// Builds the module "blob.wgsl", the buffer and both pipelines on `world`, then lets the
  /// module go; without a device it keeps only the count.
  Blobs(const Gpu& gpu, BindLayouts world, gpu::TextureFormat surface);

  /// The first `kBlobCapacity` tiles, written at offset 0; an empty list writes nothing and
  /// draws nothing.
  void set(std::span<const BlobTile> tiles);
  /// Six vertices a tile with pipeline `variant` and `world` as group 0, when there are
  /// tiles.
  void draw(gpu::RenderPass& pass, const std::shared_ptr<gpu::BindGroup>& world,
            int variant) const;

  std::uint32_t count() const { return count_; }
  std::uint32_t capacity() const { return capacity_; }
  const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
  const std::shared_ptr<gpu::RenderPipeline>& pipeline(int variant) const {
    return pipelines_[variant != 0 ? 1 : 0];
  }
  /// The tiles of the last `set`, as written.
  std::span<const BlobInstance> instances() const { return {staged_.data(), count_}; }
  /// Queue writes made since construction.
  std::uint64_t writes() const { return writes_; }

 private:
  Gpu gpu_;
  std::shared_ptr<gpu::Buffer> buffer_;
  std::array<std::shared_ptr<gpu::RenderPipeline>, 2> pipelines_;
  std::vector<BlobInstance> staged_;
  std::uint32_t capacity_ = kBlobCapacity;
  std::uint32_t count_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace client::render
