// `game.density` and the density handle's methods. The spec table is walked into a
// postfix operation list (a node's `a`, its `b`, then the node) and compiled once.
#include "core/script/lua_vm/density_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <cmath>
#include <vector>

#include "core/base/error.h"
#include "core/base/rng.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/map_handle.h"

namespace orrvik_core::script::lua_vm {
namespace {

namespace dsl = detgen::density;  // the density language; `density` is the Lua function
using dsl::Op;

// The methods call this before reading their other arguments, so a wrong `self` is the first thing
// reported.
lua::Result<lua::Borrow<DensityHandle>> density_self(lua_State* L, const lua::MethodCall& call) {
  return lua::borrow<DensityHandle>(L, 1, DensityHandle::type(), call);
}

/// An optional field read by `convert`; `fallback` when absent, nil or not convertible.
template <class T, class Convert>
lua::Result<T> field_or(lua_State* L, int table, std::string_view key, T fallback,
                        Convert convert) {
  // The read can run a metamethod, whose error is the one kind passed on to the caller.
  ORRVIK_TRY(lua::index_field(L, table, key));
  T value = fallback;
  if (!lua_isnil(L, -1)) {
    // A failed conversion is dropped without a word, so a field of the wrong type acts as if it
    // were absent.
    if (auto converted = convert(L, -1)) value = static_cast<T>(*converted);
  }
  // Leaves the stack as high as it was found; callers hold absolute indices and read several
  // fields in a row.
  lua_pop(L, 1);
  return value;
}

// What the three noise operations read from their node. `noise` passes all of it on, `noise2` goes
// without the stretch, and `contour` without stretch and amplitude.
struct NoiseOptions {
  detgen::noise::NoiseParams params;
  std::uint64_t stream = 0;
  std::array<float, 3> stretch{1, 1, 1};
  float amplitude = 1;
};

lua::Result<NoiseOptions> noise_options(lua_State* L, int node) {
  NoiseOptions o;
  // True asks for whole octaves: `octaves = 2.5` does not convert here and becomes the default 4,
  // not 2.
  o.params = ORRVIK_TRY(noise_params_in(L, node, true));
  ORRVIK_TRY(lua::index_field(L, node, "stream"));
  std::string stream = "default";
  // Other types keep "default". Nodes that name no stream therefore share one hash, and a mod has
  // to give two nodes different `stream` texts to set them apart.
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    if (auto text = lua::to_text(L, -1)) stream = std::move(*text);
  }
  lua_pop(L, 1);
  o.stream = detgen::label_hash(stream);
  ORRVIK_TRY(lua::index_field(L, node, "stretch"));
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      return lua::fail("a noise node's `stretch` is a table: { x = 1, y = 4, z = 1 }");
    }
    const int stretch = lua_gettop(L);
    const char* axes[3] = {"x", "y", "z"};
    // An axis left out keeps its 1, so `{ y = 4 }` reads as 1, 4, 1. Unlike the plain noise
    // options, an axis that is present but no number is an error.
    for (std::size_t i = 0; i < 3; ++i) {
      // ORRVIK_TRY would return at once and leave the stretch table behind, so the error is caught
      // by hand and the stack cut back to below that table first.
      if (auto read = lua::index_field(L, stretch, axes[i]); !read) {
        lua_settop(L, stretch - 1);
        return std::unexpected(read.error());
      }
      if (!lua_isnil(L, -1)) {
        auto value = lua::to_number(L, -1);
        if (!value) {
          lua_settop(L, stretch - 1);
          return lua::fail(fmt::format("a noise node's `stretch.{}` is a number", axes[i]));
        }
        o.stretch[i] = static_cast<float>(*value);
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  o.amplitude = ORRVIK_TRY(number_or(L, node, "amplitude", 1.0f));
  return o;
}

bool unstretched(const NoiseOptions& o) {
  return o.stretch[0] == 1 && o.stretch[1] == 1 && o.stretch[2] == 1;
}

// Compares before adding, so the sum itself cannot wrap. The limit is reachable: a table whose `a`
// and `b` are the same table, repeated over 64 levels, stands for 2^65 - 1 operations, more than a
// 64-bit size holds.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

/// The operation list being built. Past `kMaxOps` operations it only counts (saturating)
/// for the too-long text, and a table walked whole while counting is remembered with its
/// count and height: a table shared many times over costs one walk instead of an
/// exponential expansion outside any budget.
struct Program {
  struct Seen {
    std::size_t count = 0;   // operations of the subtree
    std::size_t height = 0;  // levels below its top
  };
  // Grows to at most `kMaxOps` + 1 entries; the one over the cap is what switches `counting` on.
  std::vector<Op> ops;
  std::size_t extra = 0;  // operations counted past the list
  // Keyed by table address and filled only while counting. Before that each occurrence must append
  // its own operations, so a shortcut would lose code.
  std::unordered_map<const void*, Seen> memo;

  // Strictly greater, so a program of exactly `kMaxOps` is still accepted. Were the cap 4, the
  // fifth operation would still be stored, the sixth would go to `extra`, and `total` would say 6.
  bool counting() const { return ops.size() > dsl::kMaxOps; }
  std::size_t total() const { return saturating_add(ops.size(), extra); }
  void add(Op op) {
    if (counting()) extra = saturating_add(extra, 1);
    else ops.push_back(std::move(op));
  }
};

lua::Result<std::size_t> walk(lua_State* L, int node, std::size_t depth, Program& program);

/// Walks child `key` of the node at `node`, whose op is `op`.
/// Answers the child's height.
lua::Result<std::size_t> walk_child(lua_State* L, int node, std::string_view op, const char* key,
                                    std::size_t depth, Program& program) {
  // The child table stays on the Lua stack while it is walked, so a chain of nodes holds one table
  // per level.
  ORRVIK_TRY(lua::index_field(L, node, key));
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return lua::fail(fmt::format("a `{}` node needs a `{}` field", op, key));
  }
  // Kept in a variable instead of passed through ORRVIK_TRY, so that the child is popped on
  // failure too.
  auto walked = walk(L, lua_gettop(L), depth + 1, program);
  lua_pop(L, 1);
  return walked;
}

// A leaf that reads a map. The op keeps the snapshot's `frozen` samples rather than the Lua
// handle, so the program does not need the map's userdata to stay alive.
lua::Result<void> map_node(lua_State* L, int node, Program& program) {
  ORRVIK_TRY(lua::index_field(L, node, "map"));
  // The lambda lets each check return early while one pop below serves them all. The snapshot is
  // taken before that pop, while the stack still holds the userdata.
  auto snapshot = [&]() -> lua::Result<MapSnapshot> {
    if (lua_type(L, -1) != LUA_TUSERDATA)
      return lua::fail("a `map` node needs a `map` field holding a map");
    auto handle = lua::borrow<MapHandle>(L, -1, MapHandle::type(), {"game.density"});
    if (!handle) return lua::fail("a `map` node's `map` field is not a map");
    return (*handle)->snapshot();
  }();
  lua_pop(L, 1);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  program.add(Op::Map{snapshot->frozen});
  return {};
}

lua::Result<void> nesting_error() {
  return lua::fail(
      fmt::format("a density table may not nest more than {} deep", kMaxDensityNesting));
}

lua::Result<std::size_t> walk_node(lua_State* L, int node, std::size_t depth, Program& program);

// Guards `walk_node` with the depth limit and the memo, and answers the node's height: 0 for a
// leaf, otherwise one more than its tallest child.
lua::Result<std::size_t> walk(lua_State* L, int node, std::size_t depth, Program& program) {
  // The top node is depth 0, so 64 levels below it pass and the next fails. This also ends the
  // walk of a table that contains itself, as each round goes one deeper.
  if (depth > kMaxDensityNesting) return std::unexpected(nesting_error().error());
  const void* key = lua_topointer(L, node);
  // Read before the walk, because walking this node may itself push the list over the cap. A table
  // entered before that point is not remembered.
  const bool counted_whole = program.counting();
  if (counted_whole) {
    // Sharing is what makes this matter: 30 levels of `add` over one leaf, each using the level
    // below twice, are 31 tables but 2^31 - 1 operations.
    if (const auto seen = program.memo.find(key); seen != program.memo.end()) {
      // The table may now sit deeper than where it was first walked, so its height is checked
      // again: a height of 10 passes at depth 54 and fails at 55.
      if (depth + seen->second.height > kMaxDensityNesting)
        return std::unexpected(nesting_error().error());
      program.extra = saturating_add(program.extra, seen->second.count);
      return seen->second.height;
    }
  }
  const std::size_t before = program.total();
  const std::size_t height = ORRVIK_TRY(walk_node(L, node, depth, program));
  // Reached only when the whole subtree was walked without error, so the stored count and height
  // are complete.
  if (counted_whole) program.memo.emplace(key, Program::Seen{program.total() - before, height});
  return height;
}

/// Appends one node's operations; answers its height.
lua::Result<std::size_t> walk_node(lua_State* L, int node, std::size_t depth, Program& program) {
  ORRVIK_TRY(lua::index_field(L, node, "op"));
  std::optional<std::string> op;
  // A number is taken as text too; it matches no operation and is quoted back in the error at the
  // end of the chain.
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    if (auto text = lua::to_text(L, -1)) op = std::move(*text);
  }
  lua_pop(L, 1);
  if (!op) return lua::fail("every node in a density table needs an `op` field");
  std::size_t height = 0;

  if (*op == "x" || *op == "y" || *op == "z") {
    // The letters are consecutive, so x, y and z become axes 0, 1 and 2.
    program.add(Op::Coord{static_cast<std::uint8_t>((*op)[0] - 'x')});
  } else if (*op == "const") {
    // Has no default, unlike the noise options: a constant without a usable `value` is an error.
    ORRVIK_TRY(lua::index_field(L, node, "value"));
    auto value = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!value) return lua::fail(fmt::format("game.density: `value` {}", value.error().text));
    program.add(Op::Const{static_cast<float>(*value)});
  } else if (*op == "noise") {
    const auto o = ORRVIK_TRY(noise_options(L, node));
    program.add(Op::Noise{o.amplitude, o.stretch, o.params, o.stream});
  } else if (*op == "noise2") {
    const auto o = ORRVIK_TRY(noise_options(L, node));
    // Refused rather than ignored, so a mod learns that the option has no effect here. A stretch
    // written out as 1, 1, 1 passes.
    if (!unstretched(o)) return lua::fail("a `noise2` node takes no `stretch`; stretch is a `noise` option");
    program.add(Op::Noise2{o.amplitude, o.params, o.stream});
  } else if (*op == "contour") {
    const auto o = ORRVIK_TRY(noise_options(L, node));
    if (!unstretched(o)) return lua::fail("a `contour` node takes no `stretch`; stretch is a `noise` option");
    ORRVIK_TRY(lua::index_field(L, node, "signed"));
    const bool is_signed = lua::to_boolean(L, -1);
    lua_pop(L, 1);
    program.add(Op::Contour{is_signed, o.params, o.stream});
  } else if (*op == "abs") {
    // The child goes first because the list is postfix. For example `abs` of `sub` of `x` and a
    // constant gives x, const, sub, abs, with height 2.
    height = 1 + ORRVIK_TRY(walk_child(L, node, *op, "a", depth, program));
    program.add(Op::Abs{});
  } else if (*op == "clamp") {
    height = 1 + ORRVIK_TRY(walk_child(L, node, *op, "a", depth, program));
    // Read through `number_or`, so a limit that is missing or no number becomes -1 or 1 instead of
    // failing.
    const float low = ORRVIK_TRY(number_or(L, node, "low", -1.0f));
    const float high = ORRVIK_TRY(number_or(L, node, "high", 1.0f));
    program.add(Op::Clamp{low, high});
  } else if (*op == "map") {
    ORRVIK_TRY(map_node(L, node, program));
  } else {
    static constexpr std::array<std::pair<std::string_view, Op::Kind>, 6> kBinary = {{
        {"add", Op::Add{}}, {"sub", Op::Sub{}}, {"mul", Op::Mul{}},
        {"div", Op::Div{}}, {"min", Op::Min{}}, {"max", Op::Max{}},
    }};
    const auto binary = std::find_if(kBinary.begin(), kBinary.end(),
                                     [&](const auto& b) { return b.first == *op; });
    if (binary == kBinary.end()) {
      return lua::fail(fmt::format(
          "`{}` is not a density operation. The list is: const, x, y, z, noise, abs, clamp, "
          "add, sub, mul, div, min, max — and it is short on purpose, because every one of "
          "them has to be in the deterministic float subset.",
          *op));
    }
    // `a` must be walked before `b`: the operands stand in the list in that order, and `sub` and
    // `div` depend on it.
    const std::size_t a = ORRVIK_TRY(walk_child(L, node, *op, "a", depth, program));
    const std::size_t b = ORRVIK_TRY(walk_child(L, node, *op, "b", depth, program));
    height = 1 + std::max(a, b);
    program.add(binary->second);
  }
  return height;
}

lua::Result<int> density_len(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(density_self(L, call));
  lua_pushinteger(L, static_cast<lua_Integer>(self->density.ops().size()));
  return 1;
}

// Called as x, y, z and seed in arguments 2 to 5, with the handle as 1. Coordinates are narrowed
// to f32 before sampling, so large or finely divided ones are rounded.
lua::Result<int> at(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(density_self(L, call));
  float xyz[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto value = lua::to_number(L, 2 + i);
    if (!value) return lua::fail(lua::argument_error(call.qualified, 2 + i, value.error().text));
    xyz[i] = static_cast<float>(*value);
  }
  const std::uint64_t seed = ORRVIK_TRY(bits_from_lua(L, 5, "a seed"));
  // A box of one sample per axis, starting at the point, lets the grid evaluation answer for a
  // single position.
  const detgen::noise::Grid3 one{1, 1, 1, xyz[0], xyz[1], xyz[2], 1};
  float value = 0;
  // One sample's arrays, kept by the thread for its next call (a generator asks for a
  // sample per chunk, and fresh scratch allocates its arrays each time). Evaluation never
  // calls back into Lua, so no other call can be using it.
  thread_local dsl::Scratch scratch;
  if (auto evaluated = self->density.evaluate_with(seed, one, std::span(&value, 1), scratch); !evaluated)
    return lua::fail(evaluated.error().message());
  lua_pushnumber(L, value);
  return 1;
}

// Answers the range of the density over one 16x16x16 chunk, without returning samples, so that a
// generator can recognise a chunk that is solid or empty throughout.
lua::Result<int> bounds(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(density_self(L, call));
  if (!lua_istable(L, 2)) {
    return lua::fail(lua::argument_error(
        call.qualified, 2, fmt::format("expected a table, got {}", lua::type_name(L, 2))));
  }
  const ChunkPos pos = ORRVIK_TRY(chunk_pos_in(L, 2, call.qualified));
  ORRVIK_TRY(lua::index_field(L, 2, "seed"));
  // An absent seed is turned into a failure as well, so that it and an unreadable one get the same
  // text below. The pop comes before the check and covers both outcomes.
  auto seed = lua_isnil(L, -1) ? lua::fail("") : bits_from_lua(L, -1, "a seed");
  lua_pop(L, 1);
  if (!seed) {
    return lua::fail(
        "density:bounds wants the `pos` your generator was handed — it carries the world seed, "
        "and a bound over a box cannot be computed without it");
  }
  // Multiplies as unsigned because signed overflow is undefined: chunk -2 gives -32 as expected,
  // and chunk 134217728 wraps to -2147483648.
  const auto corner = [](std::int32_t c) {
    return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(c) * 16u));
  };
  const detgen::noise::Grid3 chunk{16, 16, 16, corner(pos.x), corner(pos.y), corner(pos.z), 1};
  const auto range = self->density.bounds(*seed, chunk);
  ORRVIK_TRY(lua::new_table(L, 0, 4));
  const int table = lua_gettop(L);
  lua_pushnumber(L, range.low);
  ORRVIK_TRY(lua::set_field(L, table, "low"));
  lua_pushnumber(L, range.high);
  ORRVIK_TRY(lua::set_field(L, table, "high"));
  // Solid means strictly above 0, so exactly 0 counts as empty: a range of -0.5 to 0 is all empty,
  // while 0 to 0.5 is neither. When both flags are false the range does not settle the matter.
  lua_pushboolean(L, range.low > 0);
  ORRVIK_TRY(lua::set_field(L, table, "all_solid"));
  lua_pushboolean(L, range.high <= 0);
  ORRVIK_TRY(lua::set_field(L, table, "all_empty"));
  return 1;
}

/// What evaluating the program costs per sample, in the cost table's units: each operation
/// one, a noise its octaves, a contour five noises of the plane (a map's fill has a column
/// per sample, so the plane's noises cost there what 3D ones do), a map read a bilinear
/// sample.
std::uint64_t density_size(const DensityHandle& handle) {
  using engine_costs::kOctaveWork;
  using engine_costs::kOpWork;
  // Clamped so that a node asking for 0 octaves still costs one, and a huge request costs no more
  // than `kMaxOctaves`.
  const auto octaves = [](const detgen::noise::NoiseParams& p) -> std::uint64_t {
    return std::clamp<std::uint32_t>(p.octaves, 1, detgen::noise::kMaxOctaves);
  };
  std::uint64_t work = 0;
  for (const dsl::Op& op : handle.density.ops()) {
    // Added for each operation, with the noise and map costs on top: a 4-octave noise plus a
    // constant is three operations and four octaves of work.
    work += kOpWork;
    if (const auto* noise = std::get_if<dsl::Op::Noise>(&op.kind))
      work += kOctaveWork * octaves(noise->params);
    else if (const auto* plane = std::get_if<dsl::Op::Noise2>(&op.kind))
      work += kOctaveWork * octaves(plane->params);
    else if (const auto* contour = std::get_if<dsl::Op::Contour>(&op.kind))
      work += 5 * kOctaveWork * octaves(contour->params);
    else if (std::holds_alternative<dsl::Op::Map>(op.kind))
      work += kOctaveWork / 2;
  }
  return work;
}

constexpr std::array<lua::Method, 3> kDensityMethods = {{{"len", density_len}, {"at", at}, {"bounds", bounds}}};

}  // namespace

lua::Result<float> number_or(lua_State* L, int table, std::string_view key, float fallback) {
  return field_or<float>(L, table, key, fallback,
                         [](lua_State* S, int i) { return lua::to_number(S, i); });
}

lua::Result<detgen::noise::NoiseParams> noise_params_in(lua_State* L, int table,
                                                       bool whole_octaves) {
  detgen::noise::NoiseParams p;
  // The flag picks the reader: 2.5 octaves fail to convert and become 4 for a density node, but
  // are cut to 2 for map noise.
  p.octaves = ORRVIK_TRY(field_or<std::uint32_t>(L, table, "octaves", 4u, [&](lua_State* S, int i) {
    return whole_octaves ? lua::to_integer<std::uint32_t>(S, i) : gen_integer<std::uint32_t>(S, i);
  }));
  p.frequency = ORRVIK_TRY(number_or(L, table, "frequency", 0.02f));
  p.lacunarity = ORRVIK_TRY(number_or(L, table, "lacunarity", 2.0f));
  p.gain = ORRVIK_TRY(number_or(L, table, "gain", 0.5f));
  return p;
}

const lua::HandleType& DensityHandle::type() {
  // A static, so each call answers the same object. `density_size` is part of the type as a
  // template argument, which is how the handle's cost function is found.
  static constexpr lua::HandleType kType = lua::handle_type<DensityHandle, density_size>("DensityHandle", kDensityMethods);
  return kType;
}

namespace {

/// What a compiled program holds outside Lua: its operations and plan, and the samples of
/// each map copy it reads (counted once per program: a copy may outlive the map's own).
std::size_t held_bytes(const dsl::Density& density) {
  std::size_t bytes =
      density.ops().size() * sizeof(dsl::Op) + density.plan().size() * sizeof(dsl::PlanEntry);
  std::vector<const void*> maps;
  for (const dsl::Op& op : density.ops()) {
    const auto* node = std::get_if<dsl::Op::Map>(&op.kind);
    if (node == nullptr || node->map == nullptr) continue;
    // Compared by address, so two nodes reading one 256x256 map add its 262144 bytes once, while
    // equal maps held separately each count.
    if (std::find(maps.begin(), maps.end(), node->map.get()) != maps.end()) continue;
    maps.push_back(node->map.get());
    // Capacity rather than size, since that is the memory actually allocated.
    bytes += node->map->samples.capacity() * sizeof(float);
  }
  return bytes;
}

}  // namespace

// Walks the table, charges for it, refuses what is too long, compiles, then pushes the handle. The
// length check must precede the compile, because past the cap the list is cut short and no longer
// describes the table.
lua::Result<int> density(lua_State* L) {
  ORRVIK_TRY(table_argument(L, 1, "game.density"));
  Program program;
  ORRVIK_TRY(walk(L, 1, 0, program));
  // Its size is known only once walked: the walk and the compile are charged by it then.
  ORRVIK_TRY(lua::charge(L, std::min<std::uint64_t>(program.total(), dsl::kMaxOps + 1) *
                                engine_costs::kDensityNodeWork));
  if (program.counting())
    return lua::fail(dsl::DensityError(dsl::density_error::TooLong{program.total()}).message());
  auto compiled = dsl::Density::compile(std::move(program.ops));
  if (!compiled) return lua::fail(compiled.error().message());
  // Measured before the move on the next line takes the program out of `compiled`.
  const std::size_t held = held_bytes(*compiled);
  ORRVIK_TRY(lua::push_handle(L, DensityHandle::type(), DensityHandle{std::move(*compiled)}, held));
  return 1;
}

}  // namespace orrvik_core::script::lua_vm
