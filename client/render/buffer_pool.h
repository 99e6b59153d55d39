// Keeps the vertex buffers of replaced chunk meshes and hands them out again, so a remesh of
// similar size reuses memory the GPU already owns instead of allocating.
//
// The pool is generic over the buffer handle and gets its allocator at `take`, so its
// bookkeeping runs without a GPU in tests; the renderer's pool is `BufferPool`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "client/render/gpu/gpu.h"

namespace client::render {

inline constexpr std::uint64_t kPoolIdleCap = 67'108'864;  // 64 MiB of idle buffers
inline constexpr std::uint64_t kPoolSmallestClass = 2048;

/// The smallest size class (2048·2^k or 3072·2^k) not below `bytes`.
constexpr std::uint64_t pool_size_class(std::uint64_t bytes) {
  if (bytes <= kPoolSmallestClass) return kPoolSmallestClass;
  std::uint64_t p = kPoolSmallestClass;
  for (;;) {
    if (p + p / 2 >= bytes) return p + p / 2;
    p *= 2;
    if (p >= bytes) return p;
  }
}

/// How a handle tells its size; the GPU buffer's is its own.
template <class Handle>
struct PoolHandle {
  static std::uint64_t size(const Handle& h) { return h.size; }
};
template <>
struct PoolHandle<std::shared_ptr<gpu::Buffer>> {
  static std::uint64_t size(const std::shared_ptr<gpu::Buffer>& h) { return h->size(); }
};

template <class Handle>
class BasicBufferPool {
 public:
  /// A buffer of at least `bytes`: an idle one whose size is in [c, 2c) for the class c of
  /// the request (the smallest such size, the last one given), else `create(c)`.
  template <class Create>
  Handle take(std::uint64_t bytes, Create&& create) {
    const std::uint64_t c = pool_size_class(bytes);
    for (auto it = free_.lower_bound(c); it != free_.end() && it->first < 2 * c; ++it) {
      if (it->second.empty()) continue;
      Handle h = std::move(it->second.back());
      it->second.pop_back();
      held_ = held_ >= it->first ? held_ - it->first : 0;
      ++reused_;
      return h;
    }
    ++created_;
    return create(c);
  }

  /// Keeps `buffer` unless that would pass the idle cap; then it is dropped.
  void give(Handle buffer) {
    const std::uint64_t s = PoolHandle<Handle>::size(buffer);
    if (held_ + s > kPoolIdleCap) return;
    held_ += s;
    free_[s].push_back(std::move(buffer));
  }

  /// Gives back every buffer of a chunk mesh: opaque, fluid, glass, sprites, cutout.
  template <class Mesh>
  void give_mesh(Mesh&& mesh) {
    give(std::move(mesh.opaque));
    if (mesh.fluid) give(std::move(mesh.fluid->first));
    if (mesh.glass) give(std::move(mesh.glass->first));
    if (mesh.sprites) give(std::move(mesh.sprites->first));
    if (mesh.cutout) give(std::move(mesh.cutout->first));
  }

  std::uint64_t held() const { return held_; }
  std::uint64_t created() const { return created_; }
  std::uint64_t reused() const { return reused_; }

 private:
  std::map<std::uint64_t, std::vector<Handle>> free_{};  // each list a stack
  std::uint64_t held_ = 0;
  std::uint64_t created_ = 0;
  std::uint64_t reused_ = 0;
};

using BufferPool = BasicBufferPool<std::shared_ptr<gpu::Buffer>>;

/// Creates a pooled chunk buffer of exactly `bytes` on `device`: "chunk-vertices", vertex and
/// copy-destination usage, not mapped.
std::shared_ptr<gpu::Buffer> create_chunk_buffer(gpu::Device& device, std::uint64_t bytes);

}  // namespace client::render
