// A fixed terrain generator built from the generation core, the way a mod's generator would
// use it: rolling hills from ground-plane noise and a map, stone bands by depth, carved caves,
// surface layers by biome code, flowers, a sea and, when asked, trees scattered over the
// ground. Tests pin the chunks it makes; benchmarks time it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/world/chunk.h"
#include "core/detgen/buffer.h"
#include "core/detgen/density.h"
#include "core/detgen/map.h"
#include "core/base/rng.h"
#include "core/detgen/shapes.h"
#include "core/fluid/layer.h"
#include "core/base/codec.h"

namespace orrvik_core::testing {

namespace terrain {
inline constexpr MaterialId kStone = 2;
inline constexpr MaterialId kDeepStone = 3;
inline constexpr MaterialId kGrass = 4;
inline constexpr MaterialId kSand = 5;
inline constexpr MaterialId kDirt = 6;
inline constexpr MaterialId kFlower = 7;
inline constexpr MaterialId kLog = 8;
inline constexpr MaterialId kLeaves = 9;
inline constexpr fluid::FluidId kWater = 1;
inline constexpr std::int32_t kSeaLevel = 60;
}  // namespace terrain

/// A tree cut from shapes: a tapering trunk, one limb and a rough crown of leaves that
/// reaches 3 blocks from the trunk; the trunk wins its cells over the leaves.
inline detgen::Schematic tree_schematic() {
  using detgen::shapes::Shape;
  const Shape shapes[] = {
      Shape{Shape::Path{{{0.5, 0.0, 0.5, 0.45}, {0.5, 6.0, 0.5, 0.3}}, 0}, terrain::kLog, 1},
      Shape{Shape::Path{{{0.5, 3.5, 0.5, 0.2}, {2.0, 5.0, 1.0, 0.15}}, 0}, terrain::kLog, 1},
      Shape{Shape::Ellipsoid{{0.5, 6.5, 0.5}, {2.8, 2.2, 2.8}, 0.2}, terrain::kLeaves, 0},
  };
  return detgen::shapes::rasterise(shapes);
}

class Terrain {
 public:
  /// The terrain, with `trees` scattered on it when asked.
  explicit Terrain(bool trees = false) : trees_(trees) {
    using detgen::density::Op;
    using detgen::noise::NoiseParams;
    const auto stream = [](const char* name) { return detgen::label_hash(name); };
    auto hills = detgen::map::Map::create(64, 8, -256, -256).value();
    hills.noise(99, NoiseParams{3, 0.01f, 2.0f, 0.5f}, 10.0f);
    ok_or_throw(hills.blur(2));
    const auto map = std::make_shared<const detgen::map::Map>(std::move(hills));

    // ground = 64 + 18·plane noise + map + 4·3D noise (squashed vertically) − y
    const Op::Noise2 plane{18.0f, NoiseParams{4, 0.008f, 2.0f, 0.5f}, stream("hills")};
    ground_ =
        compile({Op::Const{64.0f}, plane, Op::Add{}, Op::Map{map}, Op::Add{},
                 Op::Noise{4.0f, {1, 2, 1}, NoiseParams{2, 0.05f, 2.0f, 0.5f}, stream("lumps")},
                 Op::Add{}, Op::Coord{1}, Op::Sub{}});
    // caves = |3D noise| below 0.08, deeper than 10 blocks under the surface (the plane noise
    // node repeats the one above: kept once per evaluation)
    caves_ =
        compile({Op::Const{0.08f},
                 Op::Noise{1.0f, {1, 0.5f, 1}, NoiseParams{2, 0.04f, 2.0f, 0.5f}, stream("caves")},
                 Op::Abs{}, Op::Sub{}, Op::Const{64.0f}, plane, Op::Add{}, Op::Coord{1}, Op::Sub{},
                 Op::Const{10.0f}, Op::Sub{}, Op::Clamp{0.0f, 1.0f}, Op::Min{}});
    // biome code 0 (grass) or 1 (sand): sand near the sea and where the contour is close
    code_ = compile({Op::Noise2{1.0f, NoiseParams{2, 0.01f, 2.0f, 0.5f}, stream("biome")},
                     Op::Contour{false, NoiseParams{1, 0.005f, 2.0f, 0.5f}, stream("river")},
                     Op::Const{-0.02f}, Op::Mul{}, Op::Add{}, Op::Const{0.5f}, Op::Add{},
                     Op::Clamp{0.0f, 1.0f}});
    take_ = compile({Op::Noise2{1.0f, NoiseParams{1, 0.2f, 2.0f, 0.5f}, stream("flowers")},
                     Op::Const{0.35f}, Op::Sub{}});
    bands_ =
        detgen::buffer::checked_palette({{0.0f, terrain::kStone}, {24.0f, terrain::kDeepStone}})
            .value();
    layers_ = {{0, 0.0f, 1.0f, terrain::kGrass},
               {1, 0.0f, 3.0f, terrain::kSand},
               {-1, 1.0f, 4.0f, terrain::kDirt}};
  }

  /// The chunk at `pos` for world seed `seed`, and its fluid.
  detgen::buffer::ChunkBuffer generate(std::uint64_t seed, ChunkPos pos) const {
    using detgen::buffer::FillDetail;
    detgen::buffer::ChunkBuffer b(pos);
    ok_or_throw(b.fill_palette_detail(ground_, seed, bands_, FillDetail::Smooth));
    ok_or_throw(b.fill_density_detail(caves_, seed, material::kAir, FillDetail::Sampled));
    ok_or_throw(b.fill_layers(ground_, code_, seed, layers_));
    const MaterialId passable[] = {terrain::kFlower};
    ok_or_throw(b.fill_cover(terrain::kFlower, 2, &take_, seed, passable));
    if (trees_) {
      // Trees stand on dry ground only: `stand` is the height above the sea.
      detgen::buffer::ScatterSpec spec;
      spec.depth = &ground_;
      spec.stand = &above_sea_;
      spec.schematics = {&tree_};
      spec.cell = 9;
      spec.chance = 0.6f;
      spec.salt = 17;
      ok_or_throw(b.scatter(seed, spec));
    }
    b.fill_fluid_below(terrain::kSeaLevel, terrain::kWater);
    return b;
  }

  const detgen::density::Density& ground() const { return ground_; }

 private:
  template <class R>
  static void ok_or_throw(const R& r) {
    if (!r) throw std::runtime_error(r.error().message());
  }
  static detgen::density::Density compile(std::vector<detgen::density::Op> ops) {
    auto d = detgen::density::Density::compile(std::move(ops));
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(*d);
  }

  detgen::density::Density ground_ = compile({detgen::density::Op::Const{0}});
  detgen::density::Density caves_ = ground_;
  detgen::density::Density code_ = ground_;
  detgen::density::Density take_ = ground_;
  detgen::density::Density above_sea_ = compile(
      {detgen::density::Op::Coord{1}, detgen::density::Op::Const{terrain::kSeaLevel + 0.5f},
       detgen::density::Op::Sub{}});
  detgen::Schematic tree_ = tree_schematic();
  bool trees_ = false;
  std::vector<detgen::buffer::Band> bands_;
  std::vector<detgen::buffer::Layer> layers_;
};

/// The bytes a chunk and its fluid make: the chunk's stored form in the compact encoding,
/// then every fluid word (little-endian) or nothing for a dry layer.
inline std::vector<std::uint8_t> chunk_bytes(const Chunk& chunk,
                                             const fluid::layer::FluidLayer& fluid) {
  std::vector<std::uint8_t> bytes = proto::encode_to_vec(chunk.to_parts());
  if (const auto* wet = fluid.wet()) {
    for (const fluid::Fluid w : wet->words) {
      bytes.push_back(static_cast<std::uint8_t>(w));
      bytes.push_back(static_cast<std::uint8_t>(w >> 8));
    }
  }
  return bytes;
}

/// FNV-1a 64 of some bytes.
inline std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  return detgen::label_hash(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orrvik_core::testing
