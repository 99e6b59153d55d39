// The path service scripts ask for walkable routes and steer entities through.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/world/coords.h"

namespace orrvik_core::path {

/// Expansions a search makes when its options name none, and the most one may make.
inline constexpr std::uint32_t kDefaultBudget = 2000;
inline constexpr std::uint32_t kMostBudget = 10000;

/// The limits of one search.
struct PathOptions {
  std::uint32_t budget = 0;    // expansions; 0 means the default
  std::int32_t height = 2;     // blocks the body needs
  std::int32_t step_up = 1;    // blocks it may climb
  std::int32_t max_drop = 3;   // blocks it may fall
};

/// Why no route came back.
enum class PathRefusal { Unreachable, Budget, NoWorld };

/// One step of steering toward a target.
struct Steering {
  std::array<float, 2> walk{};  // across the ground: x, z
  bool jump = false;
  bool arrived = false;
};

/// Routes and steering. Held in the script VM's path slot.
class Access {
 public:
  virtual ~Access() = default;
  /// A walkable route from the start block to the goal block, both included.
  [[nodiscard]] virtual std::expected<std::vector<BlockPos>, PathRefusal> find_path(
      std::string_view domain, std::array<double, 3> start, std::array<double, 3> goal,
      PathOptions options) = 0;
  /// Which way to walk from `pos` toward `target` (blocks); none without a world.
  virtual std::optional<Steering> steer(std::string_view domain, std::array<double, 3> pos,
                                        std::array<double, 3> target, std::uint32_t headroom) = 0;
};

}  // namespace orrvik_core::path
