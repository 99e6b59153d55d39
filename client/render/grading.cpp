#include "client/render/grading.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace client::render::grade {

namespace {

// The ten values in their order.
std::array<float, 10> values_of(const Grade& g) {
  return {g.exposure,  g.tint[0],   g.tint[1],     g.tint[2],    g.offset[0],
          g.offset[1], g.offset[2], g.contrast,    g.saturation, g.gamma};
}

gpu::TextureDesc table_description() {
  return {.label = "grade-lut",
          .dimension = gpu::TextureDimension::D3,
          .width = kSide,
          .height = kSide,
          .depth_or_layers = kSide,
          .mip_levels = 1,
          .format = gpu::TextureFormat::Rgba8UnormSrgb,
          .usage = gpu::kTextureBinding | gpu::kTextureCopyDst};
}

}  // namespace

bool neutral(const Grade& grade) {
  return values_of(grade) == values_of(Grade{});
}

bool close(const Grade& a, const Grade& b) {
  const auto x = values_of(a);
  const auto y = values_of(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Written so that a NaN on either side is never close.
    if (!(std::fabs(x[i] - y[i]) <= kRebakeStep)) return false;
  }
  return true;
}

std::uint8_t srgb_byte(float linear) {
  if (!std::isfinite(linear)) return 0;
  const float c = std::max(linear, 0.0f);
  const float encoded = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::clamp(encoded * 255.0f + 0.5f, 0.0f, 255.0f));
}

namespace {

// thresholds()[k] is the least value in 0..1 whose sRGB byte is at least k + 1, found on the
// floats' bit patterns against `srgb_byte` itself, so a lookup gives exactly its byte.
const std::array<float, 255>& thresholds() {
  static const std::array<float, 255> table = [] {
    std::array<float, 255> t{};
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    for (int k = 1; k <= 255; ++k) {
      std::uint32_t lo = bits(0.0f), hi = bits(1.0f);  // srgb_byte(1) is 255
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (srgb_byte(std::bit_cast<float>(mid)) >= k) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      t[k - 1] = std::bit_cast<float>(lo);
    }
    return t;
  }();
  return table;
}

// The byte of a clamped channel value: the gamma power and the sRGB encoding as one lookup in
// the thresholds raised to gamma (x^(1/g) ≥ t exactly when x ≥ t^g, for g above 0), instead
// of two powers a channel. A bucket of the value gives the byte at its lower end; the few
// thresholds inside the bucket are stepped over. A gamma that is not a positive finite number
// takes the powers.
class Encoder {
 public:
  explicit Encoder(float gamma) : gamma_(gamma) {
    at_ = thresholds();
    if (!(std::fabs(gamma - 1.0f) < std::numeric_limits<float>::epsilon())) {
      direct_ = !(gamma > 0.0f && std::isfinite(gamma));
      if (direct_) return;
      for (float& t : at_) t = std::pow(t, gamma);
    }
    std::size_t byte = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      const float low = float(i) / float(kBuckets);
      while (byte < at_.size() && at_[byte] <= low) ++byte;
      first_[i] = static_cast<std::uint8_t>(byte);
    }
  }

  /// `v` lies in 0..1.
  std::uint8_t operator()(float v) const {
    if (direct_) return srgb_byte(std::pow(v, 1.0f / gamma_));
    const auto bucket = std::min(static_cast<std::size_t>(v * float(kBuckets)), kBuckets - 1);
    std::size_t byte = first_[bucket];
    while (byte < at_.size() && at_[byte] <= v) ++byte;
    return static_cast<std::uint8_t>(byte);
  }

 private:
  static constexpr std::size_t kBuckets = 4096;
  float gamma_;
  bool direct_ = false;
  std::array<float, 255> at_{};
  std::array<std::uint8_t, kBuckets> first_{};
};

}  // namespace

void fill_table(const Grade& grade, std::span<std::uint8_t, kTableBytes> out) {
  const Encoder encode(grade.gamma);
  std::array<float, kSide> x{};
  for (std::uint32_t i = 0; i < kSide; ++i) {
    x[i] = (float(i) / 15.0f - 0.5f) * grade.contrast + 0.5f;
  }
  const auto channel = [&](float c, float m, int k) {
    const float v = ((c - m) * grade.saturation + m) * grade.tint[k] + grade.offset[k];
    return encode(std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f);
  };
  std::size_t at = 0;
  for (std::uint32_t b = 0; b < kSide; ++b) {
    for (std::uint32_t g = 0; g < kSide; ++g) {
      for (std::uint32_t r = 0; r < kSide; ++r) {
        const float m = 0.2126f * x[r] + 0.7152f * x[g] + 0.0722f * x[b];
        out[at++] = channel(x[r], m, 0);
        out[at++] = channel(x[g], m, 1);
        out[at++] = channel(x[b], m, 2);
        out[at++] = 255;
      }
    }
  }
}

Grading::Grading(const Gpu& gpu) : description_(table_description()) {
  if (gpu.device == nullptr) return;
  texture_ = gpu.device->create_texture(description_);
  view_ = gpu.device->create_view(texture_, {.label = "grade-lut"});
}

Grading::Grading(const Gpu& gpu, std::shared_ptr<gpu::Texture> texture)
    : texture_(std::move(texture)), description_(table_description()) {
  if (gpu.device != nullptr && texture_ != nullptr) view_ = gpu.device->create_view(texture_);
}

bool Grading::bake(const Gpu& gpu, const Grade& grade) {
  if (baked_ && close(grade, last_)) return false;
  fill_table(grade, table_);
  if (gpu.queue != nullptr && texture_ != nullptr) {
    // The layer reports a failed write to the device's error handler itself; the bake
    // counts as done either way, so a bad texture does not re-bake every frame.
    gpu.queue->write_texture(*texture_, 0, {}, {kSide, kSide, kSide}, table_, kSide * 4);
  }
  baked_ = true;
  last_ = grade;
  return true;
}

}  // namespace client::render::grade
