/*
 * Allocates the GPU buffer behind a pool miss; `take` has already rounded the size to its class.
 */
#include "client/render/buffer_pool.h"

namespace client::render {

std::shared_ptr<gpu::Buffer> create_chunk_buffer(gpu::Device& device, std::uint64_t bytes) {
  return device.create_buffer(gpu::BufferDesc{
      .label = "chunk-vertices", .size = bytes, .usage = gpu::kBufferVertex | gpu::kBufferCopyDst});
}

}  // namespace client::render
