// The chunks around one relighting, resolved once: the 3 × 3 × 3 chunks centred on the
// chunk in hand, each with its resident blocks, its light layer, its fluid and small
// per-palette-slot tables, found on first use and then reached by array index. A block
// outside them is read and written through the `Lit`. It answers exactly as the `Lit`
// does, without a hash-map lookup or a virtual call per block; the propagation templates
// (`flood_in`, `seed_emission_in`, `remove_in`) run over it. Its own flood works the
// centre chunk's blocks by local index over flat tables, where most of a load's work is.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "server/light/lights.h"

namespace orrvik_server::light {

using orrvik_core::light::propagate::Queue;

/// `out[i] = table[slot of block i]` for every block of a chunk whose palette slots are
/// `slots`; `table` has an entry for every palette slot. The window's per-block faces and
/// falloff tables are made so.
void gather_bytes(const orrvik_core::BitArray& slots, std::span<const std::uint8_t> table,
                  std::span<std::uint8_t, orrvik_core::kChunkBlocks> out);

/// What one block's light brings into its neighbours: the word `propagate::detail::raised`
/// raises each channel of a neighbour to at least, so that raising is `onto` it. Most
/// neighbours of a flood already hold that much, and telling so from the word (`covers`)
/// is a few instructions, where raising and comparing is some fifty.
struct Arriving {
  /// Each level of `from` one lower (none below 0), as through a face without falloff;
  /// full sun also whole, as going down.
  explicit Arriving(Light from) : source(from) {
    const std::uint32_t w = from;
    const std::uint32_t lit = (w | (w >> 1) | (w >> 2) | (w >> 3)) & 0x1111u;
    plain = static_cast<Light>(w - lit);
    down = (w & 0xF000u) == 0xF000u ? static_cast<Light>(plain | 0xF000u) : plain;
  }

  /// The word arriving through `direction` at a block whose levels fall by `falloff`.
  Light through(unsigned direction, std::uint8_t falloff) const {
    if (falloff > 1) {
      return orrvik_core::light::propagate::detail::raised(0, source, direction, falloff);
    }
    // A falloff of 0 or 1 loses one level; only full sun going down through no falloff
    // keeps all of it.
    return falloff == 0 && direction == orrvik_core::light::propagate::kDown ? down : plain;
  }

  /// Each level widened to a byte, low bits as they were: (0, 2, 1, 3) from the low byte.
  static std::uint32_t bytes(Light word) {
    return (word & 0x0F0Fu) | (std::uint32_t{word & 0xF0F0u} << 12);
  }
  /// A byte's top bit set where `before`'s level is at least `in`'s: each byte has its top
  /// bit set before subtracting, so no level borrows from another.
  static std::uint32_t at_least(Light before, Light in) {
    return ((bytes(before) | 0x80808080u) - bytes(in)) & 0x80808080u;
  }
  /// Whether `before` holds at least `in` in every channel: raising it then changes nothing.
  static bool covers(Light before, Light in) { return at_least(before, in) == 0x80808080u; }
  /// Each level of `before` raised to `in`'s: what `raised` makes of `before` when `in` is
  /// what arrives.
  static Light onto(Light before, Light in) {
    const std::uint32_t keep = (at_least(before, in) >> 7) * 0xFFu;
    const std::uint32_t b = bytes(before);
    const std::uint32_t i = bytes(in);
    const std::uint32_t r = i ^ ((i ^ b) & keep);
    return static_cast<Light>((r & 0x0F0Fu) | ((r >> 12) & 0xF0F0u));
  }

  Light source;
  Light plain;  // through a face losing one level
  Light down;   // downwards through no falloff
};

/// A list that only grows at its end and is emptied whole, keeping its room: the flood's
/// pushes stay inline, and its rare growth is out of their way.
template <class T>
class Pile {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  [[gnu::always_inline]] void push(const T& value) {
    if (size_ == room_.size()) [[unlikely]]
      grow();
    room_[size_++] = value;
  }
  /// Takes the last value off.
  T pop() { return room_[--size_]; }
  const T& operator[](std::size_t i) const { return room_[i]; }

 private:
  [[gnu::noinline]] void grow() { room_.resize(std::max<std::size_t>(256, 2 * room_.size())); }

  std::vector<T> room_;
  std::size_t size_ = 0;
};

class Window {
 public:
  /// A window around no chunk yet: `open` centres it. Its tables, queues and per-slot
  /// arrays are kept from one relighting to the next, so a pass allocates nothing once
  /// they have grown.
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  /// Centres the window on `lit`'s chunk in hand `centre`, forgetting the last pass; `lit`,
  /// `touched` and `glowing` must outlive the pass.
  void open(Lit& lit, Lighting& lighting, Touched& touched, const Glowing& glowing,
            const ChunkPos& centre);
  /// The pass's queue of blocks beyond the window, empty after `open`.
  Queue& queue() { return queue_; }

  std::optional<std::uint8_t> faces(const BlockPos& pos) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_->faces(pos);
    return faces_in(*s, pos.local_index());
  }
  bool lets_through(const BlockPos& pos, unsigned face) {
    const auto mask = faces(pos);
    return mask && ((*mask >> face) & 1u) != 0;
  }
  std::uint8_t falloff(const BlockPos& pos);
  Light emission(const BlockPos& pos);
  Light light(const BlockPos& pos) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_->light(pos);
    return light_in(*s, pos.local_index());
  }
  void set_light(const BlockPos& pos, Light word) {
    Slot* s = slot_of(pos);
    if (s == nullptr) return lit_->set_light(pos, word);
    set_in(*s, pos.local_index(), word);
  }
  /// Whether the chunk is resident in the domain.
  bool is_resident(const ChunkPos& pos) { return lit_->is_resident(pos); }

  /// Whether taking back the sky from below a newly lit chunk (`roof_over_below`, with the
  /// window centred on the chunk below it) leaves the top block of column (`x`, `z`) of the
  /// centre chunk as it is: it holds no full sun, or full sun still comes straight down into
  /// it from the chunk above, or (that chunk not resident) it is open upwards. The pass's
  /// own block-by-block test, read by slot and local index.
  bool keeps_sky(std::uint32_t x, std::uint32_t z);
  /// Whether `keeps_sky` holds for every column, told from the palettes and the chunk
  /// above's bottom row: full sun at the bottom of the chunk above, whose every block is
  /// open below, over a chunk whose every block is open above and takes no levels. False
  /// when that cannot be told so (the columns are then asked one by one).
  bool keeps_all_sky();

  /// `propagate::remove_in` of the sun's level 15 from the top block of column (`x`, `z`) of
  /// the centre chunk, which the caller has darkened: the same blocks darkened in the same
  /// order, and the same blocks listed to refill from, those beyond the window on `refill`
  /// and the window's own by slot and local index (see `refill`). Window blocks are reached
  /// by slot and local index, from a queue kept between calls.
  void remove_sun(std::uint32_t x, std::uint32_t z, Queue& refill);
  /// Lists a block for the next `flood` to start from, as a block of its queue: a window
  /// block by slot and local index, one beyond it on `queue()`. Those dark when the flood
  /// starts are dropped, as `roof_over_below` drops such blocks of its queue.
  void refill(const BlockPos& pos);
  /// Whether a block listed to refill from holds light.
  bool any_refill_lit();

  /// The emission of every block of the centre chunk in block index order, as `emission`
  /// answers it block by block.
  void centre_emissions(std::span<Light, orrvik_core::kChunkBlocks> out);

  // A chunk load's own steps (the centre chunk is in hand and counts as touched).

  /// Has `flood` start from each lit block of the one-block shell around the centre chunk.
  /// Lit chunks hold light that no flood step among them raises (every operation floods
  /// until nothing changes), so of a shell block's steps only the one into the centre can
  /// change anything: that one is all `flood` takes, and only from the six chunks that share
  /// a face with the centre.
  void queue_shell() { shell_ = true; }
  /// Full sun from the open sky above the centre chunk: each top block open upwards gets
  /// it and waits for the flood, which first carries it down each column as far as it
  /// goes: the light of `propagate::flood_in` after the same top blocks were set and queued.
  void open_sky();
  /// Spreads the light of `queue`, of the lit blocks listed to refill from and of the blocks
  /// `queue_shell` and `open_sky` queued until nothing changes. Light only rises, so the
  /// order of the work does not change the end: it is the light and the touched chunks of
  /// `propagate::flood_in`. The window's blocks to start from are all queued before any is
  /// worked, brightest first. Blocks of the window are worked by slot and local index, the
  /// centre chunk's over flat tables of its faces, falloff and light; others through the
  /// `Lit`.
  void flood(Queue& queue);

 private:
  struct Slot {
    ChunkPos pos;
    bool resolved = false;
    bool touched = false;                // added to `touched_` already
    const Chunk* chunk = nullptr;        // null: not resident
    LightLayer* layer = nullptr;         // null: no light held
    // The layer's words while it is a full array (else null), and its one word while it is
    // even (0 without a layer): a read is then one load, not a look at the layer's form.
    Light* words = nullptr;
    Light even = 0;
    std::vector<std::uint8_t> faces;     // per palette slot
    std::vector<std::uint8_t> falloffs;  // per palette slot, fluid aside
    std::vector<Light> emissions;        // per palette slot, fluid aside; made on first use
    bool emissions_made = false;
    bool fluid_resolved = false;
    const orrvik_core::fluid::layer::FluidLayer* fluid = nullptr;
  };

  /// A block of the window: its slot's index (0 to 26) above its local index (12 bits).
  using At = std::uint32_t;
  static constexpr unsigned kCentre = 13;  // the centre chunk's slot

  /// The slot at index `k`, resolved.
  Slot& slot_at(unsigned k) {
    Slot& s = slots_[k];
    if (!s.resolved) resolve(s);
    return s;
  }
  [[gnu::always_inline]] static std::optional<std::uint8_t> faces_in(const Slot& s,
                                                                      std::uint32_t index) {
    if (s.chunk == nullptr) return std::nullopt;
    return s.faces[s.chunk->indices().get(index)];
  }
  static Light light_in(const Slot& s, std::uint32_t index) {
    return s.words != nullptr ? s.words[index] : s.even;
  }
  /// Reads the slot's layer form again into `words` and `even`.
  static void read_form(Slot& s) {
    if (s.layer == nullptr) {
      s.words = nullptr;
      s.even = 0;
    } else if (s.layer->is_uniform()) {
      s.words = nullptr;
      s.even = s.layer->at(0);
    } else {
      s.words = s.layer->full_words().data();
    }
  }
  void set_in(Slot& s, std::uint32_t index, Light word) {
    if (s.layer == nullptr || light_in(s, index) == word) return;
    if (s.words != nullptr) {
      s.words[index] = word;
    } else {
      // An evenly lit layer becomes a full array.
      s.layer->set_at(index, word);
      read_form(s);
    }
    if (!s.touched) {
      s.touched = true;
      touched_->insert(s.pos);
    }
  }
  std::uint8_t falloff_in(Slot& s, std::uint32_t index);
  /// The block one step from `at` in direction `direction`, or none outside the window.
  [[gnu::always_inline]] static inline std::optional<At> step(At at, unsigned direction);
  /// The window block of `pos`, or none outside the window.
  std::optional<At> at_of(const BlockPos& pos) const;

  /// The slot of the chunk holding `pos`, resolved; null outside the window.
  Slot* slot_of(const BlockPos& pos) {
    const int dx = offset(pos.x >> 4, centre_.x);
    const int dy = offset(pos.y >> 4, centre_.y);
    const int dz = offset(pos.z >> 4, centre_.z);
    if (static_cast<unsigned>(dx + 1) > 2 || static_cast<unsigned>(dy + 1) > 2 ||
        static_cast<unsigned>(dz + 1) > 2) {
      return nullptr;
    }
    Slot& s = slots_[(dx + 1) + 3 * (dy + 1) + 9 * (dz + 1)];
    if (!s.resolved) resolve(s);
    return &s;
  }
  /// The chunk offset of `chunk` from `centre` along one axis: chunk coordinates wrap at
  /// 28 bits as block coordinates do at 32.
  static int offset(std::int32_t chunk, std::int32_t centre) {
    const std::uint32_t d = static_cast<std::uint32_t>(chunk) - static_cast<std::uint32_t>(centre);
    return static_cast<std::int32_t>(d << 4) >> 4;
  }
  void resolve(Slot& s);
  /// The slot's fluid layer, or null when it has none or it is dry.
  const orrvik_core::fluid::layer::FluidLayer* wet_fluid(Slot& s);
  /// The fluid value of local block `index` of the slot's chunk when wet, else 0.
  std::uint8_t fluid_value(Slot& s, std::uint32_t index);
  /// The slot's emission table.
  const std::vector<Light>& emissions(Slot& s);
  struct Dark;
  /// `remove_sun`'s step from centre block `i`, darkened from `level`, in one direction
  /// within the centre; false when that step leaves the centre.
  template <unsigned kDirection>
  bool darken_centre_to(std::uint32_t i, std::uint8_t level);
  /// `remove_sun`'s step from `from` in direction `d`, through the window or the `Lit`.
  void darken_at(const Dark& from, unsigned d, Queue& refill);
  /// `darken_at` in all six directions, in one call.
  void darken_around(const Dark& from, Queue& refill);
  [[gnu::always_inline]] inline void darken_step(const Dark& from, unsigned d, Queue& refill);
  /// `darken_step` into window block `n`, reached in direction `d` from a block darkened
  /// from `level`.
  [[gnu::always_inline]] inline void darken_in(At n, unsigned d, std::uint8_t level);
  /// `darken_step` from a window block in one direction, its strides fixed.
  template <unsigned kDirection>
  void darken_window_to(const Dark& from, Queue& refill);
  /// Builds the centre chunk's flat tables once; false when it is not resident or holds no
  /// light (the plain reads then answer for it).
  bool centre_tables();
  /// Marks each block of the centre chunk whose word differs from a neighbour's that the
  /// flood could raise (the neighbours across a face read through the window); `even`: the
  /// chunk's words are all equal, so only the faces can differ.
  void mark_differing(std::span<std::uint8_t, orrvik_core::kChunkBlocks> differs, bool even);
  /// Whether a neighbour across a face of the centre, resident and lit, holds some word other
  /// than `word` (the word of every centre block).
  bool any_face_differs(Light word);
  /// Whether centre block `i` would be marked by `mark_differing`.
  bool differs_at(std::uint32_t i);
  /// Below this many blocks lit by `open_sky`, they are told differing one by one.
  static constexpr std::size_t kFewLit = 512;
  /// Each lit block of the shell raises the centre block across the face from it.
  void raise_from_shell();
  /// `raise_from_shell` across the centre's face in one direction.
  template <unsigned kDirection>
  void raise_from_face();
  /// Whether every centre block lets light through top and bottom, takes no levels and
  /// holds no light.
  bool open_clear_dark() const;
  /// Queues each lit block of the shell, for a centre without flat tables.
  void push_shell();
  /// One flood step from block `i` of the centre chunk (whose neighbours are all in the
  /// window).
  void flood_centre(std::uint32_t i);
  /// `flood_centre`'s step in one direction from block `i`, whose light is `w`.
  template <unsigned kDirection>
  void flood_centre_to(std::uint32_t i, Light w, const Arriving& arriving);
  /// One flood step from window block `at` outside the centre chunk.
  void flood_at(At at, Queue& queue);
  /// `flood_at`'s step in one direction from block `at`, its strides fixed.
  template <unsigned kDirection>
  void flood_at_to(At at, const Arriving& arriving, bool as_its_chunk, Queue& queue);
  /// Raises window block `n`, reached in `direction`, from light `source` and queues it
  /// when it changed; a block outside the window (`from` is the block left) through the
  /// `Lit`, onto `queue`.
  void raise(std::optional<At> n, const BlockPos& from, unsigned direction, const Arriving& source,
             Queue& queue);
  /// `raise` of block `j` of slot `k`: a step of every flood, so always inlined.
  [[gnu::always_inline]] inline void raise_in(unsigned k, std::uint32_t j, unsigned direction,
                                              const Arriving& source);
  /// The world position of window block `at`.
  BlockPos position(At at) const {
    return slots_[at >> 12].pos.block_at(BlockPos::from_local_index(at & 4095u));
  }
  /// Queues window block `at` for the flood.
  void enqueue(At at);
  /// Queues window block `at`, whose light is `word`, for the flood.
  [[gnu::always_inline]] void push(At at, Light word) {
    const std::uint32_t pairs = (word & 0x0F0Fu) + ((word >> 4) & 0x0F0Fu);
    const std::size_t key = (pairs & 0xFFu) + (pairs >> 8);
    pending_[key].push(at);
    top_ = std::max(top_, key);
  }

  Lit* lit_ = nullptr;
  Lighting* lighting_ = nullptr;
  Touched* touched_ = nullptr;
  const Glowing* glowing_ = nullptr;
  bool any_falloff_ = false;  // the glowing's answer, asked once
  bool no_falloff_ = false;   // neither fluid nor material lowers light: every falloff is 0
  ChunkPos centre_;
  std::array<Slot, 27> slots_;

  // The centre chunk's flat tables, by local block index, once built: the faces light
  // passes, the levels lost entering (fluid included) and the light words themselves.
  enum class Tables : std::uint8_t { Unbuilt, Built, Absent };
  Tables tables_ = Tables::Unbuilt;
  std::array<std::uint8_t, orrvik_core::kChunkBlocks> centre_faces_{};
  std::array<std::uint8_t, orrvik_core::kChunkBlocks> centre_falloffs_{};
  std::span<Light> centre_light_;
  // Window blocks to flood from, by the sum of the four levels they were queued with,
  // worked brightest first: a block then mostly reaches its end light in one raise, where
  // working them in rings raised it step by step as the rings of several sources passed.
  static constexpr std::size_t kBuckets = 4 * 15 + 1;
  std::array<Pile<At>, kBuckets> pending_;
  std::size_t top_ = 0;  // no bucket above it holds a block
  // The window blocks listed to refill from (`refill`, `remove_sun`), for the next flood.
  Pile<At> refill_;
  // `remove_sun`'s blocks still to darken from, first in, first out: a window block, or
  // (`at` of kOutside) one beyond the window by position.
  static constexpr At kOutside = ~At{0};
  struct Dark {
    At at;
    BlockPos pos;
    std::uint8_t level;
  };
  Pile<Dark> dark_;
  bool shell_ = false;   // `flood` starts from the shell
  Queue queue_;
};

}  // namespace orrvik_server::light
