// The material tint rows on the GPU: the buffer "material-tints" the world shader indexes by
// material id, rebuilt whole when the server's material or fluid table changes.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/tints.h"

namespace client::render {

class TintTable {
 public:
  /// One default row, no fluid opacities, no tint and no sway.
  explicit TintTable(const Gpu& gpu);

  /// Rebuilds the rows from a material table, re-applying the remembered fluid opacities.
  void set_tints(const Gpu& gpu, std::span<const orrvik_core::proto::MaterialDef> materials);
  /// Remembers the fluids' opacities and applies them to the rows.
  void set_fluid_opacity(const Gpu& gpu,
                         std::span<const std::pair<std::uint16_t, float>> opacities);

  const std::vector<MaterialTintRow>& rows() const { return rows_; }
  const FluidOpacities& fluid_opacities() const { return fluid_opacities_; }
  const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
  bool tint_any() const { return tint_any_; }
  bool sway_any() const { return sway_any_; }

 private:
  void upload(const Gpu& gpu);

  std::vector<MaterialTintRow> rows_{1};
  FluidOpacities fluid_opacities_;
  std::shared_ptr<gpu::Buffer> buffer_;
  bool tint_any_ = false;
  bool sway_any_ = false;
};

}  // namespace client::render
