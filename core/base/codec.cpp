#include "core/base/codec.h"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orrvik_core::proto {

namespace {

/// Decodes varints into `out` while 16 bytes remain from `pos` (that is, while `pos` is at
/// most `fast_end`), each with `Quick::decode`; stops early where it declines one. Answers
/// how many it decoded, `pos` moved past them. Inlined into each kernel's own function, so
/// that the BMI2 one is compiled for BMI2 as a whole.
template <class Quick>
[[gnu::always_inline]] inline std::size_t quick_run(const std::uint8_t* base, std::size_t& at,
                                                    std::size_t fast_end,
                                                    std::span<std::uint64_t> out) {
  // A local position: `out` could alias `at`, which would keep it in memory.
  std::size_t pos = at;
  std::size_t i = 0;
  while (i < out.size() && pos <= fast_end) {
    // No varint is longer than 10 bytes: this many fit before the quick form's end
    // without checking the position after each.
    const std::size_t end = i + std::min(out.size() - i, (fast_end - pos) / 10 + 1);
    for (; i < end; ++i) {
      const unsigned len = Quick::decode(base + pos, out[i]);
      if (len == 0) [[unlikely]] {
        at = pos;
        return i;
      }
      pos += len;
    }
  }
  at = pos;
  return i;
}

struct PortableQuick {
  static unsigned decode(const std::uint8_t* p, std::uint64_t& v) {
    return varint_detail::quick_u64(p, v);
  }
};

std::size_t quick_run_portable(const std::uint8_t* base, std::size_t& pos, std::size_t fast_end,
                               std::span<std::uint64_t> out) {
  return quick_run<PortableQuick>(base, pos, fast_end, out);
}

#if defined(__x86_64__)
constexpr std::uint64_t kGroupBits = 0x7F7F7F7F7F7F7F7Full;

/// `varint_detail::quick_u64` with pext gathering the groups: the same values, lengths and
/// declines.
struct PextQuick {
  [[gnu::target("bmi,bmi2")]] static unsigned decode(const std::uint8_t* p, std::uint64_t& v) {
    const std::uint64_t lo = load_le<std::uint64_t>(std::span(p, 8));
    const std::uint64_t stops = ~lo & 0x8080808080808080ull;
    if (stops != 0) {
      // 1 to 8 bytes: the groups of the bytes up to the first without its high bit.
      const unsigned len = static_cast<unsigned>(_tzcnt_u64(stops)) / 8 + 1;
      v = _pext_u64(lo, _bzhi_u64(kGroupBits, 8 * len));
      return len;
    }
    // 9 or 10 bytes. The ninth and tenth bytes as one number: a tenth byte is there when the
    // ninth has its high bit, and then it may only be 00 or 01 (the number below 0x200).
    const std::uint64_t high = load_le<std::uint16_t>(std::span(p + 8, 2));
    const std::uint64_t tenth = (high >> 7) & 1;
    if (tenth != 0 && high >= 0x200) [[unlikely]]
      return 0;
    // Bits 56-62 from the ninth byte's group, bit 63 from the tenth byte's low bit.
    v = _pext_u64(lo, kGroupBits) | (_pext_u64(high, 0x7F | (tenth << 8)) << 56);
    return static_cast<unsigned>(9 + tenth);
  }
};

/// The bytes that end a varint (high bit clear) among the 64 at `p`, as the bits of a word.
inline std::uint64_t stop_bits(const std::uint8_t* p) {
  std::uint64_t going = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    going |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)))
             << (16 * k);
  }
  return ~going;
}

/// Bytes a window of `ends_run` reads from its start: 64 for its stop bits, and up to 10
/// from the last of them for a varint starting there.
constexpr std::size_t kWindowReach = 80;

/// Varints `ends_run` decodes from each window: 64 bytes hold the ends of at least 6
/// varints of at most 10 bytes. A fixed count keeps the loop's branches predictable.
constexpr std::size_t kPerWindow = 6;

/// `quick_run` with pext, `kPerWindow` varints from a window of 64 bytes at a time while
/// `kWindowReach` bytes remain from it (`pos` at most `window_end`): the window's stop bits
/// give each varint's start at once, so each is decoded without waiting for the length of
/// the one before (which makes the one-at-a-time loop a chain of load, count and add per
/// varint). Declines where `PextQuick` does: a varint longer than 10 bytes or a tenth byte
/// above 0x01.
[[gnu::target("bmi,bmi2")]] [[gnu::always_inline]] inline std::size_t ends_run(
    const std::uint8_t* base, std::size_t& at, std::size_t window_end,
    std::span<std::uint64_t> out) {
  std::size_t pos = at;
  std::size_t i = 0;
  const std::size_t n = out.size();
  while (n - i >= kPerWindow && pos <= window_end) {
    const std::uint8_t* const p = base + pos;
    std::uint64_t ends = stop_bits(p);
    unsigned start = 0;
#pragma GCC unroll 6
    for (std::size_t k = 0; k < kPerWindow; ++k) {
      // No end left reads as 64: a length past 10.
      const unsigned end = static_cast<unsigned>(_tzcnt_u64(ends));
      const unsigned len = end + 1 - start;
      const std::uint8_t* const q = p + start;
      if (len > 10 || (len == 10 && q[9] > 0x01)) [[unlikely]] {
        at = pos + start;
        return i + k;
      }
      const std::uint64_t lo = load_le<std::uint64_t>(std::span(q, 8));
      const std::uint64_t high = load_le<std::uint16_t>(std::span(q + 8, 2));
      // bzhi keeps the whole mask for an index of 64 or more: the groups of the first
      // min(len, 8) bytes from `lo`, those of the ninth and tenth from `high` (a tenth byte
      // is 00 or 01 here, so its group is its low bit, landing on bit 63).
      const unsigned bits = 8 * len;
      out[i + k] = _pext_u64(lo, _bzhi_u64(kGroupBits, bits)) |
                   (_pext_u64(high, _bzhi_u64(0x7F7F, bits > 64 ? bits - 64 : 0)) << 56);
      start = end + 1;
      ends = _blsr_u64(ends);
    }
    i += kPerWindow;
    pos += start;
  }
  at = pos;
  return i;
}

[[gnu::target("bmi,bmi2")]] std::size_t quick_run_pext(const std::uint8_t* base, std::size_t& pos,
                                                       std::size_t fast_end,
                                                       std::span<std::uint64_t> out) {
  std::size_t i = 0;
  // fast_end is the input's size less 16.
  if (fast_end + 16 >= kWindowReach) {
    i = ends_run(base, pos, fast_end + 16 - kWindowReach, out);
    // Stopped with a window and a window's varints left: declined, as the one-at-a-time
    // form declines the same varint.
    if (out.size() - i >= kPerWindow && pos + kWindowReach <= fast_end + 16) return i;
  }
  return i + quick_run<PextQuick>(base, pos, fast_end, out.subspan(i));
}

bool has_bmi2() {
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

/// Whether pext is microcoded here: on AMD's processors before family 19h (and Hygon's, of
/// the same design) it takes a step per mask bit, slower than the shifts by far.
bool slow_pext() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return true;
  const bool amd = ebx == signature_AMD_ebx && ecx == signature_AMD_ecx && edx == signature_AMD_edx;
  // "HygonGenuine"
  const bool hygon = ebx == 0x6f677948u && ecx == 0x656e6975u && edx == 0x6e65476eu;
  if (hygon) return true;
  if (!amd) return false;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return true;
  unsigned family = (eax >> 8) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  return family < 0x19;
}
#endif

}  // namespace

bool varint_kernel_runs(VarintKernel kernel) {
  switch (kernel) {
    case VarintKernel::Portable:
      return true;
    case VarintKernel::Pext:
#if defined(__x86_64__)
      return has_bmi2();
#else
      return false;
#endif
  }
  return false;
}

VarintKernel varint_kernel() {
#if defined(__x86_64__)
  static const VarintKernel chosen =
      has_bmi2() && !slow_pext() ? VarintKernel::Pext : VarintKernel::Portable;
  return chosen;
#else
  return VarintKernel::Portable;
#endif
}

bool Reader::varint_u64_run(std::span<std::uint64_t> out, VarintKernel kernel) {
  std::size_t i = 0;
  if (!failed_ && in_.size() >= 16) {
    const std::size_t fast_end = in_.size() - 16;
#if defined(__x86_64__)
    if (kernel == VarintKernel::Pext && varint_kernel_runs(kernel)) {
      i = quick_run_pext(in_.data(), pos_, fast_end, out);
    } else {
      i = quick_run_portable(in_.data(), pos_, fast_end, out);
    }
#else
    (void)kernel;
    i = quick_run_portable(in_.data(), pos_, fast_end, out);
#endif
  }
  // The last varints, and any the quick form declines, one at a time.
  for (; i < out.size(); ++i) {
    if (!varint(out[i], 10, 0x01)) return false;
  }
  return true;
}

}  // namespace orrvik_core::proto
