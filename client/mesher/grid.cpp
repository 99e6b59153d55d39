#include "client/mesher/grid.h"

#include <algorithm>
#include <bit>
#include <cstring>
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

/// N values that are written before they are read, left unset: a `std::array` of a type
/// with member initialisers would clear them all first (tens of kilobytes per grid).
template <class T, std::size_t N>
union Unset {
  Unset() {}
  std::array<T, N> values;
};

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

/// The four classes that get a triple, in the order a border cell picks the first of them.
constexpr std::array<std::uint8_t, 4> kTripleClasses{kSeeThrough, kCutout, kBillboard, kModelled};
constexpr std::size_t kBillboardTriple = 2;  // billboard's place among them
static_assert(kTripleClasses[kBillboardTriple] == kBillboard);

/// One palette slot, worked out once for all the blocks that name it.
struct SlotCells {
  std::uint32_t mask = 0;                   // the filled cells
  MaterialId whole = 0;                     // the material of every cell of a whole block, else 0
  MaterialId partial = 0;                   // the material of a partial block's cells
  const MaterialId* mixed = nullptr;        // a mixed block's 27 cells
  bool empty = true;                        // no filled cell
  std::uint8_t classes = 0;                 // the classes of its materials together
  std::array<std::uint32_t, 4> in_class{};  // per class of `kTripleClasses`, its cells
  MaterialId modelled = 0;  // the smallest modelled material among its cells, 0 for none
  MaterialId listed = 0;    // likewise for listed materials

  MaterialId cell(std::uint32_t i) const {
    if (whole != 0) return whole;
    if (mixed != nullptr) return mixed[i];
    return ((mask >> i) & 1u) != 0 ? partial : 0;
  }
};

SlotCells slot_cells(const BlockView& view, ClassCache& classes) {
  SlotCells s;
  s.empty = view.is_empty();
  switch (view.form()) {
    case orrvik_core::block::Form::Full:
      s.whole = std::get<BlockView::Full>(view.kind).material;
      s.mask = s.whole != 0 ? orrvik_core::kAllCells : 0;
      break;
    case orrvik_core::block::Form::Partial: {
      const auto& p = std::get<BlockView::Partial>(view.kind);
      s.partial = p.material;
      s.mask = p.material != 0 ? p.mask & orrvik_core::kAllCells : 0;
      break;
    }
    case orrvik_core::block::Form::Mixed: {
      s.mixed = std::get<BlockView::Mixed>(view.kind).cells.data();
      for (std::uint32_t i = 0; i < orrvik_core::kCellsPerBlock; ++i) {
        if (s.mixed[i] != 0) s.mask |= 1u << i;
      }
      break;
    }
  }
  for (std::uint32_t bits = s.mask; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<std::uint32_t>(std::countr_zero(bits));
    const MaterialId m = s.cell(i);
    const std::uint8_t c = classes.of(m);
    if (c == 0) continue;
    s.classes |= c;
    for (std::size_t k = 0; k < kTripleClasses.size(); ++k) {
      if ((c & kTripleClasses[k]) != 0) s.in_class[k] |= 1u << i;
    }
    if ((c & kModelled) != 0 && (s.modelled == 0 || m < s.modelled)) s.modelled = m;
    if ((c & kListed) != 0 && (s.listed == 0 || m < s.listed)) s.listed = m;
    if (s.whole != 0) break;  // every cell alike
  }
  if (s.whole != 0 && s.classes != 0) {
    for (std::size_t k = 0; k < kTripleClasses.size(); ++k) {
      if (s.in_class[k] != 0) s.in_class[k] = orrvik_core::kAllCells;
    }
  }
  return s;
}

/// 8 bits, each tripled: bit i becomes bits 3i to 3i + 2.
constexpr std::array<std::uint32_t, 256> kTripled = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      if (((b >> i) & 1u) != 0) t[b] |= 7u << (3 * i);
    }
  }
  return t;
}();

/// The whole blocks of one triple as bit lines of blocks, one line per block row along each
/// axis, so that a whole block costs three bit sets instead of 27 cell sets; each line then
/// becomes the nine column words its block row covers.
struct WholeBlocks {
  // Per axis, the line through the other two block coordinates (smaller axis first), bit
  // b for block b along the axis.
  std::array<std::array<std::uint16_t, 256>, 3> lines{};
  bool any = false;

  void add(std::int32_t bx, std::int32_t by, std::int32_t bz) {
    lines[0][static_cast<std::size_t>(by * 16 + bz)] |= static_cast<std::uint16_t>(1u << bx);
    lines[1][static_cast<std::size_t>(bx * 16 + bz)] |= static_cast<std::uint16_t>(1u << by);
    lines[2][static_cast<std::size_t>(bx * 16 + by)] |= static_cast<std::uint16_t>(1u << bz);
    any = true;
  }
  /// `add` of the 16 blocks along x at (by, bz).
  void add_row(std::int32_t by, std::int32_t bz) {
    lines[0][static_cast<std::size_t>(by * 16 + bz)] = 0xFFFF;
    for (std::size_t bx = 0; bx < 16; ++bx) {
      lines[1][bx * 16 + static_cast<std::size_t>(bz)] |= static_cast<std::uint16_t>(1u << by);
      lines[2][bx * 16 + static_cast<std::size_t>(by)] |= static_cast<std::uint16_t>(1u << bz);
    }
    any = true;
  }
  /// Sets the cells of every whole block in `t`.
  void write(Triple& t) const {
    if (!any) return;
    for (int a = 0; a < 3; ++a) {
      std::uint64_t* words = t.axis(a);
      for (std::size_t line = 0; line < 256; ++line) {
        const std::uint32_t blocks = lines[static_cast<std::size_t>(a)][line];
        if (blocks == 0) continue;
        const std::uint64_t w =
            (std::uint64_t{kTripled[blocks & 255u]} | std::uint64_t{kTripled[blocks >> 8]} << 24)
            << 1;
        const std::size_t first = line / 16 * 3 * 48 + line % 16 * 3;
        for (std::size_t i = 0; i < 3; ++i) {
          std::uint64_t* row = words + first + i * 48;
          row[0] |= w;
          row[1] |= w;
          row[2] |= w;
        }
      }
    }
  }
};

/// A triple's cells block by block: whole blocks by lines, the others cell by cell.
struct BlockCells {
  WholeBlocks whole;

  void add(Triple& t, std::int32_t bx, std::int32_t by, std::int32_t bz, std::uint32_t mask) {
    if (mask == orrvik_core::kAllCells) {
      whole.add(bx, by, bz);
    } else if (mask != 0) {
      set_block_cells(t, bx * 3, by * 3, bz * 3, mask);
    }
  }
};

class GridBuilder {
 public:
  GridBuilder(SubNodeGrid& grid, const Sight& sight) : g_(grid), sight_(sight), classes_(sight) {}

  /// The chunk's terrain and fluid cells, the windows and the skirt, the class triples and
  /// the per-block lists.
  void fill_chunk(const Chunk& chunk, const FluidFill& fluid) {
    std::array<std::uint16_t, orrvik_core::kChunkBlocks> slots;
    chunk.indices().unpack(slots);
    std::vector<SlotCells> info;
    info.reserve(chunk.palette().size());
    for (const auto& entry : chunk.palette()) {
      info.push_back(entry.count == 0 ? SlotCells{}
                                      : slot_cells(chunk.view_of(entry.content), classes_));
    }
    const bool wet = fluid.any();
    // Written whole by `fills` when wet, read only then.
    Unset<FluidAt, orrvik_core::kChunkBlocks> unset_fills;
    std::array<FluidAt, orrvik_core::kChunkBlocks>& fills = unset_fills.values;
    if (wet) fluid.fills(fills);

    for (std::uint32_t first = 0; first < orrvik_core::kChunkBlocks; first += 16) {
      // A dry row of blocks along x that share one slot, as most of the ground and the sky
      // are: nothing to do for air, whole rows of cells for a plain material.
      const SlotCells* same = dry_row(slots, info, wet ? fills.data() : nullptr, first);
      dry_slot_[first >> 4] = same != nullptr ? static_cast<std::int32_t>(slots[first]) : -1;
      if (same != nullptr) {
        if (same->whole != 0 && same->classes == 0) {
          plain_row(static_cast<std::int32_t>(first >> 4 & 15),
                    static_cast<std::int32_t>(first >> 8), same->whole);
          continue;
        }
        if (same->mask == 0) {
          // Air: its cells are written as air, since none was set before.
          clear_row(first);
          continue;
        }
      }
      blocks_row(slots, info, wet ? fills.data() : nullptr, first);
    }
    flush_air();
    if (g_.fluid_levels) {
      // Per slot, whether its blocks have a filled cell.
      std::vector<std::uint8_t> slot_filled;
      slot_filled.reserve(info.size());
      for (const SlotCells& s : info) slot_filled.push_back(s.empty ? 0 : 1);
      fill_windows(slots, slot_filled, fluid);
    }
    occupied_.whole.write(g_.occupancy);
    if (g_.fluid_cells) fluid_.whole.write(*g_.fluid_cells);
    for (std::size_t k = 0; k < kTripleClasses.size(); ++k) {
      if (class_triples_[k] != nullptr) class_[k].whole.write(*class_triples_[k]);
    }
  }

  /// Runs of billboard cells, column by column.
  void collect_sprites() {
    if (!g_.billboard_cells) return;
    const std::uint64_t* columns = g_.billboard_cells->axis(1);
    for (std::int32_t z = 0; z < kCells; ++z) {
      // Only the cell columns of block columns noted as holding billboard cells.
      const std::uint32_t blocks = billboard_columns_[static_cast<std::size_t>(z / 3)];
      const std::uint64_t held =
          std::uint64_t{kTripled[blocks & 255u]} | std::uint64_t{kTripled[blocks >> 8]} << 24;
      for (std::uint64_t xs = held; xs != 0; xs &= xs - 1) {
        const std::int32_t x = std::countr_zero(xs);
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

  /// What lies just beyond each of the six faces, as bit 0 or bit 49 of the columns.
  void fill_borders(const Neighbours& neighbours) {
    for (int k = 0; k < 6; ++k) {
      const int axis = k / 2;
      const bool positive = (k & 1) != 0;
      const std::uint64_t bit = std::uint64_t{1} << (positive ? 49 : 0);
      if (const Chunk* next = neighbours.chunks[static_cast<std::size_t>(k)]) {
        // One copy per axis, so that the block and cell coordinates fold to constants.
        if (axis == 0) {
          border_plane<0>(*next, positive, bit);
        } else if (axis == 1) {
          border_plane<1>(*next, positive, bit);
        } else {
          border_plane<2>(*next, positive, bit);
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
  /// The one slot of the 16 blocks from `first` on (a row along x), when they share it and
  /// none holds drawable fluid (`fills` null: none does); else null.
  static const SlotCells* dry_row(const std::array<std::uint16_t, orrvik_core::kChunkBlocks>& slots,
                                  const std::vector<SlotCells>& info, const FluidAt* fills,
                                  std::uint32_t first) {
    const std::uint16_t slot = slots[first];
    for (std::uint32_t b = first + 1; b < first + 16; ++b) {
      if (slots[b] != slot) return nullptr;
    }
    if (fills != nullptr) {
      for (std::uint32_t b = first; b < first + 16; ++b) {
        if (fills[b].material != 0) return nullptr;
      }
    }
    return &info[slot];
  }

  /// Notes the row of 16 blocks from `first` on as air, to be written with the rows of
  /// blocks noted just before it: the cells of rows with consecutive by and one bz lie
  /// together in each of their three cell layers, so that a run of air (the sky) costs three
  /// long fills instead of three short ones per row.
  void clear_row(std::uint32_t first) {
    const std::uint32_t row = first >> 4;  // by + 16·bz
    if (row != air_end_ || (row & 15) == 0) flush_air();
    if (air_begin_ == air_end_) air_begin_ = row;
    air_end_ = row + 1;
  }
  /// Writes the noted air rows.
  void flush_air() {
    if (air_begin_ != air_end_) {
      const auto by = static_cast<std::int32_t>(air_begin_ & 15);
      const auto bz = static_cast<std::int32_t>(air_begin_ >> 4);
      const std::size_t cells = std::size_t{air_end_ - air_begin_} * 3 * kCells;
      for (std::int32_t z = bz * 3; z < bz * 3 + 3; ++z) {
        std::fill_n(g_.cells.begin() + static_cast<std::ptrdiff_t>(cell_at(0, by * 3, z)), cells,
                    MaterialId{0});
      }
    }
    air_begin_ = air_end_ = 0;
  }

  /// The row of 16 whole blocks of `material`, a material of no class, at (by, bz): nine
  /// rows of 48 cells and the blocks' occupancy.
  void plain_row(std::int32_t by, std::int32_t bz, MaterialId material) {
    for (std::int32_t z = bz * 3; z < bz * 3 + 3; ++z) {
      for (std::int32_t y = by * 3; y < by * 3 + 3; ++y) {
        std::fill_n(g_.cells.begin() + static_cast<std::ptrdiff_t>(cell_at(0, y, z)), kCells,
                    material);
      }
    }
    occupied_.whole.add_row(by, bz);
  }

  /// The row of 16 blocks from `first` on, other than a dry row of one slot. Air and whole
  /// blocks of a material of no class, with or without drawable fluid (`fills` null: none has
  /// any), as the ground under rolling hills and a pond over it are, go into nine alike rows
  /// of 48 cells written along x at once; the other blocks are air in those rows and then
  /// write their own filled cells, classes, list entries and fluid one by one.
  void blocks_row(const std::array<std::uint16_t, orrvik_core::kChunkBlocks>& slots,
                  const std::vector<SlotCells>& info, const FluidAt* fills, std::uint32_t first) {
    std::array<MaterialId, 16> whole;
    std::uint32_t filled = 0;   // whole terrain blocks
    std::uint32_t flooded = 0;  // air blocks, all fluid
    std::uint32_t wet = 0;      // blocks with fluid, flooded or filled
    std::uint32_t odd = 0;      // blocks written one by one
    for (std::uint32_t x = 0; x < 16; ++x) {
      const SlotCells& s = info[slots[first + x]];
      const MaterialId fluid = fills != nullptr ? fills[first + x].material : 0;
      if (s.mask == 0) {
        whole[x] = fluid;
        flooded |= fluid != 0 ? 1u << x : 0u;
        continue;
      }
      if (s.whole == 0 || s.classes != 0) {
        whole[x] = 0;
        odd |= 1u << x;
        continue;
      }
      whole[x] = s.whole;
      filled |= 1u << x;
      wet |= fluid != 0 ? 1u << x : 0u;
    }
    wet |= flooded;
    const auto by = static_cast<std::int32_t>(first >> 4 & 15);
    const auto bz = static_cast<std::int32_t>(first >> 8);
    for (std::int32_t z = bz * 3; z < bz * 3 + 3; ++z) {
      for (std::int32_t y = by * 3; y < by * 3 + 3; ++y) {
        MaterialId* row = &g_.cells[cell_at(0, y, z)];
        for (std::size_t x = 0; x < 16; ++x) {
          row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = whole[x];
        }
      }
    }
    const std::uint32_t occupied = filled | flooded;
    if (occupied == 0xFFFF) {
      occupied_.whole.add_row(by, bz);
    } else {
      for (std::uint32_t bits = occupied; bits != 0; bits &= bits - 1) {
        occupied_.whole.add(std::countr_zero(bits), by, bz);
      }
    }
    if (wet != 0) {
      // As `fluid_block` does: any fluid makes the fluid triple, and a flooded block is a
      // whole block of it.
      made_triple(g_.fluid_cells);
      for (std::uint32_t bits = flooded; bits != 0; bits &= bits - 1) {
        fluid_.whole.add(std::countr_zero(bits), by, bz);
      }
      for (std::uint32_t bits = wet; bits != 0; bits &= bits - 1) {
        const std::int32_t x = std::countr_zero(bits);
        note_level(x, by, bz, fills[first + static_cast<std::uint32_t>(x)]);
      }
    }
    // Each writing only its filled cells and its fluid over the air written above.
    for (std::uint32_t bits = odd; bits != 0; bits &= bits - 1) {
      const std::int32_t x = std::countr_zero(bits);
      const std::uint32_t b = first + static_cast<std::uint32_t>(x);
      const SlotCells& s = info[slots[b]];
      terrain(s, x, by, bz);
      if (fills != nullptr && fills[b].material != 0) {
        fluid_block(x, by, bz, s.mask, fills[b].material);
        note_level(x, by, bz, fills[b]);
      } else {
        occupied_.add(g_.occupancy, x, by, bz, s.mask);
      }
    }
  }

  /// The level and fluid of block (bx, by, bz), which holds drawable fluid `f`.
  void note_level(std::int32_t bx, std::int32_t by, std::int32_t bz, const FluidAt& f) {
    if (!g_.fluid_levels) {
      g_.fluid_levels.emplace(kWindowBytes, 0);
      window_materials_.fill(0);
    }
    const std::size_t w = window_at(bx, by, bz);
    (*g_.fluid_levels)[w] = level_of(f.amount);
    window_materials_[w] = f.material;
  }

  /// Writes the cells of `mask` in block (bx, by, bz): all 27 as `whole` when it is not 0,
  /// else cell i as `material(i)`.
  template <class Material>
  void write_cells(std::int32_t bx, std::int32_t by, std::int32_t bz, std::uint32_t mask,
                   MaterialId whole, Material material) {
    const std::int32_t x0 = bx * 3, y0 = by * 3, z0 = bz * 3;
    if (whole != 0) {
      for (std::int32_t z = z0; z < z0 + 3; ++z) {
        for (std::int32_t y = y0; y < y0 + 3; ++y) {
          MaterialId* row = &g_.cells[cell_at(x0, y, z)];
          row[0] = row[1] = row[2] = whole;
        }
      }
      return;
    }
    for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
      const auto i = static_cast<std::uint32_t>(std::countr_zero(bits));
      const auto o = orrvik_core::cell_offset(i);
      g_.cells[cell_at(x0 + o.x, y0 + o.y, z0 + o.z)] = material(i);
    }
  }

  /// One block's terrain cells with their classes and list entries.
  void terrain(const SlotCells& s, std::int32_t bx, std::int32_t by, std::int32_t bz) {
    write_cells(bx, by, bz, s.mask, s.whole, [&s](std::uint32_t i) { return s.cell(i); });
    if (s.classes == 0) return;
    static constexpr std::array<std::optional<Triple> SubNodeGrid::*, 4> kMembers{
        &SubNodeGrid::see_through_cells, &SubNodeGrid::cutout_cells, &SubNodeGrid::billboard_cells,
        &SubNodeGrid::modelled_cells};
    if (s.in_class[kBillboardTriple] != 0) {
      billboard_columns_[static_cast<std::size_t>(bz)] |= static_cast<std::uint16_t>(1u << bx);
    }
    for (std::size_t k = 0; k < kTripleClasses.size(); ++k) {
      if (s.in_class[k] == 0) continue;
      if (class_triples_[k] == nullptr) class_triples_[k] = &made_triple(g_.*kMembers[k]);
      class_[k].add(*class_triples_[k], bx, by, bz, s.in_class[k]);
    }
    const auto at = [&](MaterialId m) {
      return Listed{static_cast<std::uint8_t>(bx), static_cast<std::uint8_t>(by),
                    static_cast<std::uint8_t>(bz), m};
    };
    if (s.modelled != 0) models_.push_back(at(s.modelled));
    if (s.listed != 0) listed_.push_back(at(s.listed));
  }

  /// One block's fluid over its free cells (those outside `filled`): the whole block is then
  /// occupied.
  void fluid_block(std::int32_t bx, std::int32_t by, std::int32_t bz, std::uint32_t filled,
                   MaterialId material) {
    Triple& cells = made_triple(g_.fluid_cells);
    const std::uint32_t free = orrvik_core::kAllCells & ~filled;
    if (free == 0) {
      // Nothing to flood, and nothing of the block changes.
      occupied_.whole.add(bx, by, bz);
      return;
    }
    write_cells(bx, by, bz, free, free == orrvik_core::kAllCells ? material : 0,
                [material](std::uint32_t) { return material; });
    fluid_.add(cells, bx, by, bz, free);
    occupied_.whole.add(bx, by, bz);
  }

  /// The level and blocked windows, then the thin skirt of fluid beside fluid blocks.
  /// `slots`: the chunk's palette slot per local block index; `slot_filled`: per slot,
  /// whether its blocks have a filled cell.
  void fill_windows(const std::array<std::uint16_t, orrvik_core::kChunkBlocks>& slots,
                    std::span<const std::uint8_t> slot_filled, const FluidFill& fluid) {
    std::vector<std::uint8_t>& levels = *g_.fluid_levels;
    std::vector<std::uint8_t>& blocked = g_.blocked.emplace(kWindowBytes, 0);
    // The shell from the fluid source in one call; the inside from the chunk's own blocks.
    // Only the shell entries are written, and only they are read.
    Unset<FluidAt, kWindowBytes> unset_shell;
    std::array<FluidAt, kWindowBytes>& shell_fills = unset_shell.values;
    fluid.shell(shell_fills, std::span<std::uint8_t, kWindowBytes>(blocked));
    for_each_shell_block([&](std::int32_t x, std::int32_t y, std::int32_t z) {
      const std::size_t at = window_at(x, y, z);
      const FluidAt& f = shell_fills[at];
      if (f.material == 0) return;
      levels[at] = level_of(f.amount);
      window_materials_[at] = f.material;
      blocked[at] = 0;
    });
    // The inside, row by row: window rows and block rows both run along x.
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = 0; y < 16; ++y) {
        const std::size_t row = window_at(0, y, z);
        const std::size_t first = static_cast<std::size_t>(y * 16 + z * 256);
        std::array<std::uint64_t, 2> row_levels;
        std::memcpy(row_levels.data(), &levels[row], 16);
        if (const std::int32_t slot = dry_slot_[first >> 4];
            slot >= 0 && (row_levels[0] | row_levels[1]) == 0) {
          // A dry row of one slot, as the sky and the ground mostly are: one wall value.
          std::fill_n(&blocked[row], 16, slot_filled[static_cast<std::size_t>(slot)]);
          continue;
        }
        for (std::size_t x = 0; x < 16; ++x) {
          if (levels[row + x] == 0) blocked[row + x] = slot_filled[slots[first + x]];
        }
      }
    }
    // Every block with a level holds the drawable fluid its level came from, so the skirt's
    // fluid is the material noted beside the level. All skirt blocks are noted before any is
    // filled: a skirt never feeds another.
    constexpr std::array<std::int32_t, 4> kBeside{-1, 1, -18 * 18, 18 * 18};
    std::array<std::uint32_t, orrvik_core::kChunkBlocks> spills;  // beside << 16 | block
    std::size_t count = 0;
    // Per window row along x (index y + 1 + 18·(z + 1)), whether it holds a level: a row
    // with none in itself and in the rows beside it along z has nothing to spill into.
    std::array<std::uint8_t, kWindow * kWindow> row_wet{};
    for (std::size_t row = 0; row < row_wet.size(); ++row) {
      const std::uint8_t* first = &levels[row * kWindow];
      row_wet[row] = std::any_of(first, first + kWindow, [](std::uint8_t l) { return l != 0; });
    }
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = 0; y < 16; ++y) {
        const auto row = static_cast<std::size_t>((y + 1) + kWindow * (z + 1));
        if ((row_wet[row] | row_wet[row - kWindow] | row_wet[row + kWindow]) == 0) continue;
        for (std::int32_t x = 0; x < 16; ++x) {
          const std::size_t at = window_at(x, y, z);
          if (levels[at] != 0 || blocked[at] != 0) continue;
          for (const std::int32_t step : kBeside) {
            const auto next = static_cast<std::size_t>(static_cast<std::int32_t>(at) + step);
            if (levels[next] == 0) continue;
            spills[count++] = static_cast<std::uint32_t>(next << 16 | at);
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto at = static_cast<std::int32_t>(spills[i] & 0xFFFFu);
      const std::int32_t x = at % 18 - 1, y = at / 18 % 18 - 1, z = at / 324 - 1;
      fluid_block(x, y, z, 0, window_materials_[spills[i] >> 16]);
    }
  }

  /// The neighbour's touching plane beyond face (axis, positive).
  template <int axis>
  void border_plane(const Chunk& next, bool positive, std::uint64_t bit) {
    // Its cell 47 on a negative face, 0 on a positive one.
    const std::int32_t touching = positive ? 0 : 47;
    const std::int32_t shell = positive ? 16 : -1;
    std::uint64_t* occupied = g_.occupancy.axis(axis);
    if (next.indices().bits() == 0) {
      // One slot for every block, as in the sky and deep underground: a plane of whole
      // blocks of no class is solid all over, and an empty one beside a dry chunk is nothing.
      const SlotCells s = slot_cells(next.view_of(next.palette()[0].content), classes_);
      if (s.mask == orrvik_core::kAllCells && s.classes == 0) {
        for (std::size_t column = 0; column < kColumns; ++column) occupied[column] |= bit;
        return;
      }
      if (s.empty && !g_.fluid_levels) return;
    }
    std::vector<std::int32_t>& seen = border_slots_;
    seen.assign(next.palette().size(), -1);
    border_info_.clear();
    const std::uint8_t* levels = g_.fluid_levels ? g_.fluid_levels->data() : nullptr;
    for (std::int32_t bu = 0; bu < 16; ++bu) {
      for (std::int32_t bv = 0; bv < 16; ++bv) {
        const auto b = cell_on_axis(axis, touching / 3, bu, bv);
        const std::uint32_t slot = next.indices().get(orrvik_core::local_block_index(
            static_cast<std::uint32_t>(b[0]), static_cast<std::uint32_t>(b[1]),
            static_cast<std::uint32_t>(b[2])));
        if (seen[slot] < 0) {
          seen[slot] = static_cast<std::int32_t>(border_info_.size());
          border_info_.push_back(slot_cells(next.view_of(next.palette()[slot].content), classes_));
        }
        const SlotCells& s = border_info_[static_cast<std::size_t>(seen[slot])];
        const auto sh = cell_on_axis(axis, shell, bu, bv);
        const std::uint8_t level = levels != nullptr ? levels[window_at(sh[0], sh[1], sh[2])] : 0;
        if (level == 0 && s.empty) continue;
        if (s.mask == orrvik_core::kAllCells && s.classes == 0) {
          // A whole block of no class, most of a neighbour's plane: nine solid columns.
          for (std::size_t cu = 0; cu < 3; ++cu) {
            std::uint64_t* row = occupied + (static_cast<std::size_t>(bu) * 3 + cu) * 48 +
                                 static_cast<std::size_t>(bv) * 3;
            row[0] |= bit;
            row[1] |= bit;
            row[2] |= bit;
          }
          continue;
        }
        for (std::int32_t cu = 0; cu < 3; ++cu) {
          for (std::int32_t cv = 0; cv < 3; ++cv) {
            const auto c = cell_on_axis(axis, touching % 3, cu, cv);
            const auto i = static_cast<std::uint32_t>(c[0] + 3 * c[1] + 9 * c[2]);
            const std::size_t column = static_cast<std::size_t>((bu * 3 + cu) * 48 + bv * 3 + cv);
            if (((s.mask >> i) & 1u) != 0) {
              occupied[column] |= bit;
              if (s.classes != 0) border_class(axis, column, bit, s.cell(i));
            } else if (level != 0) {
              occupied[column] |= bit;
              g_.fluid_cells->axis(axis)[column] |= bit;
            }
          }
        }
      }
    }
  }

  /// A border cell of material `m` in the triple of the first class it is in, if any.
  void border_class(int axis, std::size_t column, std::uint64_t bit, MaterialId m) {
    const std::uint8_t classes = classes_.of(m);
    std::optional<Triple>* triple = (classes & kSeeThrough) != 0  ? &g_.see_through_cells
                                    : (classes & kCutout) != 0    ? &g_.cutout_cells
                                    : (classes & kBillboard) != 0 ? &g_.billboard_cells
                                    : (classes & kModelled) != 0  ? &g_.modelled_cells
                                                                  : nullptr;
    if (triple != nullptr) made_triple(*triple).axis(axis)[column] |= bit;
  }

  SubNodeGrid& g_;
  const Sight& sight_;
  ClassCache classes_;
  BlockCells occupied_;
  BlockCells fluid_;
  std::array<BlockCells, 4> class_;                        // per class of `kTripleClasses`
  std::array<Triple*, 4> class_triples_{};                 // the grid's triple of each, once made
  std::array<MaterialId, kWindowBytes> window_materials_;  // the fluid of each level
  // Per bz, bit bx for each block column holding billboard cells: the only columns that
  // sprites are looked for in.
  std::array<std::uint16_t, 16> billboard_columns_{};
  // Per row of 16 blocks along x (by + 16·bz), its one slot when all its blocks share it
  // and none holds drawable fluid, else −1.
  std::array<std::int32_t, 256> dry_slot_;
  std::uint32_t air_begin_ = 0;  // the air rows noted and not yet written, by + 16·bz
  std::uint32_t air_end_ = 0;
  std::vector<Listed> models_;
  std::vector<Listed> listed_;
  std::vector<std::int32_t> border_slots_;  // per neighbour slot, its entry in border_info_
  std::vector<SlotCells> border_info_;
};

}  // namespace

namespace {

/// The grid over cells that `fill_chunk` writes one and all, unset (`before` empty) or set
/// to `before` first.
SubNodeGrid build_grid(const Chunk& chunk, const Neighbours& neighbours, const FluidFill& fluid,
                       const Sight& sight, std::optional<MaterialId> before) {
  SubNodeGrid grid;
  if (before) {
    grid.cells.assign(kGridCells, *before);
  } else {
    grid.cells.resize(kGridCells);
  }
  GridBuilder build(grid, sight);
  build.fill_chunk(chunk, fluid);
  build.collect_sprites();
  build.finish_lists();
  build.fill_borders(neighbours);
  return grid;
}

}  // namespace

SubNodeGrid SubNodeGrid::from_chunk_with_fluid(const Chunk& chunk, const Neighbours& neighbours,
                                               const FluidFill& fluid, const Sight& sight) {
  return build_grid(chunk, neighbours, fluid, sight, std::nullopt);
}

SubNodeGrid SubNodeGrid::from_chunk_prefilled(const Chunk& chunk, const Neighbours& neighbours,
                                              const FluidFill& fluid, const Sight& sight,
                                              MaterialId before) {
  return build_grid(chunk, neighbours, fluid, sight, before);
}

void FluidFill::shell(std::span<FluidAt, kWindowBytes> fills,
                      std::span<std::uint8_t, kWindowBytes> blocked) const {
  for_each_shell_block([&](std::int32_t x, std::int32_t y, std::int32_t z) {
    const std::size_t at = window_at(x, y, z);
    fills[at] = fill(x, y, z).value_or(FluidAt{});
    if (fills[at].material == 0) blocked[at] = this->blocked(x, y, z) ? 1 : 0;
  });
}

std::uint16_t SubNodeGrid::surface_at(std::int32_t x, std::int32_t z, std::int32_t by) const {
  if (!fluid_levels || !blocked) return kFullLevel;
  if (by < -1 || by > 16) return kFullLevel;
  const std::int32_t bx = orrvik_core::floor_div(x + 1, 3);
  const std::int32_t bz = orrvik_core::floor_div(z + 1, 3);
  const std::uint8_t* levels = fluid_levels->data();
  const std::uint8_t* walls = blocked->data();
  std::uint32_t sum = 0, count = 0;
  if (x >= 0 && x <= kCells && z >= 0 && z <= kCells) {
    // Edges on or inside the chunk, as meshing asks: all four blocks lie in the window.
    const std::size_t first = window_at((x + 1) / 3 - 1, by, (z + 1) / 3 - 1);
    for (const std::size_t at : {first, first + 1, first + 324, first + 325}) {
      const std::uint32_t level = levels[at];
      const std::uint32_t open = walls[at] == 0 ? 1u : 0u;
      sum += level != 0 ? level : open;
      count += level != 0 ? 1u : open;
    }
    return count == 0 ? kFullLevel : static_cast<std::uint16_t>(sum / count);
  }
  for (std::int32_t cz = bz - 1; cz <= bz; ++cz) {
    if (cz < -1 || cz > 16) continue;
    for (std::int32_t cx = bx - 1; cx <= bx; ++cx) {
      if (cx < -1 || cx > 16) continue;
      const std::size_t at = window_at(cx, by, cz);
      if (levels[at] != 0) {
        sum += levels[at];
        ++count;
      } else if (walls[at] == 0) {
        sum += 1;
        ++count;
      }
    }
  }
  return count == 0 ? kFullLevel : static_cast<std::uint16_t>(sum / count);
}

}  // namespace client::mesher
