// The mesher's view of the material table: which materials are drawn how.
#pragma once

#include <set>

#include "core/world/material.h"

namespace client::mesher {

/// Six material classes, filled from the server's material table when it arrives.
struct Sight {
  std::set<orrvik_core::MaterialId> see_through;  // see-through everywhere: own quad list
  std::set<orrvik_core::MaterialId> cutout;       // see-through in places: culled per block
  std::set<orrvik_core::MaterialId> billboard;    // camera-facing sprites instead of faces
  std::set<orrvik_core::MaterialId> crossed;      // billboards drawn as a fixed cross of cards
  std::set<orrvik_core::MaterialId> modelled;     // a per-block model instead of faces
  std::set<orrvik_core::MaterialId> listed;       // listed per block, still meshed as cells

  bool operator==(const Sight&) const = default;
};

}  // namespace client::mesher
