#include "client/looks/cff_cost.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace client::fonts::cff {

namespace {

// A `CFF ` table: header (major 1, minor, header size, offset size), then the Name, Top
// DICT, String and Global Subr INDEXes. A `CFF2` table: header (major 2, minor, header size,
// Top DICT length (2 bytes)), the Top DICT, then the Global Subr INDEX.
//
// An INDEX: count (2 bytes; 4 in CFF2), and unless 0: offset size (1 byte, 1..4), count + 1
// offsets, each counting from 1 at the byte before the data, then the data.
//
// A DICT: operands (28: 2 bytes, 29: 4 bytes, 30: a real in nibbles up to an 0xf nibble,
// 32..254: one or two bytes) each before its operator (0..24, 12 escaping a second byte).
// The Top DICT names CharStrings (17), Private (18: size, offset), FDArray (12 36),
// FDSelect (12 37), ROS (12 30: a CID font), CharstringType (12 6) and, in CFF2, the
// variation store (24). A Private DICT names its local Subrs (19, from the Private DICT's
// start) and, in CFF2, its default vsindex (22).
//
// A charstring (Type 2): operands as in a DICT but 28 is 2 bytes and 255 a 16.16 number;
// operators 0..31 and 12 escaping a second byte. Subroutine numbers are biased by 107,
// 1131 or 32768 as the INDEX holds under 1240, under 33900 or more entries.

using Bytes = std::span<const std::uint8_t>;

constexpr int kEscaped = 1200;
constexpr int kOpCharStrings = 17;
constexpr int kOpPrivate = 18;
constexpr int kOpSubrs = 19;
constexpr int kOpVsindexDict = 22;
constexpr int kOpVstore = 24;
constexpr int kOpCharstringType = kEscaped + 6;
constexpr int kOpRos = kEscaped + 30;
constexpr int kOpFdArray = kEscaped + 36;
constexpr int kOpFdSelect = kEscaped + 37;

constexpr std::size_t kCffStack = 48;
constexpr std::size_t kCff2Stack = 513;

std::optional<std::uint64_t> read_be(Bytes b, std::uint64_t at, unsigned n) {
  if (at > b.size() || b.size() - at < n) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

struct Index {
  Bytes table;
  std::uint32_t count = 0;
  unsigned off_size = 0;
  std::uint64_t offsets = 0;  // where the offsets start
  std::uint64_t data = 0;     // the byte before the first object
  std::uint64_t end = 0;      // one past the index

  std::optional<Bytes> at(std::uint32_t i) const {
    if (i >= count) return std::nullopt;
    const auto a = read_be(table, offsets + std::uint64_t{i} * off_size, off_size);
    const auto b = read_be(table, offsets + (std::uint64_t{i} + 1) * off_size, off_size);
    if (!a || !b || *a < 1 || *b < *a || data + *b > end) return std::nullopt;
    return table.subspan(data + *a, *b - *a);
  }
  /// The bias added to a subroutine number.
  std::int64_t bias() const { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }
};

std::optional<Index> read_index(Bytes table, std::uint64_t at, bool cff2) {
  const unsigned count_bytes = cff2 ? 4 : 2;
  const auto count = read_be(table, at, count_bytes);
  if (!count) return std::nullopt;
  Index index{.table = table, .count = static_cast<std::uint32_t>(*count)};
  if (*count == 0) {
    index.end = at + count_bytes;
    return index;
  }
  const auto off_size = read_be(table, at + count_bytes, 1);
  if (!off_size || *off_size < 1 || *off_size > 4) return std::nullopt;
  index.off_size = static_cast<unsigned>(*off_size);
  index.offsets = at + count_bytes + 1;
  const std::uint64_t offset_bytes = (*count + 1) * index.off_size;
  if (index.offsets > table.size() || table.size() - index.offsets < offset_bytes) {
    return std::nullopt;
  }
  index.data = index.offsets + offset_bytes - 1;
  const auto last = read_be(table, index.offsets + *count * index.off_size, index.off_size);
  if (!last || *last < 1 || index.data + *last > table.size()) return std::nullopt;
  index.end = index.data + *last;
  return index;
}

struct DictEntry {
  int op = 0;
  std::vector<double> operands;
};
using Dict = std::vector<DictEntry>;

std::optional<Dict> read_dict(Bytes d) {
  Dict out;
  std::vector<double> operands;
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t b = d[i];
    if (b <= 24) {
      int op = b;
      ++i;
      if (b == 12) {
        if (i >= d.size()) return std::nullopt;
        op = kEscaped + d[i++];
      }
      out.push_back({op, std::exchange(operands, {})});
      continue;
    }
    if (b == 28 || b == 29) {
      const unsigned n = b == 28 ? 2 : 4;
      const auto v = read_be(d, i + 1, n);
      if (!v) return std::nullopt;
      operands.push_back(n == 2 ? static_cast<std::int16_t>(*v) : static_cast<std::int32_t>(*v));
      i += 1 + n;
    } else if (b == 30) {
      // A real: only offsets and counts matter here, never a real's value.
      ++i;
      for (bool ended = false; !ended; ++i) {
        if (i >= d.size()) return std::nullopt;
        ended = (d[i] & 0x0F) == 0x0F || (d[i] >> 4) == 0x0F;
      }
      operands.push_back(0);
    } else if (b >= 32 && b <= 246) {
      operands.push_back(b - 139);
      ++i;
    } else if (b >= 247 && b <= 254) {
      if (i + 1 >= d.size()) return std::nullopt;
      const int w = b <= 250 ? (b - 247) * 256 + d[i + 1] + 108 : -(b - 251) * 256 - d[i + 1] - 108;
      operands.push_back(w);
      i += 2;
    } else {
      return std::nullopt;
    }
    if (operands.size() > kCff2Stack) return std::nullopt;
  }
  return out;
}

const std::vector<double>* operands_of(const Dict& dict, int op) {
  for (const DictEntry& e : dict) {
    if (e.op == op) return &e.operands;
  }
  return nullptr;
}

/// An operand that must be a whole number from 0 to 2^32 - 1.
std::optional<std::uint64_t> whole(const std::vector<double>& operands, std::size_t at) {
  if (at >= operands.size()) return std::nullopt;
  const double v = operands[at];
  if (!(v >= 0) || v > 4294967295.0 || v != static_cast<double>(static_cast<std::uint64_t>(v))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

/// A font dictionary's local subroutines and default variation index.
struct Private {
  Index subrs;
  std::uint32_t vsindex = 0;
};

std::optional<Private> read_private(Bytes table, const Dict& font_dict, bool cff2) {
  Private p{.subrs = Index{.table = table}};
  const auto* where = operands_of(font_dict, kOpPrivate);
  if (where == nullptr) return p;  // no private dictionary: no local subroutines
  const auto size = whole(*where, 0);
  const auto offset = whole(*where, 1);
  if (!size || !offset || *offset > table.size() || table.size() - *offset < *size) {
    return std::nullopt;
  }
  const auto dict = read_dict(table.subspan(*offset, *size));
  if (!dict) return std::nullopt;
  if (const auto* subrs = operands_of(*dict, kOpSubrs)) {
    const auto at = whole(*subrs, 0);
    if (!at) return std::nullopt;
    auto index = read_index(table, *offset + *at, cff2);
    if (!index) return std::nullopt;
    p.subrs = *index;
  }
  if (const auto* vs = operands_of(*dict, kOpVsindexDict)) {
    const auto v = whole(*vs, 0);
    if (!v) return std::nullopt;
    p.vsindex = static_cast<std::uint32_t>(*v);
  }
  return p;
}

}  // namespace

struct Outlines::Font {
  Bytes table;
  bool cff2 = false;
  Index charstrings;
  Index global_subrs;
  std::vector<Private> privates;  // one per font dictionary
  std::optional<std::uint64_t> fd_select;
  std::vector<std::uint32_t> region_counts;  // CFF2: regions of each variation index

  /// The font dictionary of glyph `gid`, as FreeType finds it: the first range that holds it.
  std::optional<std::size_t> fd_of(std::uint32_t gid) const {
    if (!fd_select) return privates.size() == 1 ? std::optional<std::size_t>(0) : std::nullopt;
    const std::uint64_t at = *fd_select;
    const auto format = read_be(table, at, 1);
    if (!format) return std::nullopt;
    std::optional<std::uint64_t> fd;
    if (*format == 0) {
      fd = read_be(table, at + 1 + gid, 1);
    } else if (*format == 3 || *format == 4) {
      const unsigned first_bytes = *format == 3 ? 2 : 4;
      const unsigned fd_bytes = *format == 3 ? 1 : 2;
      const auto ranges = read_be(table, at + 1, first_bytes);
      if (!ranges) return std::nullopt;
      const std::uint64_t start = at + 1 + first_bytes;
      const std::uint64_t stride = first_bytes + fd_bytes;
      for (std::uint64_t r = 0; r < *ranges && !fd; ++r) {
        const auto first = read_be(table, start + r * stride, first_bytes);
        const auto limit = read_be(table, start + (r + 1) * stride, first_bytes);
        if (!first || !limit) return std::nullopt;
        if (*first <= gid && gid < *limit) {
          fd = read_be(table, start + r * stride + first_bytes, fd_bytes);
        }
      }
    }
    if (!fd || *fd >= privates.size()) return std::nullopt;
    return static_cast<std::size_t>(*fd);
  }
};

namespace {

/// The regions of each variation index of a CFF2 variation store at `at`: a length (2
/// bytes), then format (2), region list offset (4), data count (2) and the data offsets (4
/// each, from the store's start); each data starts with item count, word delta count and
/// region index count (2 bytes each).
std::optional<std::vector<std::uint32_t>> read_region_counts(Bytes table, std::uint64_t at) {
  const std::uint64_t store = at + 2;
  const auto count = read_be(table, store + 6, 2);
  if (!count) return std::nullopt;
  std::vector<std::uint32_t> regions;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto offset = read_be(table, store + 8 + 4 * i, 4);
    if (!offset) return std::nullopt;
    const auto n = read_be(table, store + *offset + 4, 2);
    if (!n) return std::nullopt;
    regions.push_back(static_cast<std::uint32_t>(*n));
  }
  return regions;
}

/// A value on the charstring stack: `known` when it came from the charstring itself (or a
/// plain copy of such), not from arithmetic whose results this walk does not compute.
struct Value {
  double v = 0;
  bool known = true;
};

enum class Step { Returned, Ended, Failed };

class Walk {
 public:
  Walk(const Outlines::Font& font, const Private& local)
      : font_(font), local_(local), vsindex_(local.vsindex) {}

  Step run(Bytes cs, int depth) {
    const std::size_t most = font_.cff2 ? kCff2Stack : kCffStack;
    for (std::size_t i = 0; i < cs.size();) {
      if (++cost.work > kMostGlyphWork) return Step::Failed;
      const std::uint8_t b = cs[i];
      if (b == 28 || b >= 32) {
        std::optional<double> v;
        if (b == 28) {
          if (auto w = read_be(cs, i + 1, 2)) v = static_cast<std::int16_t>(*w);
          i += 3;
        } else if (b <= 246) {
          v = b - 139;
          i += 1;
        } else if (b <= 254) {
          if (i + 1 < cs.size()) {
            v = b <= 250 ? (b - 247) * 256 + cs[i + 1] + 108 : -(b - 251) * 256 - cs[i + 1] - 108;
          }
          i += 2;
        } else {
          if (auto w = read_be(cs, i + 1, 4)) v = static_cast<std::int32_t>(*w) / 65536.0;
          i += 5;
        }
        if (!v || stack_.size() >= most) return Step::Failed;
        stack_.push_back({*v, true});
        continue;
      }
      ++i;
      int op = b;
      if (b == 12) {
        if (i >= cs.size()) return Step::Failed;
        op = kEscaped + cs[i++];
      }
      switch (op) {
        case 1:   // hstem
        case 3:   // vstem
        case 18:  // hstemhm
        case 23:  // vstemhm
          if (!stems(stack_.size() / 2)) return Step::Failed;
          stack_.clear();
          break;
        case 19:    // hintmask
        case 20: {  // cntrmask: the vstems before it may be left implicit
          if (!stems(stack_.size() / 2)) return Step::Failed;
          stack_.clear();
          const std::uint64_t mask = (stems_ + 7) / 8;
          if (cs.size() - i < mask) return Step::Failed;
          i += mask;
          cost.work += mask;
          break;
        }
        case 4:   // vmoveto
        case 21:  // rmoveto
        case 22:  // hmoveto
          ++cost.contours;
          ++cost.points;
          stack_.clear();
          break;
        case 5:  // rlineto
          segments(stack_.size() / 2, 0);
          break;
        case 6:  // hlineto
        case 7:  // vlineto
          segments(stack_.size(), 0);
          break;
        case 8:  // rrcurveto
          segments(0, stack_.size() / 6);
          break;
        case 24:  // rcurveline
          segments(1, stack_.size() >= 2 ? (stack_.size() - 2) / 6 : 0);
          break;
        case 25:  // rlinecurve
          segments(stack_.size() >= 6 ? (stack_.size() - 6) / 2 : 0, 1);
          break;
        case 26:  // vvcurveto
        case 27:  // hhcurveto
        case 30:  // vhcurveto
        case 31:  // hvcurveto
          segments(0, stack_.size() / 4);
          break;
        case kEscaped + 34:  // hflex
        case kEscaped + 35:  // flex
        case kEscaped + 36:  // hflex1
        case kEscaped + 37:  // flex1
          segments(0, 2);
          break;
        case 10:    // callsubr
        case 29: {  // callgsubr
          const Index& subrs = op == 10 ? local_.subrs : font_.global_subrs;
          if (stack_.empty() || !stack_.back().known || depth + 1 > kMaxSubrDepth) {
            return Step::Failed;
          }
          const double n = stack_.back().v + static_cast<double>(subrs.bias());
          stack_.pop_back();
          if (!(n >= 0) || n >= static_cast<double>(subrs.count)) return Step::Failed;
          const auto body = subrs.at(static_cast<std::uint32_t>(n));
          if (!body) return Step::Failed;
          const Step step = run(*body, depth + 1);
          if (step != Step::Returned) return step;
          break;
        }
        case 11:  // return
          if (font_.cff2) return Step::Failed;
          return depth == 0 ? Step::Ended : Step::Returned;
        case 14:  // endchar; with four more operands it composes an accented character
          if (font_.cff2 || stack_.size() >= 4) return Step::Failed;
          return Step::Ended;
        case 15:  // vsindex
          if (!font_.cff2 || stack_.empty() || !stack_.back().known) return Step::Failed;
          if (stack_.back().v < 0 || stack_.back().v >= font_.region_counts.size()) {
            return Step::Failed;
          }
          vsindex_ = static_cast<std::uint32_t>(stack_.back().v);
          stack_.clear();
          break;
        case 16:  // blend: n values, n × regions deltas and n leave n values
          if (!blend()) return Step::Failed;
          break;
        case kEscaped + 0:  // dotsection
          if (font_.cff2) return Step::Failed;
          stack_.clear();
          break;
        default:
          if (font_.cff2 || !arithmetic(op)) return Step::Failed;
          break;
      }
    }
    return depth == 0 ? Step::Ended : Step::Returned;
  }

  GlyphCost cost;

 private:
  bool stems(std::size_t added) {
    stems_ += added;
    return stems_ <= kMaxStems;
  }

  void segments(std::uint64_t lines, std::uint64_t curves) {
    cost.points += lines + 3 * curves;
    stack_.clear();
  }

  bool blend() {
    if (stack_.empty() || !stack_.back().known || vsindex_ >= font_.region_counts.size()) {
      return false;
    }
    const double n = stack_.back().v;
    const std::uint64_t regions = font_.region_counts[vsindex_];
    if (!(n >= 0) || n > static_cast<double>(stack_.size())) return false;
    const auto values = static_cast<std::uint64_t>(n);
    if (values * (regions + 1) + 1 > stack_.size()) return false;
    stack_.resize(stack_.size() - 1 - values * regions);
    for (std::size_t k = stack_.size() - values; k < stack_.size(); ++k) stack_[k].known = false;
    cost.work += values * regions;
    return true;
  }

  /// The arithmetic and storage operators of CFF: their results are not computed, only
  /// marked unknown; false for an operator that is not one or lacks its operands.
  bool arithmetic(int op) {
    const auto take = [&](std::size_t n) {
      if (stack_.size() < n) return false;
      stack_.resize(stack_.size() - n);
      return true;
    };
    const auto unknown = [&] { stack_.push_back({0, false}); };
    // Takes `n` operands and leaves one unknown result.
    const auto replace = [&](std::size_t n) {
      if (!take(n)) return false;
      unknown();
      return true;
    };
    switch (op - kEscaped) {
      case 5:   // not
      case 9:   // abs
      case 14:  // neg
      case 21:  // get
      case 26:  // sqrt
        return replace(1);
      case 3:   // and
      case 4:   // or
      case 10:  // add
      case 11:  // sub
      case 12:  // div
      case 15:  // eq
      case 24:  // mul
        return replace(2);
      case 18:  // drop
        return take(1);
      case 20:  // put
        return take(2);
      case 22:  // ifelse
        return replace(4);
      case 23:  // random
        if (stack_.size() >= kCffStack) return false;
        unknown();
        return true;
      case 27:  // dup
        if (stack_.empty() || stack_.size() >= kCffStack) return false;
        stack_.push_back(stack_.back());
        return true;
      case 28:  // exch
        if (stack_.size() < 2) return false;
        std::swap(stack_[stack_.size() - 1], stack_[stack_.size() - 2]);
        return true;
      case 29: {  // index
        if (stack_.size() < 2) return false;
        const Value i = stack_.back();
        stack_.pop_back();
        if (!i.known) {
          unknown();
        } else if (i.v < 0) {
          stack_.push_back(stack_.back());
        } else if (i.v < static_cast<double>(stack_.size())) {
          stack_.push_back(stack_[stack_.size() - 1 - static_cast<std::size_t>(i.v)]);
        } else {
          return false;
        }
        return true;
      }
      case 30:  // roll: every value it may move becomes unknown
        if (!take(2)) return false;
        for (Value& v : stack_) v.known = false;
        cost.work += stack_.size();
        return true;
      default:
        return false;
    }
  }

  const Outlines::Font& font_;
  const Private& local_;
  std::uint32_t vsindex_ = 0;
  std::uint64_t stems_ = 0;
  std::vector<Value> stack_;
};

}  // namespace

std::optional<Outlines> Outlines::open(std::span<const std::uint8_t> table, bool cff2) {
  auto font = std::make_shared<Font>();
  font->table = table;
  font->cff2 = cff2;
  const auto major = read_be(table, 0, 1);
  const auto header_size = read_be(table, 2, 1);
  if (!major || !header_size || *major != (cff2 ? 2u : 1u)) return std::nullopt;

  std::optional<Dict> top;
  std::optional<Index> global;
  if (cff2) {
    const auto length = read_be(table, 3, 2);
    if (!length || *header_size + *length > table.size()) return std::nullopt;
    top = read_dict(table.subspan(*header_size, *length));
    global = read_index(table, *header_size + *length, true);
  } else {
    const auto names = read_index(table, *header_size, false);
    if (!names) return std::nullopt;
    const auto tops = read_index(table, names->end, false);
    if (!tops) return std::nullopt;
    const auto strings = read_index(table, tops->end, false);
    if (!strings) return std::nullopt;
    global = read_index(table, strings->end, false);
    if (const auto first = tops->at(0)) top = read_dict(*first);
  }
  if (!top || !global) return std::nullopt;
  font->global_subrs = *global;

  if (const auto* type = operands_of(*top, kOpCharstringType)) {
    if (whole(*type, 0) != 2u) return std::nullopt;
  }
  const auto* charstrings = operands_of(*top, kOpCharStrings);
  if (charstrings == nullptr) return std::nullopt;
  const auto charstrings_at = whole(*charstrings, 0);
  if (!charstrings_at) return std::nullopt;
  const auto index = read_index(table, *charstrings_at, cff2);
  if (!index) return std::nullopt;
  font->charstrings = *index;

  const bool font_dicts = cff2 || operands_of(*top, kOpRos) != nullptr;
  if (font_dicts) {
    const auto* array = operands_of(*top, kOpFdArray);
    if (array == nullptr) return std::nullopt;
    const auto array_at = whole(*array, 0);
    if (!array_at) return std::nullopt;
    const auto dicts = read_index(table, *array_at, cff2);
    if (!dicts || dicts->count == 0) return std::nullopt;
    for (std::uint32_t i = 0; i < dicts->count; ++i) {
      const auto bytes = dicts->at(i);
      if (!bytes) return std::nullopt;
      const auto dict = read_dict(*bytes);
      if (!dict) return std::nullopt;
      auto p = read_private(table, *dict, cff2);
      if (!p) return std::nullopt;
      font->privates.push_back(std::move(*p));
    }
    if (const auto* select = operands_of(*top, kOpFdSelect)) {
      font->fd_select = whole(*select, 0);
      if (!font->fd_select) return std::nullopt;
    } else if (font->privates.size() != 1) {
      return std::nullopt;
    }
  } else {
    auto p = read_private(table, *top, cff2);
    if (!p) return std::nullopt;
    font->privates.push_back(std::move(*p));
  }
  if (cff2) {
    if (const auto* store = operands_of(*top, kOpVstore)) {
      const auto at = whole(*store, 0);
      if (!at) return std::nullopt;
      auto regions = read_region_counts(table, *at);
      if (!regions) return std::nullopt;
      font->region_counts = std::move(*regions);
    }
  }
  return Outlines(std::move(font));
}

std::optional<GlyphCost> Outlines::cost(std::uint32_t gid) const {
  const auto charstring = font_->charstrings.at(gid);
  const auto fd = font_->fd_of(gid);
  if (!charstring || !fd) return std::nullopt;
  Walk walk(*font_, font_->privates[*fd]);
  if (walk.run(*charstring, 0) == Step::Failed) return std::nullopt;
  return walk.cost;
}

}  // namespace client::fonts::cff
