/*
 * Keeps the tint rows in CPU memory and writes all of them into a newly created storage buffer at
 * construction and after each setter. The previous buffer is left as it was, so a user must take
 * `buffer()` again after a change.
 */
#include "client/render/tint_table.h"

#include "client/render/gpu/gpu.h"

namespace client::render {

TintTable::TintTable(const Gpu& gpu) {
  upload(gpu);
}

void TintTable::upload(const Gpu& gpu) {
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(rows_.data()),
                                            rows_.size() * sizeof(MaterialTintRow)};
  buffer_ = gpu.device->create_buffer(
      gpu::BufferDesc{.label = "material-tints",
                      .size = bytes.size(),
                      .usage = gpu::kBufferStorage | gpu::kBufferCopyDst});
  gpu.queue->write_buffer(*buffer_, 0, bytes);
}

void TintTable::set_tints(const Gpu& gpu,
                          std::span<const orrvik_core::proto::MaterialDef> materials) {
  // The rows restart from defaults, so the remembered opacities must be passed in or they would be
  // lost.
  auto built = tint_rows(materials, fluid_opacities_);
  rows_ = std::move(built.rows);
  tint_any_ = built.tint_any;
  sway_any_ = built.sway_any;
  upload(gpu);
}

void TintTable::set_fluid_opacity(const Gpu& gpu,
                                  std::span<const std::pair<std::uint16_t, float>> opacities) {
  fluid_opacities_.assign(opacities.begin(), opacities.end());
  apply_fluid_opacity(rows_, opacities);
  upload(gpu);
}

}  // namespace client::render
