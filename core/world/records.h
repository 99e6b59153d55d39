// The records the world model shares with the wire: block edits and a player's abilities.
// They sit with the model so that its rules (placing, entity ports) need nothing of the
// protocol; the protocol's records include this file and carry them unchanged.
#pragma once

#include <cstdint>
#include <variant>

#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core::proto {

namespace edit {

/// The whole block at `at` becomes `material`.
struct Block {
  BlockPos at;
  MaterialId material = 0;  // material id (the stored id on the wire)
  static constexpr Fields<&Block::at, &Block::material> fields{};
  bool operator==(const Block&) const = default;
};
/// The one cell at `at` becomes `material`.
struct SubNode {
  SubNodePos at;
  MaterialId material = 0;  // material id (the stored id on the wire)
  static constexpr Fields<&SubNode::at, &SubNode::material> fields{};
  bool operator==(const SubNode&) const = default;
};
/// The block at `at` holds `material` in the cells of the 27-bit `mask` (a full mask is
/// a whole block), air elsewhere.
struct Partial {
  BlockPos at;
  MaterialId material = 0;  // material id (the stored id on the wire)
  std::uint32_t mask = 0;   // bits 0 to 26, cell index order
  static constexpr Fields<&Partial::at, &Partial::material, &Partial::mask> fields{};
  bool operator==(const Partial&) const = default;
};

}  // namespace edit

/// One block edit. On the wire: the variant index (0 Block, 1 SubNode, 2 Partial), then
/// the variant's fields in order.
struct Edit {
  using Block = edit::Block;
  using SubNode = edit::SubNode;
  using Partial = edit::Partial;

  std::variant<Block, SubNode, Partial> value;

  static constexpr Fields<&Edit::value> fields{};
  bool operator==(const Edit&) const = default;
};

/// What the player may do.
struct AbilitiesDef {
  bool fly = false;           // may fly
  float speed = 1;            // walking speed multiplier (0 rooted)
  bool operator_fly = false;  // flying is granted because the player is an operator
  bool sprint = true;         // may sprint
  float gravity = 1;          // gravity multiplier (0 floats)
  static constexpr Fields<&AbilitiesDef::fly, &AbilitiesDef::speed, &AbilitiesDef::operator_fly,
                          &AbilitiesDef::sprint, &AbilitiesDef::gravity>
      fields{};
  bool operator==(const AbilitiesDef&) const = default;
};

}  // namespace orrvik_core::proto
