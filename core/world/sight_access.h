// The sight service scripts look into the resident world through. None of its
// operations loads or generates a chunk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/world/coords.h"
#include "core/base/uuid.h"
#include "core/world/material.h"

namespace orrvik_core::sight {

/// The answer of `line_of_sight`.
enum class LineOfSight { Clear, Blocked, NoWorld };

namespace reading {
/// A whole or partial block.
struct Block {
  MaterialId material = 0;
  std::uint32_t occupancy = 0;  // 27-bit mask
};
/// A block of several materials, in cell order (0 = air).
struct Mixed {
  std::array<MaterialId, 27> cells{};
};
struct Unloaded {};
struct NoWorld {};
}  // namespace reading
/// The answer of `block_at`.
using Reading = std::variant<reading::Block, reading::Mixed, reading::Unloaded, reading::NoWorld>;

/// The first surface below a point of a column.
struct Surface {
  enum class Kind { Solid, Fluid };
  Kind kind = Kind::Solid;
  std::uint16_t fluid = 0;  // the fluid word, for a fluid surface
  std::int32_t y = 0;
  std::uint32_t occupancy = 0;
  MaterialId material = 0;
};

namespace looked {
/// A cell the ray met.
struct Cell {
  std::int32_t x = 0, y = 0, z = 0;  // cells
  std::string domain;
  MaterialId material = 0;
  std::array<std::int32_t, 3> face{};  // unit offset back out of the face entered
};
/// An entity the ray met.
struct Entity {
  std::string domain;
  std::uint64_t id = 0;
  std::optional<identity::PlayerUuid> owner;
};
}  // namespace looked
/// The answer of `looking_at`.
using Looked = std::variant<looked::Cell, looked::Entity>;

/// Where a player looks.
struct Gaze {
  std::string domain;
  std::array<float, 3> direction{};  // unit vector
};

/// Scripts' view of the world. Held in the script VM's sight slot.
class Access {
 public:
  virtual ~Access() = default;
  /// Whether the straight line between two points (blocks) is clear.
  virtual LineOfSight line_of_sight(std::string_view domain, std::array<double, 3> from,
                                    std::array<double, 3> to) = 0;
  /// What the block holds.
  virtual Reading block_at(std::string_view domain, BlockPos pos) = 0;
  /// The first surface from `from` downward, at most `depth` blocks (256 at most).
  virtual std::optional<Surface> surface_at(std::string_view domain, std::int32_t x,
                                            std::int32_t z, std::int32_t from, std::uint32_t depth,
                                            bool skip_passable, bool skip_fluid) = 0;
  /// What the player's crosshair meets within reach.
  virtual std::optional<Looked> looking_at(const identity::PlayerUuid& player) = 0;
  /// The player's look direction.
  virtual std::optional<Gaze> gaze(const identity::PlayerUuid& player) = 0;
};

}  // namespace orrvik_core::sight
