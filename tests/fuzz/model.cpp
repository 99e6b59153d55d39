// Arbitrary bytes as a model file under the client's caps: never a crash, a hang or an
// allocation beyond what the caps allow; a model that loads keeps every record invariant.
#include <cstdlib>
#include <span>

#include "core/model/ingest.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_model {

using orrvik_core::model::Model;

bool keeps_invariants(const Model& m) {
  const auto& limits = orrvik_core::model::ingest::kClientModelLimits;
  const std::size_t joints = m.skin.joints.size();
  if (joints > limits.joints || m.vertices.size() > limits.vertices ||
      m.indices.size() > limits.indices || m.indices.size() % 3 != 0)
    return false;
  for (std::size_t j = 0; j < joints; ++j) {
    if (m.skin.joints[j].parent && *m.skin.joints[j].parent >= j) return false;
  }
  for (const auto& v : m.vertices) {
    for (const auto joint : v.joints) {
      if (joints == 0 ? joint != 0 : joint >= joints) return false;
    }
  }
  for (const auto index : m.indices) {
    if (index >= m.vertices.size()) return false;
  }
  for (const auto& clip : m.clips) {
    for (const auto& c : clip.channels) {
      const std::size_t width = c.path == orrvik_core::model::ChannelPath::Rotation ? 4 : 3;
      if (c.joint >= joints || c.values.size() != c.times.size() * width ||
          c.times.size() > limits.keyframes)
        return false;
    }
  }
  return true;
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto model = orrvik_core::model::ingest::load(
      std::span(data, size), orrvik_core::model::ingest::kClientModelLimits);
  if (model && !keeps_invariants(*model)) std::abort();
  if (!model && model.error().message().empty()) std::abort();
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("model", test_one_input);

}  // namespace fuzz_model
