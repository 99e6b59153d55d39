// The colour grading of the beautiful mode: the sky's grade baked on the CPU into a
// 16 × 16 × 16 sRGB table ("grade-lut") that the post chain's composite looks every
// tonemapped pixel up in. Exposure is not baked: the composite applies it before the
// tonemap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "client/render/device.h"
#include "client/render/gpu/gpu.h"
#include "client/render/renderer.h"

namespace client::render::grade {

inline constexpr std::uint32_t kSide = 16;
inline constexpr std::size_t kTableBytes = std::size_t{kSide} * kSide * kSide * 4;  // 16,384
/// Half an 8-bit step: grades closer than this to the last baked one keep the table.
inline constexpr float kRebakeStep = 1.0f / 510.0f;

using Table = std::array<std::uint8_t, kTableBytes>;

/// Whether `grade` is the neutral grade (a NaN is not).
bool neutral(const Grade& grade);
/// Whether every value of `a` lies within `kRebakeStep` of `b`'s.
bool close(const Grade& a, const Grade& b);
/// Fills `out` with the table of `grade`: entry (r, g, b) at byte 4 × (b × 256 + g × 16 + r),
/// sRGB-encoded, alpha 255.
void fill_table(const Grade& grade, std::span<std::uint8_t, kTableBytes> out);
/// The sRGB encoding of a linear value as a byte (a non-finite value gives 0).
std::uint8_t srgb_byte(float linear);

/// The table texture and what it was last baked from.
class Grading {
 public:
  /// Creates "grade-lut" and its view; nothing baked yet.
  explicit Grading(const Gpu& gpu);
  /// Bakes into `texture` instead (tests give one the table does not fit).
  Grading(const Gpu& gpu, std::shared_ptr<gpu::Texture> texture);

  /// Bakes `grade` into the table unless a bake is held whose grade is within half an
  /// 8-bit step in every value. Answers whether it baked. A failed write goes to the
  /// device's error handler and still counts as baked.
  bool bake(const Gpu& gpu, const Grade& grade);

  const std::shared_ptr<gpu::Texture>& texture() const { return texture_; }
  const std::shared_ptr<gpu::TextureView>& view() const { return view_; }
  const gpu::TextureDesc& description() const { return description_; }
  bool baked() const { return baked_; }
  const Grade& last() const { return last_; }

 private:
  std::shared_ptr<gpu::Texture> texture_;
  std::shared_ptr<gpu::TextureView> view_;
  gpu::TextureDesc description_;
  bool baked_ = false;
  Grade last_{};
  Table table_{};  // the bake's scratch, kept to spare an allocation a bake
};

}  // namespace client::render::grade
