// Density programs: the checks a program passes to compile, and the errors that name what
// it failed. What compile works out for evaluation is in density_plan.cpp, evaluation in
// tiles in density_eval.cpp, the pruning of tiles in density_prune.cpp and the interval
// bound in density_bound.cpp.
#include "core/detgen/density.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/base/float_text.h"

namespace orrvik_core::detgen::density {

namespace density_error {

std::string TooLong::message() const {
  return fmt::format("a density program may hold at most {} operations, not {}", kMaxOps, count);
}
std::string TooManyBuffers::message() const {
  return fmt::format("a density program may use at most {} buffers at once, not {}", kMaxDepth,
                     depth);
}
std::string StackUnderflow::message() const {
  return fmt::format("operation {} wanted {} values and the stack held {}", index, wanted, held);
}
std::string NotOneValue::message() const {
  return fmt::format("a density program must leave exactly one value, not {}", depth);
}
std::string Empty::message() const {
  return "a density program must have at least one operation";
}
std::string NotFinite::message() const {
  // The text reads correctly only because first_not_finite returns a noun phrase with its article,
  // such as "a noise gain".
  return fmt::format("a density program may not contain {}, which is not a finite number", what);
}
std::string StretchNotPositive::message() const {
  return "a noise stretch must be greater than zero, not " + float_text(value);
}
std::string SizeMismatch::message() const {
  return fmt::format("buffer holds {} samples but the region needs {}", given, needed);
}

}  // namespace density_error

namespace {

/// The first non-finite parameter of an operation, by name, in the order compile tests them.
std::optional<std::string> first_not_finite(const Op& op) {
  const auto finite = [](float v) { return std::isfinite(v); };
  const auto params = [&](const NoiseParams& p) -> std::optional<std::string> {
    if (!finite(p.frequency)) return "a noise frequency";
    if (!finite(p.lacunarity)) return "a noise lacunarity";
    if (!finite(p.gain)) return "a noise gain";
    return std::nullopt;
  };
  if (const auto* c = std::get_if<Op::Const>(&op.kind)) {
    if (!finite(c->value)) return "a constant";
  } else if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
    // The order of these tests decides which name is reported when several parameters are bad:
    // amplitude, frequency, lacunarity, gain, then stretch.
    if (!finite(n->amplitude)) return "a noise amplitude";
    if (auto p = params(n->params)) return p;
    for (const float s : n->stretch) {
      if (!finite(s)) return "a noise stretch";
    }
  } else if (const auto* n2 = std::get_if<Op::Noise2>(&op.kind)) {
    if (!finite(n2->amplitude)) return "a noise amplitude";
    if (auto p = params(n2->params)) return p;
  } else if (const auto* cl = std::get_if<Op::Clamp>(&op.kind)) {
    if (!finite(cl->low) || !finite(cl->high)) return "a clamp bound";
  }
  return std::nullopt;
}

}  // namespace

// A kind named in neither list counts as a push with no operands. A new operator must be added
// here, or compile would track the wrong stack depth for it.
std::size_t Op::operands() const {
  return std::visit(
      [](const auto& k) -> std::size_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Abs> || std::is_same_v<K, Clamp>) return 1;
        if constexpr (std::is_same_v<K, Add> || std::is_same_v<K, Sub> || std::is_same_v<K, Mul> ||
                      std::is_same_v<K, Div> || std::is_same_v<K, Min> || std::is_same_v<K, Max>) {
          return 2;
        }
        return 0;
      },
      kind);
}

// Simulates the stack by depth alone, without computing values. For a coordinate, a constant and a
// subtraction the depth goes 1, 2, 1, so the program passes with a deepest level of 2.
std::expected<Density, DensityError> Density::compile(std::vector<Op> ops) {
  if (ops.empty()) return std::unexpected(DensityError(density_error::Empty{}));
  if (ops.size() > kMaxOps)
    return std::unexpected(DensityError(density_error::TooLong{ops.size()}));
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t whole_prefix = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (auto what = first_not_finite(op)) {
      return std::unexpected(DensityError(density_error::NotFinite{std::move(*what)}));
    }
    if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
      for (const float s : n->stretch) {
        // A NaN would slip through this comparison, so the finiteness test has to come first.
        if (s <= 0.0f) return std::unexpected(DensityError(density_error::StretchNotPositive{s}));
      }
    }
    // A null map is treated as a programming error and thrown, unlike the refusals returned to the
    // caller.
    if (const auto* m = std::get_if<Op::Map>(&op.kind); m != nullptr && m->map == nullptr) {
      throw std::logic_error("internal error: a density map operation without a map");
    }
    const std::size_t pops = op.operands();
    // The depth is unsigned, so this must be tested before the subtraction below, which could
    // otherwise wrap.
    if (depth < pops) {
      return std::unexpected(DensityError(density_error::StackUnderflow{i, pops, depth}));
    }
    // Every operation leaves exactly one value, whatever it takes, so the depth is at least 1 from
    // the first operation on.
    depth = depth - pops + 1;
    deepest = std::max(deepest, depth);
    // A lone constant or coordinate costs nothing to push again, and keeping it as the
    // prefix would stop a flat program (a constant minus a plane's height) keeping its plane.
    const bool lone_leaf = i == 0 && (std::holds_alternative<Op::Const>(op.kind) ||
                                      std::holds_alternative<Op::Coord>(op.kind));
    // Later matches overwrite earlier ones, which leaves the longest prefix, and the last
    // operation is excluded so the prefix stays shorter than the program. For noise, constant,
    // add, abs it is set to 1, then to 3.
    if (depth == 1 && i + 1 < ops.size() && !lone_leaf) whole_prefix = i + 1;
  }
  // Since the depth cannot be 0 here, this refuses programs with values left over: two constants
  // and no operator end at 2.
  if (depth != 1) return std::unexpected(DensityError(density_error::NotOneValue{depth}));
  // Tested only after the whole pass, so the error reports the true deepest level and not the
  // first one past the limit.
  if (deepest > kMaxDepth) {
    return std::unexpected(DensityError(density_error::TooManyBuffers{deepest}));
  }
  // The plan reads the operations through a span, so it must be made before they are moved into
  // the program.
  MemoPlan memo = plan_memo(ops);
  return Density(std::move(ops), std::move(memo), static_cast<std::uint32_t>(deepest),
                 whole_prefix);
}

// Looks only at which operations are present, so a height term that is later multiplied by zero
// still counts. Ground-plane noise, contours and maps depend on x and z alone and do not count.
bool Density::reads_height() const {
  return std::any_of(ops_.begin(), ops_.end(), [](const Op& op) {
    if (const auto* c = std::get_if<Op::Coord>(&op.kind)) return c->axis == 1;
    return std::holds_alternative<Op::Noise>(op.kind);
  });
}

}  // namespace orrvik_core::detgen::density
