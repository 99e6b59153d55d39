// An adapter without a window: a GL 4.5 core context on Mesa's surfaceless EGL platform,
// for drawing offscreen (tests, benchmarks) on a machine without X.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "client/render/gpu/gpu.h"

namespace client::render::gpu {

class EglInstance final : public Instance {
 public:
  /// Makes a surfaceless GL 4.5 core context current. Errors: EGL's refusal, named.
  [[nodiscard]] std::expected<std::shared_ptr<void>, std::string> request_adapter() override;
};

}  // namespace client::render::gpu
