// Density programs: small arithmetic expressions over a world position (noise, coordinates,
// constants, map lookups and a few operators) compiled once into a postfix operation list
// and evaluated over whole grids of samples as a stack machine of arrays, one pass per
// operation. A program can also bound itself over a box by interval arithmetic, which lets
// the chunk fills decide a chunk without sampling it, and computes a repeated noise node
// once per evaluation.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/detgen/noise.h"

namespace orrvik_core::detgen::map {
struct Map;
}  // namespace orrvik_core::detgen::map

namespace orrvik_core::detgen::density {

using noise::Grid3;
using noise::Interval;
using noise::NoiseParams;

/// The most operations a program may hold.
inline constexpr std::size_t kMaxOps = 4096;
/// The deepest the evaluation stack may get: the number of stack arrays evaluation needs.
inline constexpr std::size_t kMaxDepth = 16;
/// A contour's distances are capped at this many blocks.
inline constexpr float kContourCap = 256.0f;
/// The gradient (contour) and amplitude (noise) tolerance, 2^-23.
inline constexpr float kTolerance = 0x1p-23f;
/// A bound is widened by max(|low|, |high|) · 2^-12 + 1e-6 so that rounding never makes it
/// narrower than the values.
inline constexpr float kMarginFactor = 0x1p-12f;
inline constexpr float kMarginFloor = std::bit_cast<float>(0x358637bdu);  // 1e-6

/// One operation of a program, in postfix order (operands before their operator). The
/// two-operand cases take a (below the top) and b (the top) and leave their result in a's
/// place.
struct Op {
  /// Pushes `value`.
  struct Const {
    float value = 0;
  };
  /// Pushes the sample's x (axis 0), y (1) or z (2); any other axis reads z.
  struct Coord {
    std::uint8_t axis = 0;
  };
  /// Pushes 3D fractal noise at the position divided by `stretch`, times `amplitude`.
  struct Noise {
    float amplitude = 1;
    std::array<float, 3> stretch{1, 1, 1};  // x, y, z; each greater than 0
    NoiseParams params;
    std::uint64_t stream = 0;  // FNV-1a-64 of the stream's name, mixed into the seed
  };
  /// Pushes the distance in blocks (up to 256) from the sample's column to where the
  /// ground-plane noise crosses 0, negative below 0 when `is_signed`.
  struct Contour {
    bool is_signed = false;
    NoiseParams params;
    std::uint64_t stream = 0;
  };
  /// Pushes the noise of the ground plane (y = 0) under the sample, times `amplitude`.
  struct Noise2 {
    float amplitude = 1;
    NoiseParams params;
    std::uint64_t stream = 0;
  };
  struct Add {};
  struct Sub {};
  struct Mul {};
  struct Div {};
  struct Min {};
  struct Max {};
  struct Abs {};
  /// Pushes the map's field at the sample's column (floor of x and z).
  struct Map {
    std::shared_ptr<const map::Map> map;  // a frozen copy, shared by every program taking it
  };
  /// Clamps the top into [low, high]; with low above high every value becomes high.
  struct Clamp {
    float low = -1;
    float high = 1;
  };

  using Kind = std::variant<Const, Coord, Noise, Contour, Noise2, Add, Sub, Mul, Div, Min, Max, Abs,
                            Map, Clamp>;
  Kind kind;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> Op(K&& k)
      : kind(std::forward<K>(k)) {}  // NOLINT(google-explicit-constructor)

  /// How many values the operation takes from the stack: 0, 1 (abs, clamp) or 2.
  std::size_t operands() const;
};

namespace density_error {
/// More than `kMaxOps` operations.
struct TooLong {
  std::size_t count;  // the program's length
  std::string message() const;
};
/// The stack would get deeper than `kMaxDepth`.
struct TooManyBuffers {
  std::size_t depth;  // the deepest depth
  std::string message() const;
};
/// An operation found too few values.
struct StackUnderflow {
  std::size_t index;   // the operation, counted from 0
  std::size_t wanted;  // 1 or 2
  std::size_t held;    // the depth before it
  std::string message() const;
};
/// The program does not end with exactly one value.
struct NotOneValue {
  std::size_t depth;  // the final depth
  std::string message() const;
};
/// No operation at all.
struct Empty {
  std::string message() const;
};
/// A constant, noise parameter or clamp bound is infinite or NaN.
struct NotFinite {
  std::string what;  // "a constant", "a noise amplitude", ...
  std::string message() const;
};
/// A noise stretch is 0 or negative.
struct StretchNotPositive {
  float value;  // the first such stretch, x before y before z
  std::string message() const;
};
/// The output of an evaluation does not hold one value per grid sample.
struct SizeMismatch {
  std::uint64_t given;   // the output's length
  std::uint64_t needed;  // nx · ny · nz
  std::string message() const;
};
}  // namespace density_error

/// Why a program was refused or an evaluation failed.
struct DensityError
    : ErrorOf<density_error::TooLong, density_error::TooManyBuffers, density_error::StackUnderflow,
              density_error::NotOneValue, density_error::Empty, density_error::NotFinite,
              density_error::StretchNotPositive, density_error::SizeMismatch> {
  using ErrorOf::ErrorOf;
};

/// What evaluation does at one operation.
struct PlanEntry {
  enum class Action : std::uint8_t {
    Compute = 0,  // evaluate the operation
    Keep = 1,     // evaluate it and keep a copy of the result in memo slot `slot`
    Reuse = 2,    // push the copy kept in memo slot `slot` instead of evaluating
  };
  Action action = Action::Compute;
  std::uint32_t slot = 0;

  bool operator==(const PlanEntry&) const = default;
};

/// The memo plan of a program: one entry per operation, and how many kept results it needs.
struct MemoPlan {
  std::vector<PlanEntry> plan;
  std::uint32_t memo_slots = 0;
};

/// Plans the reuse of noise-like operations (noise, contour, noise2) that are identical in
/// every field, compared bit for bit: the first of a repeated group computes and keeps its
/// result, the later ones reuse it; an operation seen once is computed. Never fails.
MemoPlan plan_memo(std::span<const Op> ops);

/// The most floats the stack and memo arrays of one evaluation tile hold together (1 MiB):
/// a grid whose arrays would need more is evaluated in tiles of whole rows (at least one).
inline constexpr std::size_t kTileFloats = std::size_t{1} << 18;

/// A 3D noise result kept by a `Scratch` across evaluations.
struct KeptNoise {
  /// The operation (every field, bit for bit), the seed, the grid and the tile: equal keys
  /// make equal values.
  using Key = std::array<std::uint32_t, 26>;
  Key key{};
  std::vector<float> values;  // the operation's result over the tile
  std::uint64_t used = 0;     // the last evaluation (`Scratch::serial`) that read or wrote it
};

/// The result of a whole program that another program holds as its first operand (the
/// ground's depth, say, in min(depth, ...)), kept by a `Scratch` across evaluations.
struct KeptPrefix {
  std::vector<Op> ops;  // the operations that made it
  std::uint64_t seed = 0;
  Grid3 grid;
  std::vector<float> values;  // over the whole grid
};

/// The operations of a subtree whose value does not depend on height (constants, x and z,
/// ground-plane noise, contours, maps and the arithmetic on them) and that holds at least
/// one ground-plane noise, contour or map: what it costs is paid once per column of a grid,
/// and a `Scratch` that keeps noise keeps its value for the other chunks of the column.
struct FlatSubtree {
  std::uint32_t first = 0;  // its first operation
  std::uint32_t last = 0;   // its last operation, which leaves its value
  std::uint64_t hash = 0;   // of its operations, every field bit for bit (a map by identity)
  std::shared_ptr<const std::vector<Op>> ops;  // copies of operations [first, last]
};

/// The value of a `FlatSubtree` over the plane rows of one tile, kept by a `Scratch` across
/// evaluations.
struct KeptPlane {
  /// Everything the value depends on but the operations, which are compared apart: the
  /// plane rows are those of grid columns (a, c) for c in [c0, c1), whatever the grid's y.
  struct Key {
    std::uint64_t hash = 0;  // the subtree's `hash`
    std::uint64_t seed = 0;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    std::uint64_t c0 = 0;
    std::uint64_t c1 = 0;
    std::uint32_t origin_x = 0;  // bits
    std::uint32_t origin_z = 0;  // bits
    std::uint32_t step = 0;      // bits

    bool operator==(const Key&) const = default;
  };
  Key key;
  std::uint64_t home = 0;  // the key's hash, which picks its place in the index
  std::shared_ptr<const std::vector<Op>> ops;  // the subtree's operations (keeps a map alive)
  std::vector<float> values;                   // nx · (c1 - c0), plane row by plane row
};

/// Noise bounds already worked out, kept by a caller across bound calls. The bound of one
/// noise operation over one box depends only on its seed, its parameters and the box, so a
/// program that repeats a noise, or another program over the same chunk, looks it up
/// instead of bounding the lattice again; and a ground-plane noise does not depend on
/// height, so every chunk of a column finds the bound the first one worked out. The
/// ground-plane bounds have a table of their own, large enough for the columns of a whole
/// layer of chunks made one after another (a chunk's other bounds, never asked for by
/// another chunk, would push them out); each table keeps a key in one set of `kWays` slots,
/// a new key taking the slot asked for longest ago.
struct BoundsCache {
  /// Slots for ground-plane noise bounds: a layer of 20 × 20 columns asks for some 2,800
  /// (a few noises over two grids each), which 8-slot sets hold without overflow.
  static constexpr std::size_t kEntries = 8192;
  /// Slots for the other bounds, which only the fills of one chunk share.
  static constexpr std::size_t kChunkEntries = 64;
  /// Slots of a set.
  static constexpr std::size_t kWays = 8;
  struct Entry {
    std::array<std::uint32_t, 12> key{};  // seed, octaves, frequency, lacunarity, gain, box
    Interval value;
    std::uint32_t used = 0;  // the `clock` of the last look-up that found it; 0 when free
  };
  std::vector<Entry> entries;        // empty until the first ground-plane bound, then kEntries
  std::vector<Entry> chunk_entries;  // empty until the first other bound, then kChunkEntries
  std::uint32_t clock = 0;           // counts look-ups (never 0 after the first)
};

/// A min, max or clamp of a program, which an evaluation may decide by bounds: the
/// operations of its first operand are [a_first, b_first) and those of its second (for min
/// and max) [b_first, op).
struct Choice {
  std::uint32_t op = 0;
  std::uint32_t a_first = 0;
  std::uint32_t b_first = 0;
};

/// What an evaluation does at one operation, as its tile's bounds decided.
struct PruneAct {
  enum class Kind : std::uint8_t {
    Evaluate = 0,  // as the program says
    Skip = 1,      // pass over operations [this, `to`): a losing operand (and its min or max)
    Drop = 2,      // a min, max or clamp whose result is the operand already in place
    Const = 3,     // push `value` and pass over [this, `to`): a clamp wholly past one end
  };
  Kind kind = Kind::Evaluate;
  std::uint32_t to = 0;
  float value = 0;
};

/// A min or max of a tile that its bounds left undecided and whose second operand holds a
/// 3D noise. Its first operand is evaluated first: in each row of the tile where every value
/// of it lies past `threshold` (below it for a min, above it for a max), the first operand
/// wins whatever the second's value within its bound, so the second's 3D noises are not
/// computed there.
struct RowTest {
  enum class Kind : std::uint8_t {
    None = 0,
    Below = 1,  // a min: rows whose first operand is all below `threshold`
    Above = 2,  // a max: rows whose first operand is all above `threshold`
  };
  Kind kind = Kind::None;
  std::uint32_t end = 0;  // the min or max; the second operand is [this operation, end)
  float threshold = 0;
};

/// Reusable evaluation memory: stack arrays, memo arrays and working arrays. Passing one
/// `Scratch` to many evaluations avoids allocating per call; one evaluation at a time.
struct Scratch {
  /// The most noise results `kept` holds, and the longest tile whose results it keeps (a
  /// chunk's corner grid, 18³, fits).
  static constexpr std::size_t kKeptNoise = 4;
  static constexpr std::size_t kKeptFloats = 8192;

  std::vector<std::vector<float>> stack;  // one array per stack level
  std::vector<std::vector<float>> memo;   // one array per memo slot
  std::vector<const float*> memo_at;      // where each memo slot's value lies
  std::vector<std::vector<float>> work;   // plane arrays of the ground-plane operations
  std::vector<float> pair;                // a paired 3D noise's values until its operation
  std::vector<float> columns;             // the x of each sample column of the grid
  std::size_t tile_floats = kTileFloats;  // the budget of one tile's stack and memo arrays
  // With `keep_noise`, the last 3D noise results of every evaluation are kept and an
  // identical operation over the same grid reads them instead of computing: the fills of one
  // chunk evaluate several programs that share noise nodes (the ground and its depth, say)
  // over one grid. (Ground-plane noise costs a plane, not a grid: it is not worth keeping.)
  bool keep_noise = false;
  std::vector<KeptNoise> kept;
  std::size_t kept_next = 0;  // the entry the next result replaces once all are in use
  // Counts evaluations (tiles): an entry one evaluation reads is not replaced during it.
  std::uint64_t serial = 0;
  // With `keep_noise` too, an evaluation in one tile keeps the value of its program's
  // `whole_prefix` (unless a flat subtree it keeps holds the prefix's end), and an evaluation
  // of an identical program over the same grid and seed copies it: the surface layers' depth
  // is the first operand of the ground the chunk was filled with just before.
  static constexpr std::size_t kKeptPrefixes = 4;
  std::vector<KeptPrefix> prefixes;
  std::size_t prefix_next = 0;  // the entry the next prefix replaces once all are in use
  // With `keep_noise` too, the value of every flat subtree over a tile of at most
  // `kKeptPlaneFloats` plane samples is kept, the oldest replaced first, and read again by
  // an evaluation over another grid with the same plane: the chunks above and below
  // (a region is generated layer by layer; the reference terrain keeps at most about 2.5
  // values a chunk, some 1,000 for a layer of 20 x 20 chunks) and the second occurrence of
  // a subtree in one program. At most 4,096 entries of 324 floats and their index: about
  // 5.5 MiB per scratch.
  static constexpr std::size_t kKeptPlanes = 4096;
  static constexpr std::size_t kKeptPlaneFloats = 324;  // a chunk's corner plane, 18²
  std::vector<KeptPlane> kept_planes;
  std::size_t kept_plane_next = 0;         // the entry the next value replaces once all are in use
  std::vector<std::uint32_t> plane_index;  // open addressing by `home`: entry + 1, or 0
  std::vector<std::vector<float>> flat;    // one plane array per stack level
  // With `prune`, a tile of at least `prune_from` samples of a program holding min, max or
  // clamp operations is first bounded, operand by operand: where one operand of a min or max
  // lies wholly above the other, or a clamp's operand wholly inside or past its range, the
  // operand that cannot be the result is not evaluated at all (the values written are the
  // same, bit for bit). Under the ground's surface that spares the depth's 3D noise, and
  // above it the tunnels'. A small tile would spend more on the bounds than it spares.
  static constexpr std::size_t kPruneFrom = 512;
  bool prune = true;
  std::size_t prune_from = kPruneFrom;
  std::uint64_t pruned_ops = 0;  // operations passed over so, counted over every evaluation
  std::vector<PruneAct> acts;    // per operation of the tile being evaluated
  BoundsCache bounds;            // the noise bounds of pruned tiles
  // With `prune` too, a min or max the tile's bounds leave undecided is decided row by row
  // from its first operand's values (`RowTest`): the second operand's 3D noises are computed
  // only over the rows that need them (the tunnels under the ground, not in the air above
  // it), the other rows taking a value within the noise's bound.
  std::uint64_t row_pruned = 0;    // 3D noise samples not computed so, over every evaluation
  std::vector<RowTest> row_tests;  // per operation of the tile
  std::vector<std::vector<std::uint8_t>> row_skip;  // per open row test, per tile row: 1 to skip
  std::vector<float> row_values;                    // a row-pruned noise over its rows
  std::vector<float> row_partner;                   // and its partner's

  /// Appends arrays until `list` has at least `count`, then extends each of the first
  /// `count` to at least `len` values (never shrinking one; what it held stays). Arrays
  /// beyond `count` keep their length. Returns the first `count` arrays.
  static std::span<std::vector<float>> grow(std::vector<std::vector<float>>& list,
                                            std::size_t count, std::size_t len);
};

/// A compiled density program; immutable, shared read-only by every evaluation, on any
/// number of threads (each with its own `Scratch`).
class Density {
 public:
  /// Checks and compiles a program. Errors (`DensityError`), the first offending operation
  /// in program order: `Empty`; `TooLong`; per operation `NotFinite`, then
  /// `StretchNotPositive`, then `StackUnderflow`; at the end `NotOneValue`, then
  /// `TooManyBuffers`.
  [[nodiscard]] static std::expected<Density, DensityError> compile(std::vector<Op> ops);

  /// Writes the program's value at every sample of `grid` into `out` (grid order), mixing
  /// each noise operation's stream into `seed`. Large grids are evaluated in tiles of whole
  /// samples, so memory stays bounded; every value is the same as evaluating its sample
  /// alone. Errors: `SizeMismatch` when `out` does not hold nx·ny·nz values (nothing is
  /// written).
  [[nodiscard]] std::expected<void, DensityError> evaluate_with(std::uint64_t seed,
                                                                const Grid3& grid,
                                                                std::span<float> out,
                                                                Scratch& scratch) const;

  /// A range containing every value `evaluate_with` can write for `grid` and `seed`
  /// (conservative: it may be wider, never narrower). Never fails.
  Interval bounds(std::uint64_t seed, const Grid3& grid) const {
    return bounds(seed, grid, nullptr);
  }
  /// The same, looking noise bounds up in `cache` (when given) and keeping new ones there.
  Interval bounds(std::uint64_t seed, const Grid3& grid, BoundsCache* cache) const;

  /// Whether the program reads height: it holds a `y` coordinate or a 3D noise.
  bool reads_height() const;

  std::span<const Op> ops() const { return ops_; }
  std::span<const PlanEntry> plan() const { return plan_; }
  /// The deepest the stack gets, 1 to 16.
  std::uint32_t max_depth() const { return max_depth_; }
  /// The number of kept noise results evaluation needs.
  std::uint32_t memo_slots() const { return memo_slots_; }
  /// The length of the longest proper prefix of the operations that is a whole program (the
  /// stack holds one value after it) and more than a lone constant or coordinate, or 0 when
  /// there is none.
  std::size_t whole_prefix() const { return whole_prefix_; }
  /// The operation evaluated together with 3D noise operation `i` (the same parameters and
  /// stretch, another stream: one pass over the samples serves both), or `kNoPartner`.
  static constexpr std::uint32_t kNoPartner = 0xFFFFFFFFu;
  std::uint32_t partner(std::size_t i) const { return partners_[i]; }
  /// The flat subtrees no larger flat subtree holds, in the order they end.
  std::span<const FlatSubtree> flat_subtrees() const { return flat_subtrees_; }
  /// The flat subtree whose first operation is `i`, or null.
  const FlatSubtree* flat_subtree_at(std::size_t i) const {
    const std::uint32_t k = subtree_at_[i];
    return k == kNoPartner ? nullptr : &flat_subtrees_[k];
  }
  /// The min, max and clamp operations, in program order.
  std::span<const Choice> choices() const { return choices_; }
  /// A number no other compiled program in this process has (copies keep it): values kept
  /// from an evaluation may be reused for this program only.
  std::uint64_t identity() const { return identity_; }

 private:
  Density(std::vector<Op> ops, MemoPlan memo, std::uint32_t max_depth, std::size_t whole_prefix);

  std::vector<Op> ops_;
  std::vector<PlanEntry> plan_;
  std::vector<std::uint32_t> partners_;  // per operation, as `partner` answers
  std::vector<FlatSubtree> flat_subtrees_;
  std::vector<std::uint32_t> subtree_at_;  // per operation, its subtree's index, or kNoPartner
  std::vector<Choice> choices_;
  std::uint32_t max_depth_ = 0;
  std::uint32_t memo_slots_ = 0;
  std::size_t whole_prefix_ = 0;
  std::uint64_t identity_ = 0;
};

}  // namespace orrvik_core::detgen::density
