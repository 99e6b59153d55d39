// Arbitrary chunks, neighbours, fluid, light and drawing classes through the whole mesher:
// the grid, culling, shading and the finished mesh. Never a crash or an out-of-range access;
// the grid writes every cell (builds over two different leftovers agree); a mesh made in the
// memory a spent job left equals one made in fresh memory; and everything the mesh holds
// lies inside the chunk.
//
// The input is read as a stream that starts again from its first byte when it runs out, so a
// short input still fills a whole chunk. Its first bytes choose the drawing class of each of
// the eight materials and which neighbours are held, hold a summary or are missing; then
// each block of the chunk (and of each held neighbour) takes one byte: air, a full block, a
// block of 27 cells from the following bytes, or fluid.
#include <cstdlib>
#include <utility>

#include "client/mesher/cull.h"
#include "client/mesher/grid.h"
#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/world/chunk_store.h"
#include "client/world/chunk_views.h"
#include "core/fluid/fluid.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_mesher {

using client::mesher::Mesh;
using client::mesher::Quad;
using client::mesher::Scratch;
using client::mesher::Sight;
using client::mesher::SubNodeGrid;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

constexpr MaterialId kMaterials = 8;  // materials 1..8; 8 is also the drawn fluid
constexpr MaterialId kWater = 8;

void check(bool ok) {
  if (!ok) std::abort();
}

/// The input as an endless stream of bytes (zeros when it is empty).
class Stream {
 public:
  Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() {
    if (size_ == 0) return 0;
    const std::uint8_t b = data_[at_];
    at_ = at_ + 1 == size_ ? 0 : at_ + 1;
    return b;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

Sight sight_of(Stream& in) {
  Sight sight;
  for (MaterialId m = 1; m <= kMaterials; ++m) {
    switch (in.next() % 7) {
      case 1: sight.see_through.insert(m); break;
      case 2: sight.cutout.insert(m); break;
      case 3: sight.billboard.insert(m); break;
      case 4:
        sight.billboard.insert(m);
        sight.crossed.insert(m);
        break;
      case 5: sight.modelled.insert(m); break;
      case 6: sight.listed.insert(m); break;
      default: break;  // opaque
    }
  }
  return sight;
}

/// One chunk, its fluid layer and its light layer, block by block from the stream.
void add_chunk(Stream& in, client::world::ChunkStore& store, ChunkPos pos) {
  orrvik_core::ChunkAssembler assemble(pos, 0);
  orrvik_core::fluid::layer::FluidLayer water;
  orrvik_core::light::LightLayer light;
  for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
    const std::uint8_t code = in.next();
    const auto material = static_cast<MaterialId>(1 + code % kMaterials);
    switch ((code >> 3) % 8) {
      case 0:
      case 1:
      case 2: assemble.keep(); break;
      case 3:
      case 4: assemble.full(material); break;
      case 5: {
        orrvik_core::CellMaterials cells{};
        for (MaterialId& cell : cells) {
          const std::uint8_t c = in.next();
          cell = c % 3 == 0 ? MaterialId{0} : static_cast<MaterialId>(1 + c % kMaterials);
        }
        assemble.cells(cells);
        break;
      }
      default: {
        assemble.keep();
        const BlockPos at = BlockPos::from_local_index(b);
        const auto amount = static_cast<std::uint32_t>(1 + in.next() % 27);
        (void)water.set(static_cast<std::uint32_t>(at.x), static_cast<std::uint32_t>(at.y),
                        static_cast<std::uint32_t>(at.z),
                        orrvik_core::fluid::make_word(1, amount));
        break;
      }
    }
    light.set_at(b, static_cast<std::uint16_t>(code) * 257u);
  }
  store.insert(pos, std::move(assemble).finish());
  store.set_fluid(pos, std::move(water));
  store.set_light(pos, std::move(light));
}

bool same_grid(const SubNodeGrid& a, const SubNodeGrid& b) {
  return std::equal(a.cells.begin(), a.cells.end(), b.cells.begin(), b.cells.end()) &&
         a.occupancy.words == b.occupancy.words && a.sprites == b.sprites &&
         a.models == b.models && a.listed_blocks == b.listed_blocks &&
         a.fluid_levels == b.fluid_levels && a.blocked == b.blocked;
}

bool same_mesh(const Mesh& a, const Mesh& b) {
  return a.opaque == b.opaque && a.see_through == b.see_through && a.cutout == b.cutout &&
         a.sprites == b.sprites && a.models == b.models && a.listed_blocks == b.listed_blocks &&
         a.fluid == b.fluid;
}

/// Every quad lies in the chunk, faces one of six ways and covers at least one cell.
void check_quads(const std::vector<Quad>& quads) {
  for (const Quad& q : quads) {
    check(q.axis < 3 && q.positive <= 1 && q.slice < 48 && q.material != 0);
    check(q.u_size >= 1 && q.v_size >= 1 && q.u_start + q.u_size <= 48 &&
          q.v_start + q.v_size <= 48);
    for (const auto& corner : client::mesher::corner_positions(q)) {
      for (const std::uint32_t c : corner) check(c <= 48);
    }
  }
  check(Mesh::buffers_of(quads).size() == 4 * quads.size());
}

void check_mesh(const Mesh& mesh) {
  check_quads(mesh.opaque);
  check_quads(mesh.see_through);
  check_quads(mesh.cutout);
  for (const auto& s : mesh.sprites) {
    check(s.x < 48 && s.z < 48 && s.height >= 1 && s.y + s.height <= 48 && s.material != 0);
  }
  for (const auto* list : {&mesh.models, &mesh.listed_blocks}) {
    for (const auto& m : *list) check(m.x < 16 && m.y < 16 && m.z < 16 && m.material != 0);
  }
  check(mesh.fluid.size() % 4 == 0);
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  Stream in(data, size);
  const Sight sight = sight_of(in);
  client::world::ChunkStore store;
  store.fluid_materials[1] = kWater;
  const std::uint8_t held = in.next();      // bit k: neighbour k holds a chunk
  const std::uint8_t summary = in.next();   // bit k: a missing neighbour holds a summary
  static constexpr ChunkPos kOffsets[6] = {{-1, 0, 0}, {1, 0, 0},  {0, -1, 0},
                                           {0, 1, 0},  {0, 0, -1}, {0, 0, 1}};
  add_chunk(in, store, {});
  for (int k = 0; k < 6; ++k) {
    if ((held >> k) & 1u) add_chunk(in, store, kOffsets[k]);
  }
  client::mesher::Neighbours neighbours = store.neighbours({});
  for (int k = 0; k < 6; ++k) {
    neighbours.summaries[k] = neighbours.chunks[k] == nullptr && ((summary >> k) & 1u) != 0;
  }

  const client::world::ChunkFluid fluid(store, {});
  const SubNodeGrid grid =
      SubNodeGrid::from_chunk_prefilled(*store.chunk({}), neighbours, fluid, sight, 0);
  const SubNodeGrid over_leftovers =
      SubNodeGrid::from_chunk_prefilled(*store.chunk({}), neighbours, fluid, sight, 0xFFFF);
  check(same_grid(grid, over_leftovers));

  // The meshing driver keeps one scratch from job to job, whatever the last chunk held.
  static Scratch spent;
  const client::world::ChunkLight light(store, {});
  const Mesh reused = client::mesher::mesh_chunk(grid, light, spent);
  const Mesh fresh = client::mesher::mesh_chunk(grid, light);
  check(same_mesh(reused, fresh));
  check_mesh(fresh);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("mesher", test_one_input);

}  // namespace fuzz_mesher
