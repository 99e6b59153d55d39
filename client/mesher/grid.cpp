#include "client/mesher/grid.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace client::mesher {

namespace {

using orrvik_core::BlockPos;
using orrvik_core::BlockView;
using orrvik_core::Chunk;
using orrvik_core::MaterialId;

// The drawing classes of one material, as bits.
constexpr std::uint8_t kSeeThrough = 1;
constexpr std::uint8_t kCutout = 2;
constexpr std::uint8_t kBillboard = 4;
constexpr std::uint8_t kModelled = 8;
constexpr std::uint8_t kListed = 16;

std::uint8_t classes_of(const Sight& sight, MaterialId m) {
  return static_cast<std::uint8_t>(
      (sight.see_through.contains(m) ? kSeeThrough : 0) | (sight.cutout.contains(m) ? kCutout : 0) |
      (sight.billboard.contains(m) ? kBillboard : 0) |
      (sight.modelled.contains(m) ? kModelled : 0) | (sight.listed.contains(m) ? kListed : 0));
}

/// The classes of the materials met so far, so that the sets are searched once per material
/// rather than once per block or border cell: a small direct-mapped table.
class ClassCache {
 public:
  explicit ClassCache(const Sight& sight) : sight_(sight) {}

  std::uint8_t of(MaterialId m) {
    Entry& e = entries_[m & (entries_.size() - 1)];
    if (!e.valid || e.material != m) e = {m, classes_of(sight_, m), true};
    return e.classes;
  }

 private:
  struct Entry {
    MaterialId material = 0;
    std::uint8_t classes = 0;
    bool valid = false;
  };
  const Sight& sight_;
  std::array<Entry, 64> entries_{};
};

Triple& made_triple(std::optional<Triple>& triple) {
  if (!triple) triple.emplace();
  return *triple;
}

/// Sets the cells of `mask` (27 bits, cell index order) of the block whose first cell is
/// (x0, y0, z0). A whole block sets three bits per column word.
void set_block_cells(Triple& t, std::int32_t x0, std::int32_t y0, std::int32_t z0,
                     std::uint32_t mask) {
  if (mask == orrvik_core::kAllCells) {
    for (std::int32_t a = 0; a < 3; ++a) {
      for (std::int32_t b = 0; b < 3; ++b) {
        t.axis(0)[(y0 + a) * 48 + z0 + b] |= std::uint64_t{7} << (x0 + 1);
        t.axis(1)[(x0 + a) * 48 + z0 + b] |= std::uint64_t{7} << (y0 + 1);
        t.axis(2)[(x0 + a) * 48 + y0 + b] |= std::uint64_t{7} << (z0 + 1);
      }
    }
    return;
  }
  for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
    const auto o = orrvik_core::cell_offset(static_cast<std::uint32_t>(std::countr_zero(bits)));
    t.set(x0 + o.x, y0 + o.y, z0 + o.z);
  }
}

/// A per-block list entry before sorting: block index order is x fastest, the lists want x
/// slowest.
struct Listed {
  std::uint8_t x, y, z;
  MaterialId material;
};

std::vector<ModelInstance> sorted_instances(std::vector<Listed>& found) {
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  });
  std::vector<ModelInstance> out;
  out.reserve(found.size());
  for (const Listed& l : found) out.push_back({l.material, l.x, l.y, l.z});
  return out;
}

class GridBuilder {
 public:
  GridBuilder(SubNodeGrid& grid, const Sight& sight) : g_(grid), sight_(sight), classes_(sight) {}

  /// One block's terrain cells with their classes.
  void fill_terrain(const BlockView& view, std::int32_t bx, std::int32_t by, std::int32_t bz) {
    const std::int32_t x0 = bx * 3, y0 = by * 3, z0 = bz * 3;
    MaterialId modelled = 0, listed = 0;
    const auto note = [&](MaterialId m, std::uint8_t classes) {
      if ((classes & kModelled) != 0 && (modelled == 0 || m < modelled)) modelled = m;
      if ((classes & kListed) != 0 && (listed == 0 || m < listed)) listed = m;
    };
    const auto write = [&](MaterialId m, std::uint32_t mask) {
      if (mask == orrvik_core::kAllCells) {
        for (std::int32_t z = z0; z < z0 + 3; ++z) {
          for (std::int32_t y = y0; y < y0 + 3; ++y) {
            MaterialId* row = &g_.cells[cell_at(x0, y, z)];
            row[0] = row[1] = row[2] = m;
          }
        }
      } else {
        for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
          const auto o =
              orrvik_core::cell_offset(static_cast<std::uint32_t>(std::countr_zero(bits)));
          g_.cells[cell_at(x0 + o.x, y0 + o.y, z0 + o.z)] = m;
        }
      }
      set_block_cells(g_.occupancy, x0, y0, z0, mask);
      const std::uint8_t classes = classes_.of(m);
      if (classes == 0) return;
      if ((classes & kSeeThrough) != 0)
        set_block_cells(made_triple(g_.see_through_cells), x0, y0, z0, mask);
      if ((classes & kCutout) != 0) set_block_cells(made_triple(g_.cutout_cells), x0, y0, z0, mask);
      if ((classes & kBillboard) != 0)
        set_block_cells(made_triple(g_.billboard_cells), x0, y0, z0, mask);
      if ((classes & kModelled) != 0)
        set_block_cells(made_triple(g_.modelled_cells), x0, y0, z0, mask);
      note(m, classes);
    };
    switch (view.form()) {
      case orrvik_core::block::Form::Full: {
        const MaterialId m = std::get<BlockView::Full>(view.kind).material;
        if (m != 0) write(m, orrvik_core::kAllCells);
        break;
      }
      case orrvik_core::block::Form::Partial: {
        const auto& p = std::get<BlockView::Partial>(view.kind);
        const std::uint32_t mask = p.mask & orrvik_core::kAllCells;
        if (p.material != 0 && mask != 0) write(p.material, mask);
        break;
      }
      case orrvik_core::block::Form::Mixed: {
        const auto& cells = std::get<BlockView::Mixed>(view.kind).cells;
        for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
          if (cells[i] != 0) write(cells[i], 1u << i);
        }
        break;
      }
    }
    const auto at = [&](MaterialId m) {
      return Listed{static_cast<std::uint8_t>(bx), static_cast<std::uint8_t>(by),
                    static_cast<std::uint8_t>(bz), m};
    };
    if (modelled != 0) models_.push_back(at(modelled));
    if (listed != 0) listed_.push_back(at(listed));
  }

  /// One block's fluid: every free cell becomes a fluid cell; with `record` its level is kept.
  void fill_fluid(std::int32_t bx, std::int32_t by, std::int32_t bz, MaterialId material,
                  bool record, std::uint32_t amount) {
    Triple& fluid = made_triple(g_.fluid_cells);
    if (record) {
      if (!g_.fluid_levels) g_.fluid_levels.emplace(kWindowBytes, 0);
      (*g_.fluid_levels)[window_at(bx, by, bz)] = level_of(amount);
    }
    // The free cells as a block mask (cell index order), then their bits all at once.
    std::uint32_t free = 0;
    for (std::int32_t z = 0; z < 3; ++z) {
      for (std::int32_t y = 0; y < 3; ++y) {
        MaterialId* row = &g_.cells[cell_at(bx * 3, by * 3 + y, bz * 3 + z)];
        for (std::int32_t x = 0; x < 3; ++x) {
          if (row[x] != 0) continue;
          row[x] = material;
          free |= 1u << (x + 3 * y + 9 * z);
        }
      }
    }
    if (free == 0) return;
    set_block_cells(g_.occupancy, bx * 3, by * 3, bz * 3, free);
    set_block_cells(fluid, bx * 3, by * 3, bz * 3, free);
  }

  /// The level and blocked windows, then the thin skirt of fluid beside fluid blocks.
  /// `filled`: per local block index, whether the block has a filled cell.
  void fill_windows(std::span<const std::uint8_t> filled, const FluidFill& fluid) {
    std::vector<std::uint8_t>& levels = *g_.fluid_levels;
    std::vector<std::uint8_t>& blocked = g_.blocked.emplace(kWindowBytes, 0);
    for (std::int32_t z = -1; z <= 16; ++z) {
      for (std::int32_t y = -1; y <= 16; ++y) {
        for (std::int32_t x = -1; x <= 16; ++x) {
          const std::size_t at = window_at(x, y, z);
          const bool shell = x < 0 || y < 0 || z < 0 || x > 15 || y > 15 || z > 15;
          if (shell) {
            if (const auto f = fluid.fill(x, y, z)) {
              levels[at] = level_of(f->amount);
              continue;
            }
            blocked[at] = fluid.blocked(x, y, z) ? 1 : 0;
          } else if (levels[at] == 0) {
            blocked[at] = filled[orrvik_core::local_block_index(static_cast<std::uint32_t>(x),
                                                                static_cast<std::uint32_t>(y),
                                                                static_cast<std::uint32_t>(z))];
          }
        }
      }
    }
    struct Spill {
      std::int32_t x, y, z;
      MaterialId material;
    };
    std::vector<Spill> spills;
    constexpr std::array<std::array<std::int32_t, 2>, 4> kBeside{
        {{-1, 0}, {1, 0}, {0, -1}, {0, 1}}};
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = 0; y < 16; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
          const std::size_t at = window_at(x, y, z);
          if (levels[at] != 0 || blocked[at] != 0) continue;
          for (const auto& [dx, dz] : kBeside) {
            if (levels[window_at(x + dx, y, z + dz)] == 0) continue;
            if (const auto f = fluid.fill(x + dx, y, z + dz)) {
              spills.push_back({x, y, z, f->material});
              break;
            }
          }
        }
      }
    }
    for (const Spill& s : spills) fill_fluid(s.x, s.y, s.z, s.material, false, 0);
  }

  /// Runs of billboard cells, column by column.
  void collect_sprites() {
    if (!g_.billboard_cells) return;
    const std::uint64_t* columns = g_.billboard_cells->axis(1);
    for (std::int32_t z = 0; z < kCells; ++z) {
      for (std::int32_t x = 0; x < kCells; ++x) {
        std::uint64_t bits = columns[x * 48 + z] & kOwnCells;
        while (bits != 0) {
          const std::int32_t y = std::countr_zero(bits) - 1;
          const MaterialId m = g_.cell(x, y, z);
          std::int32_t top = y + 1;
          while (top < kCells && ((bits >> (top + 1)) & 1u) != 0 && g_.cell(x, top, z) == m) ++top;
          const std::int32_t height = top - y;
          g_.sprites.push_back({m, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(height),
                                static_cast<std::uint8_t>(sight_.crossed.contains(m) ? 1 : 0)});
          bits &= ~(((std::uint64_t{1} << height) - 1) << (y + 1));
        }
      }
    }
  }

  void finish_lists() {
    g_.models = sorted_instances(models_);
    g_.listed_blocks = sorted_instances(listed_);
  }

  /// One neighbour's cell beyond face `k` at in-plane cell (u, v).
  void border_cell(int axis, std::uint64_t bit, std::int32_t u, std::int32_t v, MaterialId m,
                   std::uint8_t level) {
    const std::size_t column = static_cast<std::size_t>(u * 48 + v);
    if (m != 0) {
      g_.occupancy.axis(axis)[column] |= bit;
      // Only the first class the material is in.
      const std::uint8_t classes = classes_.of(m);
      std::optional<Triple>* triple = (classes & kSeeThrough) != 0  ? &g_.see_through_cells
                                      : (classes & kCutout) != 0    ? &g_.cutout_cells
                                      : (classes & kBillboard) != 0 ? &g_.billboard_cells
                                      : (classes & kModelled) != 0  ? &g_.modelled_cells
                                                                    : nullptr;
      if (triple != nullptr) made_triple(*triple).axis(axis)[column] |= bit;
    } else if (level != 0) {
      g_.occupancy.axis(axis)[column] |= bit;
      g_.fluid_cells->axis(axis)[column] |= bit;
    }
  }

  /// What lies just beyond each of the six faces, as bit 0 or bit 49 of the columns.
  void fill_borders(const Neighbours& neighbours) {
    for (int k = 0; k < 6; ++k) {
      const int axis = k / 2;
      const bool positive = (k & 1) != 0;
      const std::uint64_t bit = std::uint64_t{1} << (positive ? 49 : 0);
      if (const Chunk* next = neighbours.chunks[static_cast<std::size_t>(k)]) {
        // The neighbour's touching plane: its cell 47 on a negative face, 0 on a positive one.
        const std::int32_t touching = positive ? 0 : 47;
        const std::int32_t shell = positive ? 16 : -1;
        for (std::int32_t bu = 0; bu < 16; ++bu) {
          for (std::int32_t bv = 0; bv < 16; ++bv) {
            const auto b = cell_on_axis(axis, touching / 3, bu, bv);
            const BlockView view = next->get_block_local({b[0], b[1], b[2]});
            const auto s = cell_on_axis(axis, shell, bu, bv);
            const std::uint8_t level =
                g_.fluid_levels ? (*g_.fluid_levels)[window_at(s[0], s[1], s[2])] : 0;
            if (level == 0 && view.is_empty()) continue;
            for (std::int32_t cu = 0; cu < 3; ++cu) {
              for (std::int32_t cv = 0; cv < 3; ++cv) {
                const auto c = cell_on_axis(axis, touching % 3, cu, cv);
                const MaterialId m =
                    view.cell(static_cast<std::uint32_t>(c[0] + 3 * c[1] + 9 * c[2]));
                border_cell(axis, bit, bu * 3 + cu, bv * 3 + cv, m, level);
              }
            }
          }
        }
        continue;
      }
      // A summary counts as solid; nothing at all counts as fluid beside fluid (no walls
      // toward the unknown), except above, and as air otherwise.
      const bool summary = neighbours.summaries[static_cast<std::size_t>(k)];
      const bool as_fluid = !summary && k != 3 && g_.fluid_cells.has_value();
      if (!summary && !as_fluid) continue;
      for (std::size_t column = 0; column < kColumns; ++column) {
        g_.occupancy.axis(axis)[column] |= bit;
        if (as_fluid) g_.fluid_cells->axis(axis)[column] |= bit;
      }
    }
  }

 private:
  SubNodeGrid& g_;
  const Sight& sight_;
  ClassCache classes_;
  std::vector<Listed> models_;
  std::vector<Listed> listed_;
};

}  // namespace

SubNodeGrid SubNodeGrid::from_chunk_with_fluid(const Chunk& chunk, const Neighbours& neighbours,
                                               const FluidFill& fluid, const Sight& sight) {
  SubNodeGrid grid;
  grid.cells.assign(kGridCells, 0);
  GridBuilder build(grid, sight);

  // Each palette slot's view once, then the blocks by their slots.
  std::array<std::uint16_t, orrvik_core::kChunkBlocks> slots;
  chunk.indices().unpack(slots);
  std::vector<BlockView> views;
  views.reserve(chunk.palette().size());
  for (const auto& entry : chunk.palette()) {
    views.push_back(entry.count == 0 ? BlockView{} : chunk.view_of(entry.content));
  }
  const bool wet = fluid.any();
  std::array<FluidAt, orrvik_core::kChunkBlocks> fills;
  if (wet) fluid.fills(fills);
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const BlockPos at = BlockPos::from_local_index(b);
    build.fill_terrain(views[slots[b]], at.x, at.y, at.z);
    if (!wet || fills[b].material == 0) continue;
    build.fill_fluid(at.x, at.y, at.z, fills[b].material, true, fills[b].amount);
  }
  if (grid.fluid_levels) {
    std::vector<std::uint8_t> filled_slot(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) filled_slot[i] = views[i].is_empty() ? 0 : 1;
    std::array<std::uint8_t, orrvik_core::kChunkBlocks> filled;
    for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) filled[b] = filled_slot[slots[b]];
    build.fill_windows(filled, fluid);
  }
  build.collect_sprites();
  build.finish_lists();
  build.fill_borders(neighbours);
  return grid;
}

std::uint16_t SubNodeGrid::surface_at(std::int32_t x, std::int32_t z, std::int32_t by) const {
  if (!fluid_levels || !blocked) return kFullLevel;
  if (by < -1 || by > 16) return kFullLevel;
  const std::int32_t bx = orrvik_core::floor_div(x + 1, 3);
  const std::int32_t bz = orrvik_core::floor_div(z + 1, 3);
  std::uint32_t sum = 0, count = 0;
  for (const auto& [cx, cz] : {std::pair{bx - 1, bz - 1}, std::pair{bx, bz - 1},
                               std::pair{bx - 1, bz}, std::pair{bx, bz}}) {
    if (!in_window(cx, by, cz)) continue;
    const std::size_t at = window_at(cx, by, cz);
    const std::uint8_t level = (*fluid_levels)[at];
    if (level != 0) {
      sum += level;
      ++count;
    } else if ((*blocked)[at] == 0) {
      sum += 1;
      ++count;
    }
  }
  return count == 0 ? kFullLevel : static_cast<std::uint16_t>(sum / count);
}

}  // namespace client::mesher
