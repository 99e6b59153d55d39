// What compile works out once per program for its evaluations: the memo plan of repeated
// noise operations, the pairs of 3D noises one pass over the samples serves, the choices
// (min, max, clamp) a tile's bounds may decide, and the flat subtrees, whose values are made
// once per column.
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/fnv.h"
#include "core/detgen/density.h"

namespace orrvik_core::detgen::density {

namespace {

void append_bits(std::string& key, const void* data, std::size_t len) {
  key.append(static_cast<const char*>(data), len);
}
void append_float(std::string& key, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  append_bits(key, &bits, sizeof bits);
}
void append_params(std::string& key, const NoiseParams& p, std::uint64_t stream) {
  append_bits(key, &p.octaves, sizeof p.octaves);
  append_float(key, p.frequency);
  append_float(key, p.lacunarity);
  append_float(key, p.gain);
  append_bits(key, &stream, sizeof stream);
}

/// The memo key of a noise-like operation (its case and every field, bit for bit), or
/// nothing for the other cases.
std::optional<std::string> memo_key(const Op& op) {
  std::string key;
  if (const auto* n = std::get_if<Op::Noise>(&op.kind)) {
    key += 'n';
    append_float(key, n->amplitude);
    for (const float s : n->stretch) append_float(key, s);
    append_params(key, n->params, n->stream);
    return key;
  }
  if (const auto* c = std::get_if<Op::Contour>(&op.kind)) {
    key += 'c';
    key += c->is_signed ? '1' : '0';
    append_params(key, c->params, c->stream);
    return key;
  }
  if (const auto* n2 = std::get_if<Op::Noise2>(&op.kind)) {
    key += '2';
    append_float(key, n2->amplitude);
    append_params(key, n2->params, n2->stream);
    return key;
  }
  return std::nullopt;
}

}  // namespace

MemoPlan plan_memo(std::span<const Op> ops) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(ops.size());
  // How many operations at or after the current one still carry each key.
  std::map<std::string, std::size_t> remaining;
  for (const Op& op : ops) {
    keys.push_back(memo_key(op));
    if (keys.back()) ++remaining[*keys.back()];
  }
  MemoPlan memo;
  memo.plan.resize(ops.size());
  std::map<std::string, std::uint32_t> kept;  // key → memo slot
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!keys[i]) continue;
    const std::string& key = *keys[i];
    --remaining[key];
    if (const auto it = kept.find(key); it != kept.end()) {
      memo.plan[i] = {PlanEntry::Action::Reuse, it->second};
    } else if (remaining[key] > 0) {
      memo.plan[i] = {PlanEntry::Action::Keep, memo.memo_slots};
      kept.emplace(key, memo.memo_slots++);
    }
  }
  return memo;
}

namespace {

/// Pairs each computed 3D noise with the first later one of the same parameters and stretch
/// and another stream that is not paired yet.
std::vector<std::uint32_t> noise_partners(std::span<const Op> ops, std::span<const PlanEntry> plan) {
  std::vector<std::uint32_t> partners(ops.size(), Density::kNoPartner);
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const auto computed_noise = [&](std::size_t i) -> const Op::Noise* {
    if (plan[i].action == PlanEntry::Action::Reuse) return nullptr;
    return std::get_if<Op::Noise>(&ops[i].kind);
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op::Noise* a = computed_noise(i);
    if (a == nullptr || partners[i] != Density::kNoPartner) continue;
    for (std::size_t j = i + 1; j < ops.size(); ++j) {
      const Op::Noise* b = computed_noise(j);
      if (b == nullptr || partners[j] != Density::kNoPartner || b->stream == a->stream) continue;
      const bool same = a->params.octaves == b->params.octaves &&
                        f(a->params.frequency) == f(b->params.frequency) &&
                        f(a->params.lacunarity) == f(b->params.lacunarity) &&
                        f(a->params.gain) == f(b->params.gain) &&
                        f(a->stretch[0]) == f(b->stretch[0]) &&
                        f(a->stretch[1]) == f(b->stretch[1]) && f(a->stretch[2]) == f(b->stretch[2]);
      if (!same) continue;
      partners[i] = static_cast<std::uint32_t>(j);
      partners[j] = static_cast<std::uint32_t>(i);
      break;
    }
  }
  return partners;
}

/// The min, max and clamp operations of a program and where their operands begin.
std::vector<Choice> find_choices(std::span<const Op> ops) {
  std::vector<std::uint32_t> firsts;  // per stack level, the first operation of its subtree
  std::vector<Choice> found;
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (pops == 0) {
      firsts.push_back(i);
      continue;
    }
    const std::uint32_t a_first = firsts[firsts.size() - pops];
    const bool choice = std::holds_alternative<Op::Min>(op.kind) ||
                        std::holds_alternative<Op::Max>(op.kind) ||
                        std::holds_alternative<Op::Clamp>(op.kind);
    if (choice) found.push_back({i, a_first, pops == 2 ? firsts.back() : i});
    firsts.resize(firsts.size() - pops);
    firsts.push_back(a_first);
  }
  return found;
}

/// Folds one operation, its case and every field bit for bit (a map by identity), into an
/// FNV-1a hash.
std::uint64_t hash_op(std::uint64_t h, const Op& op) {
  const auto word = [&](std::uint64_t w) { h = fnv_mix(h, w); };
  const auto f = [](float v) { return std::uint64_t{std::bit_cast<std::uint32_t>(v)}; };
  const auto params = [&](const NoiseParams& p, std::uint64_t stream) {
    word(p.octaves);
    word(f(p.frequency));
    word(f(p.lacunarity));
    word(f(p.gain));
    word(stream);
  };
  word(op.kind.index());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Op::Const>) {
          word(f(k.value));
        } else if constexpr (std::is_same_v<K, Op::Coord>) {
          word(k.axis);
        } else if constexpr (std::is_same_v<K, Op::Noise>) {
          word(f(k.amplitude));
          for (const float v : k.stretch) word(f(v));
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Contour>) {
          word(k.is_signed ? 1 : 0);
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Noise2>) {
          word(f(k.amplitude));
          params(k.params, k.stream);
        } else if constexpr (std::is_same_v<K, Op::Map>) {
          word(reinterpret_cast<std::uintptr_t>(k.map.get()));
        } else if constexpr (std::is_same_v<K, Op::Clamp>) {
          word(f(k.low));
          word(f(k.high));
        }
      },
      op.kind);
  return h;
}

/// The largest subtrees of a program whose values do not depend on height and that hold a
/// ground-plane noise, contour or map, in the order they end.
std::vector<FlatSubtree> find_flat_subtrees(std::span<const Op> ops) {
  struct Value {
    std::uint32_t first;  // the first operation of the subtree that leaves it
    std::uint32_t last;
    bool flat;
    bool costly;  // holds a ground-plane noise, contour or map
  };
  std::vector<Value> stack;
  std::vector<FlatSubtree> found;
  const auto close = [&](const Value& v) {
    if (!v.flat || !v.costly) return;
    std::uint64_t h = kFnvBasis;
    for (std::uint32_t i = v.first; i <= v.last; ++i) h = hash_op(h, ops[i]);
    found.push_back({v.first, v.last, h,
                     std::make_shared<const std::vector<Op>>(ops.begin() + v.first,
                                                             ops.begin() + v.last + 1)});
  };
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const std::size_t pops = op.operands();
    if (pops == 0) {
      const auto* coord = std::get_if<Op::Coord>(&op.kind);
      const bool flat = !std::holds_alternative<Op::Noise>(op.kind) &&
                        (coord == nullptr || coord->axis != 1);
      const bool costly = std::holds_alternative<Op::Noise2>(op.kind) ||
                          std::holds_alternative<Op::Contour>(op.kind) ||
                          std::holds_alternative<Op::Map>(op.kind);
      stack.push_back({i, i, flat, costly});
      continue;
    }
    const auto operands = std::span(stack).last(pops);
    Value v{operands[0].first, i, true, false};
    for (const Value& o : operands) {
      v.flat = v.flat && o.flat;
      v.costly = v.costly || o.costly;
    }
    if (!v.flat) {
      for (const Value& o : operands) close(o);
    }
    stack.resize(stack.size() - pops);
    stack.push_back(v);
  }
  close(stack.back());
  return found;
}

}  // namespace

Density::Density(std::vector<Op> ops, MemoPlan memo, std::uint32_t max_depth,
                 std::size_t whole_prefix)
    : ops_(std::move(ops)),
      plan_(std::move(memo.plan)),
      partners_(noise_partners(ops_, plan_)),
      flat_subtrees_(find_flat_subtrees(ops_)),
      subtree_at_(ops_.size(), kNoPartner),
      choices_(find_choices(ops_)),
      max_depth_(max_depth),
      memo_slots_(memo.memo_slots),
      whole_prefix_(whole_prefix) {
  for (std::size_t k = 0; k < flat_subtrees_.size(); ++k) {
    subtree_at_[flat_subtrees_[k].first] = static_cast<std::uint32_t>(k);
  }
  static std::atomic<std::uint64_t> compiled{0};
  identity_ = compiled.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace orrvik_core::detgen::density
