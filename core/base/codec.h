// The compact binary encoding: one generic, field-order codec for every message and
// stored record. A type declares its fields once and both directions follow:
//
//   struct ChunkPos {
//     std::int32_t x, y, z;
//     static constexpr Fields<&ChunkPos::x, &ChunkPos::y, &ChunkPos::z> fields{};
//   };
//
// Byte forms, by C++ type:
//   uint8_t, int8_t    1 raw byte                bool       1 byte, 00 or 01
//   uint16/32/64_t     LEB128 varint (<=3/5/10)  int32/64_t zigzag, then varint
//   float / double     IEEE bits, little-endian  std::string  count, UTF-8 bytes
//   std::vector<T>     count, then items         std::array<T, N>  N items, no count
//   std::optional<T>   tag 00 | 01 T             std::variant<..>  u32 index, then fields
//   std::tuple<..>     elements in order         record     `fields` in order
//   enum E             u32 index, refused when not below `variant_count(E{})` (found by ADL)
// A field with its own form is a type with `void encode(Writer&) const` and
// `static bool decode(Reader&, T&)`.
//
// Decoding borrows the input, checks every length against what is left before it
// allocates, and stops at the first error (kept in the reader; the value is discarded).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"
#include "core/base/little_endian.h"
#include "core/base/utf8.h"
#include "core/base/decode_error.h"

namespace orrvik_core::proto {

/// The most that a declared count may make a decoder reserve up front.
inline constexpr std::size_t kMaxReserveBytes = 1u << 20;

/// Appends encoded values to a growable buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void bytes(std::span<const std::uint8_t> b) {
    // resize + memcpy rather than a range insert: GCC 12 at -O3 warns falsely
    // (-Wstringop-overflow) on a range insert into a vector it sees empty.
    if (b.empty()) return;
    const std::size_t at = out_.size();
    out_.resize(at + b.size());
    std::memcpy(out_.data() + at, b.data(), b.size());
  }
  void varint(std::uint64_t v) {
    std::uint8_t tmp[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    tmp[n++] = static_cast<std::uint8_t>(v);
    out_.insert(out_.end(), tmp, tmp + n);
  }
  template <class U>
  void little_endian(U v) {
    // Written by hand into a local array: GCC 12 -O3 reports false overflows for the shared
    // append_le once inlined into the record encoders.
    std::uint8_t tmp[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), tmp, tmp + sizeof(U));
  }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

/// The quick forms of u64 varint decoding, for a varint with 16 readable bytes from its start.
namespace varint_detail {

/// The 7-bit groups of the eight bytes of `x` (low byte first, high bits clear) joined into
/// 56 bits. The first step moves the upper byte of each 16-bit lane down one bit by taking
/// half of it away (b·2^8 − b·2^7 = b·2^7): one subtraction where masking both bytes and
/// joining them takes two masks and an or.
inline std::uint64_t join_groups(std::uint64_t x) {
  x -= (x & 0x7F007F007F007F00ull) >> 1;
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
  return (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
}
/// `join_groups` of any eight bytes: their high bits are ignored.
inline std::uint64_t compact_groups(std::uint64_t x) {
  return join_groups(x & 0x7F7F7F7F7F7F7F7Full);
}
/// Decodes the u64 varint at `p`, which has 16 readable bytes, into `v` and answers its
/// length; answers 0 for a tenth byte above 0x01, leaving the refusal to `varint`.
inline unsigned quick_u64(const std::uint8_t* p, std::uint64_t& v) {
  const std::uint64_t lo = load_le<std::uint64_t>(std::span(p, 8));
  const std::uint64_t stops = ~lo & 0x8080808080808080ull;
  if (stops != 0) {
    // 1 to 8 bytes: the bytes up to the first without its high bit.
    const unsigned len = static_cast<unsigned>(std::countr_zero(stops)) / 8 + 1;
    v = compact_groups(len == 8 ? lo : lo & ((std::uint64_t{1} << (8 * len)) - 1));
    return len;
  }
  // 9 or 10 bytes, without a branch between the two.
  const std::uint64_t b8 = p[8];
  const std::uint64_t b9 = p[9];
  const std::uint64_t tenth = b8 >> 7;
  if (tenth != 0 && b9 > 0x01) [[unlikely]]
    return 0;
  // Every byte of `lo` has its high bit set here: the xor clears them.
  v = join_groups(lo ^ 0x8080808080808080ull) | ((b8 & 0x7F) << 56) | ((b9 * tenth) << 63);
  return static_cast<unsigned>(9 + tenth);
}

}  // namespace varint_detail

/// How the quick form of `Reader::varint_u64_run` joins the 7-bit groups of a varint: with
/// shifts and masks, or with BMI2's pext (one instruction for eight groups).
enum class VarintKernel : std::uint8_t { Portable, Pext };

/// Whether this processor can run `kernel` (Pext: BMI1 and BMI2).
[[nodiscard]] bool varint_kernel_runs(VarintKernel kernel);
/// The kernel `Reader::varint_u64_run` uses here: Pext where it runs and its pext is not
/// microcoded (AMD before family 19h and Hygon take hundreds of cycles for one), else
/// Portable. Chosen once.
[[nodiscard]] VarintKernel varint_kernel();

/// Reads encoded values from a borrowed slice. The first failure sticks: later reads
/// fail at once, and `error()` names the first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool failed() const { return failed_; }
  const DecodeError& error() const { return error_; }

  /// Records `e` as the failure (keeping the first) and returns false.
  bool fail(DecodeError e) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(e);
    }
    return false;
  }

  bool byte(std::uint8_t& b) {
    if (failed_) return false;
    if (pos_ >= in_.size()) return fail(decode_error::UnexpectedEnd{});
    b = in_[pos_++];
    return true;
  }
  /// Borrows the next `n` bytes without copying.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (failed_) return false;
    if (n > remaining()) return fail(decode_error::UnexpectedEnd{});
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  /// Reads a varint of at most `max_bytes` bytes whose last allowed byte is at most
  /// `last_max`.
  bool varint(std::uint64_t& v, unsigned max_bytes, std::uint8_t last_max) {
    // Most varints are one byte (slot contents, counts, tags): those are read inline, the
    // rest by a call.
    if (!failed_ && max_bytes > 1 && pos_ < in_.size() && in_[pos_] < 0x80) [[likely]] {
      v = in_[pos_++];
      return true;
    }
    return varint_long(v, max_bytes, last_max);
  }
  /// `varint` beyond its one-byte case.
  [[gnu::noinline]] bool varint_long(std::uint64_t& v, unsigned max_bytes,
                                     std::uint8_t last_max) {
    if (failed_) return false;
    std::uint64_t result = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= in_.size()) return fail(decode_error::UnexpectedEnd{});
      const std::uint8_t b = in_[pos_++];
      if (i + 1 == max_bytes && b > last_max) return fail(decode_error::BadVarint{});
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        v = result;
        return true;
      }
    }
    return fail(decode_error::BadVarint{});  // unreachable: the last byte's check covers it
  }
  /// Reads a u64 varint (at most 10 bytes, the last at most 0x01), as `varint` does with
  /// those limits and with the same errors. While 16 bytes remain, the varint is decoded
  /// from one 8-byte load without a loop over its bytes: the index words of a chunk are
  /// mostly 9 or 10 bytes long.
  bool varint_u64(std::uint64_t& v) {
    if (!failed_ && in_.size() - pos_ >= 16) {
      if (const unsigned len = varint_detail::quick_u64(in_.data() + pos_, v); len != 0)
          [[likely]] {
        pos_ += len;
        return true;
      }
    }
    return varint(v, 10, 0x01);
  }
  /// Reads `out.size()` u64 varints into `out`, as that many `varint_u64` calls would,
  /// keeping the position in a register while 16 bytes remain.
  bool varint_u64_run(std::span<std::uint64_t> out) { return varint_u64_run(out, varint_kernel()); }
  /// `varint_u64_run` with the given kernel (Portable where this processor cannot run it):
  /// every kernel reads the same values and refuses the same input.
  bool varint_u64_run(std::span<std::uint64_t> out, VarintKernel kernel);
  /// Reads `out.size()` unsigned varints when each of them is one byte (below 0x80), as one
  /// pass that widens the bytes and checks them together. Reads nothing and answers false
  /// otherwise (having written into `out`), so that the caller decodes them one by one.
  template <class U, std::size_t Extent>
  bool one_byte_run(std::span<U, Extent> out) {
    const std::size_t n = out.size();
    if (failed_ || n > remaining()) return false;
    const std::uint8_t* const p = in_.data() + pos_;
    std::uint8_t high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      high |= p[i];
      out[i] = p[i];
    }
    if (high >= 0x80) return false;
    pos_ += n;
    return true;
  }
  template <class U>
  bool little_endian(U& v) {
    std::span<const std::uint8_t> raw;
    if (!take(sizeof(U), raw)) return false;
    v = load_le<U>(raw);
    return true;
  }
  /// Reads a length or count (u64 varint).
  bool count(std::uint64_t& n) { return varint(n, 10, 0x01); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  DecodeError error_{decode_error::UnexpectedEnd{}};
};

// ---------------------------------------------------------------------------
// Traits

template <class T>
concept Record = requires {
  T::fields;
};

template <class T>
concept CustomForm = requires(const T& t, Writer& w, Reader& r, T& out) {
  t.encode(w);
  { T::decode(r, out) } -> std::same_as<bool>;
};

template <class E>
concept CountedEnum = std::is_enum_v<E> && requires(E e) {
  { variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

template <class T>
inline constexpr bool kDependentFalse = false;

// ---------------------------------------------------------------------------
// Encoding

template <class T>
void encode_into(Writer& w, const T& v);

namespace detail {

/// Compiles only when a record's `fields` names as many members as the record has: a
/// structured binding with one name per listed field must decompose it exactly, so a
/// member left out of `fields` can never silently vanish from the wire or the database.
/// (A compile error "only N names provided" or "decomposes into M elements" here means
/// the record's `fields` and its members differ.)
template <class T>
void fields_cover_members(T& v) {
  constexpr std::size_t n = std::remove_cvref_t<decltype(T::fields)>::size;
  static_assert(n <= 32, "extend fields_cover_members for records this large");
  if constexpr (n == 0) {
    static_assert(std::is_empty_v<T>, "a record with members lists none in `fields`");
  } else if constexpr (n == 1) {
    [[maybe_unused]] auto& [m0] = v;
  } else if constexpr (n == 2) {
    [[maybe_unused]] auto& [m0, m1] = v;
  } else if constexpr (n == 3) {
    [[maybe_unused]] auto& [m0, m1, m2] = v;
  } else if constexpr (n == 4) {
    [[maybe_unused]] auto& [m0, m1, m2, m3] = v;
  } else if constexpr (n == 5) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4] = v;
  } else if constexpr (n == 6) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5] = v;
  } else if constexpr (n == 7) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6] = v;
  } else if constexpr (n == 8) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7] = v;
  } else if constexpr (n == 9) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8] = v;
  } else if constexpr (n == 10) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9] = v;
  } else if constexpr (n == 11) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10] = v;
  } else if constexpr (n == 12) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = v;
  } else if constexpr (n == 13) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = v;
  } else if constexpr (n == 14) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13] = v;
  } else if constexpr (n == 15) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14] = v;
  } else if constexpr (n == 16) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15] =
        v;
  } else if constexpr (n == 17) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16] = v;
  } else if constexpr (n == 18) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17] = v;
  } else if constexpr (n == 19) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18] = v;
  } else if constexpr (n == 20) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19] = v;
  } else if constexpr (n == 21) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20] = v;
  } else if constexpr (n == 22) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21] = v;
  } else if constexpr (n == 23) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22] = v;
  } else if constexpr (n == 24) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23] = v;
  } else if constexpr (n == 25) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24] = v;
  } else if constexpr (n == 26) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25] = v;
  } else if constexpr (n == 27) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26] = v;
  } else if constexpr (n == 28) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27] = v;
  } else if constexpr (n == 29) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28] = v;
  } else if constexpr (n == 30) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29] =
        v;
  } else if constexpr (n == 31) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29,
                            m30] = v;
  } else if constexpr (n == 32) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15,
                            m16, m17, m18, m19, m20, m21, m22, m23, m24, m25, m26, m27, m28, m29,
                            m30, m31] = v;
  }
}

/// Taking the address instantiates the check once per record.
template <class T>
inline constexpr auto kFieldsChecked = &fields_cover_members<T>;

template <class T>
void encode_record(Writer& w, const T& v) {
  static_assert(kFieldsChecked<T> != nullptr);
  [&]<auto... Members>(Fields<Members...>) {
    (encode_into(w, v.*Members), ...);
  }
  (T::fields);
}

}  // namespace detail

template <class T>
void encode_into(Writer& w, const T& v) {
  if constexpr (CustomForm<T>) {
    v.encode(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.byte(v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    w.byte(static_cast<std::uint8_t>(v));
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    w.varint(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    const auto u = static_cast<std::uint32_t>(v);
    w.varint(static_cast<std::uint32_t>((u << 1) ^ static_cast<std::uint32_t>(v >> 31)));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    const auto u = static_cast<std::uint64_t>(v);
    w.varint((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
  } else if constexpr (std::is_same_v<T, float>) {
    w.little_endian(std::bit_cast<std::uint32_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.little_endian(std::bit_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.varint(v.size());
    w.bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  } else if constexpr (is_vector<T>::value) {
    w.varint(v.size());
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.bytes(v);
    } else {
      for (const auto& item : v) encode_into(w, item);
    }
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      w.bytes(v);
    } else {
      for (const auto& item : v) encode_into(w, item);
    }
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      w.byte(1);
      encode_into(w, *v);
    } else {
      w.byte(0);
    }
  } else if constexpr (is_variant<T>::value) {
    w.varint(v.index());
    std::visit([&](const auto& alt) { encode_into(w, alt); }, v);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... e) { (encode_into(w, e), ...); }, v);
  } else if constexpr (CountedEnum<T>) {
    w.varint(static_cast<std::uint32_t>(v));
  } else if constexpr (Record<T>) {
    detail::encode_record(w, v);
  } else {
    static_assert(kDependentFalse<T>, "type has no compact encoding");
  }
}

/// Appends the encoding of `v` to `out`.
template <class T>
void encode_append(std::vector<std::uint8_t>& out, const T& v) {
  Writer w(out);
  encode_into(w, v);
}

/// The encoding of `v` in a new buffer.
template <class T>
std::vector<std::uint8_t> encode_to_vec(const T& v) {
  std::vector<std::uint8_t> out;
  encode_append(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

template <class T>
bool decode_into(Reader& r, T& out);

namespace detail {

template <class T>
bool decode_record(Reader& r, T& v) {
  static_assert(kFieldsChecked<T> != nullptr);
  return [&]<auto... Members>(Fields<Members...>) {
    return (decode_into(r, v.*Members) && ...);
  }
  (T::fields);
}

template <class V, std::size_t I>
bool decode_alternative(Reader& r, V& out) {
  std::variant_alternative_t<I, V> alt{};
  if (!decode_into(r, alt)) return false;
  out.template emplace<I>(std::move(alt));
  return true;
}

template <class V, std::size_t... I>
bool decode_variant(Reader& r, V& out, std::uint64_t index, std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, V&);
  static constexpr Fn kTable[] = {&decode_alternative<V, I>...};
  return kTable[index](r, out);
}

/// How many items a declared count may reserve: never more than 1 MiB, nothing
/// when the count is larger than the input left.
template <class Item>
std::size_t reserve_for(std::uint64_t count, std::size_t remaining) {
  if (count > remaining) return 0;
  const std::uint64_t cap = kMaxReserveBytes / sizeof(Item);
  return static_cast<std::size_t>(count < cap ? count : cap);
}

}  // namespace detail

template <class T>
bool decode_into(Reader& r, T& out) {
  if constexpr (CustomForm<T>) {
    return T::decode(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b = 0;
    if (!r.byte(b)) return false;
    if (b > 1) return r.fail(decode_error::BadBool{});
    out = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.byte(out);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    std::uint8_t b = 0;
    if (!r.byte(b)) return false;
    out = static_cast<std::int8_t>(b);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    std::uint64_t v = 0;
    if (!r.varint(v, 3, 0x03)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    std::uint64_t v = 0;
    if (!r.varint(v, 5, 0x0F)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.varint_u64(out);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    std::uint64_t v = 0;
    if (!r.varint(v, 5, 0x0F)) return false;
    const auto u = static_cast<std::uint32_t>(v);
    out = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    std::uint64_t u = 0;
    if (!r.varint(u, 10, 0x01)) return false;
    out = static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    std::uint32_t bits = 0;
    if (!r.little_endian(bits)) return false;
    out = std::bit_cast<float>(bits);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits = 0;
    if (!r.little_endian(bits)) return false;
    out = std::bit_cast<double>(bits);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::uint64_t n = 0;
    std::span<const std::uint8_t> raw;
    if (!r.count(n)) return false;
    if (n > r.remaining()) return r.fail(decode_error::UnexpectedEnd{});
    if (!r.take(static_cast<std::size_t>(n), raw)) return false;
    if (!is_valid_utf8(raw)) return r.fail(decode_error::BadUtf8{});
    out.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return true;
  } else if constexpr (is_vector<T>::value) {
    using Item = typename T::value_type;
    std::uint64_t n = 0;
    if (!r.count(n)) return false;
    out.clear();
    if constexpr (std::is_same_v<Item, std::uint8_t>) {
      std::span<const std::uint8_t> raw;
      if (n > r.remaining()) return r.fail(decode_error::UnexpectedEnd{});
      if (!r.take(static_cast<std::size_t>(n), raw)) return false;
      out.assign(raw.begin(), raw.end());
      return true;
    } else if constexpr (std::is_same_v<Item, std::uint64_t>) {
      // Grown a bounded step at a time, as a hostile count may exceed the input. One spare
      // place beyond a single step: a packed array taking the words over pads them with one
      // more, which then needs no new allocation.
      constexpr std::size_t kStep = 4096;
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kStep)) + 1);
      // Decoded a batch at a time into the stack and appended, so that the vector's places
      // are written once instead of zeroed first.
      std::array<std::uint64_t, 64> batch;
      while (out.size() < n) {
        const auto step = static_cast<std::size_t>(
            std::min<std::uint64_t>(n - out.size(), batch.size()));
        if (!r.varint_u64_run(std::span(batch.data(), step))) return false;
        out.insert(out.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(step));
      }
      return true;
    } else {
      out.reserve(detail::reserve_for<Item>(n, r.remaining()));
      // Each item is decoded where it will stay; on a failure the value is discarded.
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!decode_into(r, out.emplace_back())) return false;
      }
      return true;
    }
  } else if constexpr (is_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      std::span<const std::uint8_t> raw;
      if (!r.take(out.size(), raw)) return false;
      std::memcpy(out.data(), raw.data(), raw.size());
      return true;
    } else {
      using Item = typename T::value_type;
      if constexpr (std::is_same_v<Item, std::uint16_t> || std::is_same_v<Item, std::uint32_t> ||
                    std::is_same_v<Item, std::uint64_t>) {
        // A fixed extent: the compiler knows the count and unrolls the run.
        if (r.one_byte_run(std::span<Item, std::tuple_size_v<T>>(out))) return true;
      }
      for (auto& item : out) {
        if (!decode_into(r, item)) return false;
      }
      return true;
    }
  } else if constexpr (is_optional<T>::value) {
    std::uint8_t tag = 0;
    if (!r.byte(tag)) return false;
    if (tag == 0) {
      out.reset();
      return true;
    }
    if (tag != 1) return r.fail(decode_error::BadOption{});
    typename T::value_type inner{};
    if (!decode_into(r, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_variant<T>::value) {
    std::uint64_t index = 0;
    if (!r.varint(index, 5, 0x0F)) return false;
    if (index >= std::variant_size_v<T>) return r.fail(decode_error::BadVariant{});
    return detail::decode_variant(r, out, index,
                                  std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (is_tuple<T>::value) {
    return std::apply([&](auto&... e) { return (decode_into(r, e) && ...); }, out);
  } else if constexpr (CountedEnum<T>) {
    std::uint64_t index = 0;
    if (!r.varint(index, 5, 0x0F)) return false;
    if (index >= static_cast<std::uint64_t>(variant_count(T{})))
      return r.fail(decode_error::BadVariant{});
    out = static_cast<T>(index);
    return true;
  } else if constexpr (Record<T>) {
    return detail::decode_record(r, out);
  } else {
    static_assert(kDependentFalse<T>, "type has no compact encoding");
  }
}

/// Decodes one `T` from the front of `r`.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_value(Reader& r) {
  T value{};
  if (!decode_into(r, value)) return std::unexpected(r.error());
  return value;
}

/// Decodes one `T` from the front of `bytes`; sets `consumed` to the bytes it used.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode_prefix(std::span<const std::uint8_t> bytes,
                                                          std::size_t* consumed = nullptr) {
  Reader r(bytes);
  auto value = decode_value<T>(r);
  if (consumed != nullptr) *consumed = r.position();
  return value;
}

}  // namespace orrvik_core::proto
