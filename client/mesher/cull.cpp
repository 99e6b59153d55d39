#include "client/mesher/cull.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace client::mesher {

namespace {

/// Bits v of the cells 0..47 of a slice row.
constexpr std::uint64_t kRowCells = (std::uint64_t{1} << kCells) - 1;

/// The four masks of one side, in the order of `Scratch::faced`.
using SideMasks = std::array<std::vector<std::uint64_t>*, 4>;

/// The rows of one slice: entry u is face row u, bit v for cell v.
using Rows = std::array<std::uint64_t, 48>;

/// Bits 0 and 49 of `words[0..47]`, as rows of bit v for word v: the cells of the chunks
/// before and after a row of column words.
void border_bits(const std::uint64_t* words, std::uint64_t& low, std::uint64_t& high) {
#if defined(__SSE2__)
  std::uint64_t l = 0, h = 0;
  for (std::size_t v = 0; v < 48; v += 16) {
    // Bit 0 to the sign of each word's low half and bit 49 to that of its high half, then
    // the sixteen signs of each packed down to bytes.
    __m128i lows[4], highs[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + v + 4 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + v + 4 * i + 2));
      lows[i] = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm_slli_epi64(a, 31)),
                                                _mm_castsi128_ps(_mm_slli_epi64(b, 31)),
                                                _MM_SHUFFLE(2, 0, 2, 0)));
      highs[i] = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm_slli_epi64(a, 14)),
                                                 _mm_castsi128_ps(_mm_slli_epi64(b, 14)),
                                                 _MM_SHUFFLE(3, 1, 3, 1)));
    }
    const auto signs = [](const __m128i (&x)[4]) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(
          _mm_packs_epi16(_mm_packs_epi32(x[0], x[1]), _mm_packs_epi32(x[2], x[3])))));
    };
    l |= signs(lows) << v;
    h |= signs(highs) << v;
  }
  low = l;
  high = h;
#else
  std::uint64_t l = 0, h = 0;
  for (std::size_t v = 0; v < 48; ++v) {
    l |= (words[v] & 1u) << v;
    h |= (words[v] >> 49 & 1u) << v;
  }
  low = l;
  high = h;
#endif
}

/// Two face rows side by side.
using Pair = std::uint64_t __attribute__((vector_size(16)));

Pair load(const std::uint64_t* at) {
  Pair p;
  std::memcpy(&p, at, sizeof p);
  return p;
}
void store(std::uint64_t* at, Pair p) { std::memcpy(at, &p, sizeof p); }

/// Slices −1..48 holding cells of a triple along an axis, as bits k + 1 (the layout of a
/// column word): every column word ORed. None for an absent triple.
std::uint64_t slices_of(const std::optional<Triple>& triple, int axis) {
  if (!triple) return 0;
  const std::uint64_t* columns = triple->axis(axis);
  Pair a{}, b{}, c{}, d{};
  for (std::size_t i = 0; i < kColumns; i += 8) {
    a |= load(columns + i);
    b |= load(columns + i + 2);
    c |= load(columns + i + 4);
    d |= load(columns + i + 6);
  }
  const Pair any = a | b | c | d;
  return any[0] | any[1];
}

/// The words of the triples along v that hold the rows of one axis's slices: slice k's row
/// u is word k·48 + u when `kAcross` (axis x, rows along y), else u·48 + k.
template <bool kAcross>
struct SliceRows {
  static std::size_t at(std::size_t k, std::size_t u) { return kAcross ? k * 48 + u : u * 48 + k; }
  /// Rows u and u + 1 of slice k of `words`, bit v for cell v.
  static Pair pair(const std::uint64_t* words, std::size_t k, std::size_t u) {
    Pair p;
    if constexpr (kAcross) {
      p = load(words + k * 48 + u);
    } else {
#if defined(__SSE2__)
      // Two words 48 apart straight into one register (a pair built in memory goes through
      // the stack).
      const __m128d low = _mm_castsi128_pd(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + u * 48 + k)));
      p = reinterpret_cast<Pair>(
          _mm_castpd_si128(_mm_loadh_pd(low, reinterpret_cast<const double*>(words + u * 48 + 48 + k))));
#else
      p = Pair{words[u * 48 + k], words[u * 48 + 48 + k]};
#endif
    }
    return (p >> 1) & kRowCells;
  }
  /// Rows `first` to `end` (even) of slice k of `words`.
  static void get(const std::uint64_t* words, std::size_t k, Rows& out, std::size_t first = 0,
                  std::size_t end = 48) {
    for (std::size_t u = first; u < end; u += 2) store(out.data() + u, pair(words, k, u));
  }
};

/// The face rows (`first` to `end`, both even) of one slice that hold cells of a kind.
struct Span {
  std::size_t first = 0, end = 0;
};

/// The rows of slice k of `axis` holding cells of `triple`: its words along u over that
/// slice (words k·48 + v along y for axis x, along x for axis y; v·48 + k along x for axis
/// z) ORed.
Span rows_in(const Triple& triple, int axis, std::size_t k) {
  const std::uint64_t* words = triple.axis(axis == 0 ? 1 : 0);
  std::uint64_t any = 0;
  if (axis == 2) {
    for (std::size_t v = 0; v < 48; ++v) any |= words[v * 48 + k];
  } else {
    Pair a{}, b{};
    for (std::size_t v = 0; v < 48; v += 4) {
      a |= load(words + k * 48 + v);
      b |= load(words + k * 48 + v + 2);
    }
    const Pair both = a | b;
    any = both[0] | both[1];
  }
  any &= kOwnCells;
  if (any == 0) return {};
  const auto first = static_cast<std::size_t>(std::countr_zero(any) - 1);
  const auto last = static_cast<std::size_t>(63 - std::countl_zero(any) - 1);
  return {first & ~std::size_t{1}, (last | 1u) + 1};
}

/// Writes `faces` into slice k of `mask` (only `rows`: the others are clear already) and
/// notes the slice in `faced` when it has a face.
void put(const Rows& faces, std::vector<std::uint64_t>& mask, std::size_t k, std::uint64_t& faced,
         Span rows = {0, 48}) {
  Pair any{};
  std::uint64_t* out = mask.data() + k * 48;
  for (std::size_t u = rows.first; u < rows.end; u += 2) {
    const Pair p = load(faces.data() + u);
    store(out + u, p);
    any |= p;
  }
  faced |= std::uint64_t{(any[0] | any[1]) != 0} << k;
}

/// Per face row u, the rows of the neighbour chunks' cells just before slice 0 (`low`) and
/// after slice 47 (`high`) of one axis.
struct Border {
  Rows low{}, high{};
};

/// The border rows of `columns` (words along the axis; bits 0 and 49) for the face rows u
/// with `edge(u)` (their slice 0 or 47 holds a cell that looks past the chunk), without the
/// cells of the triples `clear`.
template <class Edge>
void border_rows(const std::uint64_t* columns, std::span<const std::uint64_t* const> clear,
                 Edge edge, Border& out) {
  alignas(16) Rows words;
  for (std::size_t u = 0; u < 48; ++u) {
    if (!edge(u)) continue;
    const std::uint64_t* row = columns + u * 48;
    if (!clear.empty()) {
      for (std::size_t v = 0; v < 48; v += 2) {
        store(words.data() + v, load(row + v) & ~load(clear[0] + u * 48 + v));
      }
      for (const std::uint64_t* c : clear.subspan(1)) {
        for (std::size_t v = 0; v < 48; v += 2) {
          store(words.data() + v, load(words.data() + v) & ~load(c + u * 48 + v));
        }
      }
      row = words.data();
    }
    border_bits(row, out.low[u], out.high[u]);
  }
}

/// `cull_face` for both sides of one axis, slice by slice. A face row (slice k, row u) is
/// one word of the triple whose words run along v, so that each kind's rule is a few word
/// operations between the rows of slice k and those of slices k − 1 and k + 1 (beyond
/// slices 0 and 47, the neighbour chunks' cells, from bits 0 and 49 of the words along the
/// axis). Only slices that hold cells of a kind are looked at for it, known at once from
/// the kind's column words along the axis; the masks are clear elsewhere.
template <bool kAcross>
void cull_rows(const SubNodeGrid& grid, int axis, const SideMasks& low, const SideMasks& high,
               std::array<std::uint64_t, 4>& low_faced, std::array<std::uint64_t, 4>& high_faced) {
  using S = SliceRows<kAcross>;
  const int along_v = axis == 2 ? 1 : 2;
  const auto rows_of = [along_v](const std::optional<Triple>& t) {
    return t ? t->axis(along_v) : nullptr;
  };
  const std::uint64_t* occupied = grid.occupancy.axis(along_v);
  const std::uint64_t* fluid = rows_of(grid.fluid_cells);
  const std::uint64_t* see_through = rows_of(grid.see_through_cells);
  const std::uint64_t* cutout = rows_of(grid.cutout_cells);
  const std::uint64_t* billboard = rows_of(grid.billboard_cells);
  const std::uint64_t* modelled = rows_of(grid.modelled_cells);

  // The slices (bit k + 1) holding cells of each kind; bits 0 and 49 for cells beyond the
  // chunk.
  const std::uint64_t fluid_slices = slices_of(grid.fluid_cells, axis);
  const std::uint64_t see_slices = slices_of(grid.see_through_cells, axis);
  const std::uint64_t cutout_slices = slices_of(grid.cutout_cells, axis);
  const std::uint64_t billboard_slices = slices_of(grid.billboard_cells, axis);
  const std::uint64_t modelled_slices = slices_of(grid.modelled_cells, axis);
  const auto in = [](std::uint64_t slices, std::size_t k) {
    return (slices >> (k + 1) & 1u) != 0;
  };

  // The neighbours' rows that each kind's faces in slices 0 and 47 look at.
  const auto edge = [](const std::uint64_t* words) {
    return [words](std::size_t u) {
      return ((words[S::at(0, u)] | words[S::at(47, u)]) & kOwnCells) != 0;
    };
  };
  Border opaque_border, occupied_border, see_border, cutout_border;
  {
    // Only kinds with a cell beyond the chunk on this axis can make one not opaque.
    std::array<const std::uint64_t*, 5> clear{};
    std::size_t n = 0;
    const std::array<std::pair<const std::optional<Triple>*, std::uint64_t>, 5> kinds{
        {{&grid.fluid_cells, fluid_slices},
         {&grid.see_through_cells, see_slices},
         {&grid.cutout_cells, cutout_slices},
         {&grid.billboard_cells, billboard_slices},
         {&grid.modelled_cells, modelled_slices}}};
    for (const auto& [t, slices] : kinds) {
      if ((slices & ~kOwnCells) != 0) clear[n++] = (*t)->axis(axis);
    }
    const std::uint64_t* columns = grid.occupancy.axis(axis);
    border_rows(columns, std::span(clear.data(), n), edge(occupied), opaque_border);
    if (fluid != nullptr) border_rows(columns, {}, edge(fluid), occupied_border);
    if (see_through != nullptr) {
      border_rows(grid.see_through_cells->axis(axis), {}, edge(see_through), see_border);
    }
    if (cutout != nullptr) {
      border_rows(grid.cutout_cells->axis(axis), {}, edge(cutout), cutout_border);
    }
  }
  low_faced = {};
  high_faced = {};
  // Slices k − 1 and k + 1 of `words`, the neighbours' beyond the chunk.
  const auto beside = [](const std::uint64_t* words, const Border& border, std::size_t k,
                         Span rows, Rows& before, Rows& after) {
    if (k == 0) {
      before = border.low;
    } else {
      S::get(words, k - 1, before, rows.first, rows.end);
    }
    if (k == 47) {
      after = border.high;
    } else {
      S::get(words, k + 1, after, rows.first, rows.end);
    }
  };
  // Per slice, the rows holding cells of the kinds looked at row by row.
  std::array<Span, 48> fluid_rows{}, cutout_rows{};
  for (std::size_t k = 0; k < 48; ++k) {
    if (in(fluid_slices, k)) fluid_rows[k] = rows_in(*grid.fluid_cells, axis, k);
    if (in(cutout_slices, k)) cutout_rows[k] = rows_in(*grid.cutout_cells, axis, k);
  }

  // Cutout cells first: those drawn as opaque (with cutout cells on all six sides; cells on
  // the chunk's faces across the axis never are) and the shell.
  std::array<Rows, 48> interior, shell;
  if ((cutout_slices & kOwnCells) != 0) {
    for (std::size_t k = 0; k < 48; ++k) {
      if (!in(cutout_slices, k)) continue;
      const Span rows = cutout_rows[k];
      Rows c, before, after;
      S::get(cutout, k, c, rows.first, rows.end);
      // The rows just outside hold none of the slice's cutout cells.
      if (rows.first > 0) c[rows.first - 1] = 0;
      if (rows.end < 48) c[rows.end] = 0;
      beside(cutout, cutout_border, k, rows, before, after);
      // Rows hold cells 0..47 only, so that the shifts leave cells 0 and 47 out.
      Rows& i = interior[k];
      for (std::size_t u = rows.first; u < rows.end; ++u) {
        i[u] = u > 0 && u < 47 ? c[u] & before[u] & after[u] & c[u - 1] & c[u + 1] &
                                     (c[u] << 1) & (c[u] >> 1)
                               : 0;
        shell[k][u] = c[u] & ~i[u];
      }
    }
    // Cutout cells of one block hide each other's faces: cell k toward k − 1 unless k
    // starts a block, toward k + 1 unless it ends one; an interior cell hides them all.
    // Slice n's rows are set over its cutout rows only, and clear elsewhere.
    const auto hiding = [&](std::size_t n, bool same_block, std::size_t u) -> std::uint64_t {
      const Span held = cutout_rows[n];
      if (u < held.first || u >= held.end) return 0;
      return interior[n][u] | (same_block ? shell[n][u] : 0);
    };
    for (std::size_t k = 0; k < 48; ++k) {
      if (!in(cutout_slices, k)) continue;
      const Span rows = cutout_rows[k];
      Rows l, h;
      for (std::size_t u = rows.first; u < rows.end; ++u) {
        const std::uint64_t hide_low = k > 0 ? hiding(k - 1, k % 3 != 0, u) : 0;
        const std::uint64_t hide_high = k < 47 ? hiding(k + 1, k % 3 != 2, u) : 0;
        l[u] = shell[k][u] & ~hide_low;
        h[u] = shell[k][u] & ~hide_high;
      }
      put(l, *low[3], k, low_faced[3], rows);
      put(h, *high[3], k, high_faced[3], rows);
    }
  }

  // Opaque cells: those of slice k not drawn otherwise, each face toward a cell that is
  // not opaque. Fluid faces, toward cells that are not filled, come out of the same pass:
  // it holds the filled cells of slices k − 1 and k.
  const bool wet = (fluid_slices & kOwnCells) != 0;
  alignas(16) Rows before = opaque_border.low;
  alignas(16) std::array<Rows, 2> filled{occupied_border.low, {}};  // slice k − 1, k
  alignas(16) std::array<Rows, 2> wets;                             // slice k − 1, k
  for (std::size_t k = 0; k < 48; ++k) {
    std::uint64_t* const low_out = low[0]->data() + k * 48;
    std::uint64_t* const high_out = high[0]->data() + (k == 0 ? 0 : k - 1) * 48;
    Rows& filled_before = filled[k % 2];
    Rows& filled_now = filled[(k + 1) % 2];
    Pair any_low{}, any_high{};
    const auto faces = [&](std::size_t u, Pair o, Pair q) {
      const Pair was = load(before.data() + u);
      const Pair l = q & ~was, h = was & ~q;
      store(low_out + u, l);
      store(high_out + u, h);  // for k = 0 into slice 0's words, which its own take over
      store(before.data() + u, q);
      if (wet) store(filled_now.data() + u, o);
      any_low |= l;
      any_high |= h;
    };
    const bool fluid_now = in(fluid_slices, k);
    if (in(fluid_slices | see_slices | cutout_slices | billboard_slices | modelled_slices, k)) {
      // The slice's cells drawn otherwise, kind by kind: first the kinds looked at whole
      // (the first of them written over what the rows held), then those looked at over
      // some rows.
      alignas(16) Rows others;
      bool started = false;
      const auto add = [&](const std::uint64_t* words, std::uint64_t slices) {
        if (!in(slices, k)) return;
        if (started) {
          for (std::size_t u = 0; u < 48; u += 2) {
            store(others.data() + u, load(others.data() + u) | S::pair(words, k, u));
          }
        } else {
          S::get(words, k, others);
          started = true;
        }
      };
      add(see_through, see_slices);
      add(billboard, billboard_slices);
      add(modelled, modelled_slices);
      // Without those, only the rows of fluid or cutout cells are read from `others`
      // (when the slice holds one of the two; both, rarely, clear it first).
      const bool cut = in(cutout_slices, k);
      Span mixed{0, 48};
      if (!started) {
        if (fluid_now && cut) {
          others.fill(0);
        } else {
          mixed = fluid_now ? fluid_rows[k] : cutout_rows[k];
          for (std::size_t u = mixed.first; u < mixed.end; ++u) others[u] = 0;
        }
      }
      if (fluid_now) {
        // Rows outside the slice's fluid rows are never read.
        const Span rows = fluid_rows[k];
        Rows& f = wets[k % 2];
        S::get(fluid, k, f, rows.first, rows.end);
        for (std::size_t u = rows.first; u < rows.end; ++u) others[u] |= f[u];
      }
      if (cut) {
        for (std::size_t u = cutout_rows[k].first; u < cutout_rows[k].end; ++u) {
          others[u] |= shell[k][u];
        }
      }
      for (std::size_t u = 0; u < mixed.first; u += 2) {
        const Pair o = S::pair(occupied, k, u);
        faces(u, o, o);
      }
      for (std::size_t u = mixed.first; u < mixed.end; u += 2) {
        const Pair o = S::pair(occupied, k, u);
        faces(u, o, o & ~load(others.data() + u));
      }
      for (std::size_t u = mixed.end; u < 48; u += 2) {
        const Pair o = S::pair(occupied, k, u);
        faces(u, o, o);
      }
    } else {
      for (std::size_t u = 0; u < 48; u += 2) {
        const Pair o = S::pair(occupied, k, u);
        faces(u, o, o);
      }
    }
    low_faced[0] |= std::uint64_t{(any_low[0] | any_low[1]) != 0} << k;
    if (k > 0) high_faced[0] |= std::uint64_t{(any_high[0] | any_high[1]) != 0} << (k - 1);
    if (wet) {
      if (fluid_now) {
        const Span rows = fluid_rows[k];
        Rows l;
        const Rows& f = wets[k % 2];
        for (std::size_t u = rows.first; u < rows.end; ++u) l[u] = f[u] & ~filled_before[u];
        put(l, *low[1], k, low_faced[1], rows);
      }
      if (k > 0 && in(fluid_slices, k - 1)) {
        const Span rows = fluid_rows[k - 1];
        Rows h;
        const Rows& f = wets[(k - 1) % 2];
        for (std::size_t u = rows.first; u < rows.end; ++u) h[u] = f[u] & ~filled_now[u];
        put(h, *high[1], k - 1, high_faced[1], rows);
      }
    }
  }
  {
    Rows h;
    for (std::size_t u = 0; u < 48; ++u) h[u] = before[u] & ~opaque_border.high[u];
    put(h, *high[0], 47, high_faced[0]);
    if (wet && in(fluid_slices, 47)) {
      const Span rows = fluid_rows[47];
      const Rows& f = wets[47 % 2];
      for (std::size_t u = rows.first; u < rows.end; ++u) h[u] = f[u] & ~occupied_border.high[u];
      put(h, *high[1], 47, high_faced[1], rows);
    }
  }

  // See-through faces toward cells of other classes.
  if ((see_slices & kOwnCells) != 0) {
    for (std::size_t k = 0; k < 48; ++k) {
      if (!in(see_slices, k)) continue;
      Rows cells, below, above, l, h;
      S::get(see_through, k, cells);
      beside(see_through, see_border, k, {0, 48}, below, above);
      for (std::size_t u = 0; u < 48; ++u) {
        l[u] = cells[u] & ~below[u];
        h[u] = cells[u] & ~above[u];
      }
      put(l, *low[2], k, low_faced[2]);
      put(h, *high[2], k, high_faced[2]);
    }
  }
}

/// Clears the slices of `masks` noted in `faced`: bits are set only in slices noted as
/// having faces (merging clears them again as it uses them). Opaque masks are written whole
/// by every cull and need no clearing.
void clear_faced(const SideMasks& masks, const std::array<std::uint64_t, 4>& faced) {
  for (std::size_t k = 1; k < masks.size(); ++k) {
    for (std::uint64_t slices = faced[k]; slices != 0; slices &= slices - 1) {
      const auto slice = static_cast<std::size_t>(std::countr_zero(slices));
      std::fill_n(masks[k]->begin() + static_cast<std::ptrdiff_t>(slice * 48), 48, 0);
    }
  }
}

}  // namespace

void cull_face(const SubNodeGrid& grid, int axis, bool positive, Scratch& scratch) {
  const SideMasks masks{&scratch.opaque_faces, &scratch.fluid_faces, &scratch.see_through_faces,
                        &scratch.cutout_faces};
  const SideMasks other{&scratch.other_opaque_faces, &scratch.other_fluid_faces,
                        &scratch.other_see_through_faces, &scratch.other_cutout_faces};
  const int face = axis * 2 + (positive ? 1 : 0);
  if (scratch.other_face == face) {
    // Culled with the other side of the axis: its masks take the place of that side's.
    for (std::size_t k = 0; k < masks.size(); ++k) masks[k]->swap(*other[k]);
    std::swap(scratch.faced, scratch.other_faced);
    scratch.other_face = -1;
    return;
  }
  clear_faced(masks, scratch.faced);
  clear_faced(other, scratch.other_faced);
  const SideMasks& low = positive ? other : masks;
  const SideMasks& high = positive ? masks : other;
  std::array<std::uint64_t, 4>& low_faced = positive ? scratch.other_faced : scratch.faced;
  std::array<std::uint64_t, 4>& high_faced = positive ? scratch.faced : scratch.other_faced;
  axis == 0 ? cull_rows<true>(grid, axis, low, high, low_faced, high_faced)
            : cull_rows<false>(grid, axis, low, high, low_faced, high_faced);
  scratch.other_face = axis * 2 + (positive ? 0 : 1);
}

namespace {

/// `greedy_merge` with keys (`kKeys`) or without, fixed at compile time: fluid slices have
/// keys, the others none.
template <bool kKeys>
void merge_slice(std::span<const orrvik_core::MaterialId> materials, std::span<const Shade> shades,
                 std::span<std::uint64_t> faces, int axis, bool positive, std::int32_t slice,
                 const std::uint32_t* keys, std::vector<Quad>& quads) {
  const auto material_at = [&](std::int32_t u, std::int32_t v) {
    return materials[static_cast<std::size_t>(u * 48 + v)];
  };
  const auto key_at = [&](std::size_t at) { return kKeys ? keys[at] : 0u; };
  // From the first row with a face to the last: the rows outside are clear already.
  std::int32_t first = 0, last = kCells - 1;
  while (first <= last && faces[static_cast<std::size_t>(first)] == 0) ++first;
  while (last >= first && faces[static_cast<std::size_t>(last)] == 0) --last;
  for (std::int32_t u = first; u <= last; ++u) {
    // Row u's faces (cells 0..47, so that a run is at most 48 long) held here: only rows
    // below are changed while it is merged.
    std::uint64_t row = faces[static_cast<std::size_t>(u)] & kRowCells;
    while (row != 0) {
      const std::int32_t v = std::countr_zero(row);
      const std::size_t seed = static_cast<std::size_t>(u * 48 + v);
      const orrvik_core::MaterialId material = material_at(u, v);
      const Shade shade = shades[seed];
      const std::uint32_t key = key_at(seed);
      // A face merges with the seed when it looks the same; its bit is checked apart.
      const auto same = [&](std::size_t at) {
        return materials[at] == material && shades[at] == shade && key_at(at) == key;
      };
      // Along v only over the faces set from the seed on.
      const int set = std::countr_one(row >> v);
      std::int32_t n = 1;
      while (n < set && same(seed + static_cast<std::size_t>(n))) ++n;
      const std::uint64_t run = ((std::uint64_t{1} << n) - 1) << v;
      row &= ~run;
      std::int32_t rows = 1;
      for (std::int32_t next = u + 1; next < kCells; ++next) {
        if ((faces[static_cast<std::size_t>(next)] & run) != run) break;
        const std::size_t first = static_cast<std::size_t>(next * 48 + v);
        bool all = true;
        for (std::size_t at = first; at < first + static_cast<std::size_t>(n) && all; ++at) {
          all = same(at);
        }
        if (!all) break;
        faces[static_cast<std::size_t>(next)] &= ~run;
        ++rows;
      }
      // The record's 16 bytes are the quad's first 16 (light, fine, occlusion).
      Quad& quad = quads.emplace_back();
      std::memcpy(static_cast<void*>(&quad), &shade, sizeof(Shade));
      quad.material = material;
      quad.axis = static_cast<std::uint8_t>(axis);
      quad.slice = static_cast<std::uint8_t>(slice);
      quad.u_start = static_cast<std::uint8_t>(u);
      quad.v_start = static_cast<std::uint8_t>(v);
      quad.u_size = static_cast<std::uint8_t>(rows);
      quad.v_size = static_cast<std::uint8_t>(n);
      quad.positive = static_cast<std::uint8_t>(positive ? 1 : 0);
    }
    faces[static_cast<std::size_t>(u)] = 0;
  }
}

}  // namespace

void greedy_merge(std::span<const orrvik_core::MaterialId> materials, std::span<const Shade> shades,
                  std::span<std::uint64_t> faces, int axis, bool positive, std::int32_t slice,
                  const std::uint32_t* keys, std::vector<Quad>& quads) {
  if (keys != nullptr) {
    merge_slice<true>(materials, shades, faces, axis, positive, slice, keys, quads);
  } else {
    merge_slice<false>(materials, shades, faces, axis, positive, slice, keys, quads);
  }
}

}  // namespace client::mesher
