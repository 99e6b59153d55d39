// The chunk streamer: for one connected player, the books of what the client holds and the
// choice of what it receives next (full chunks nearest first, summaries beyond the view,
// positions to forget). No input or output, no channel, no lock: the serve task that owns it
// requests what it names and reports each delivery back.
//
// Three rules shape the stream. Candidates come in interest order (vertical distance counts
// four times beyond a free band of two layers). A delivered chunk reported sealed casts a
// shadow: positions whose straight path to the player reaches it before an open chunk wait
// until the shadow is lifted. Beyond the view, out to the horizon, summaries follow the
// level-of-detail rings, and one is sent only when no nearer full chunk is still needed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/proto/server.h"
#include "core/rules/lod.h"
#include "core/world/coords.h"
#include "core/world/interest.h"

namespace orrvik_server::transport::stream {

using orrvik_core::ChunkPos;
using orrvik_core::proto::ServerMessage;

/// Block edits held for one chunk while it is in flight.
struct Held {
  /// Most edits held per chunk; a busier chunk is sent again in full instead.
  static constexpr std::size_t kMaxEdits = 1024;

  /// Just made; `hold_edit` replaces it at once.
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  /// The messages to write after the chunk, in arrival order (at most kMaxEdits).
  struct Edits {
    std::vector<ServerMessage> messages;
    bool operator==(const Edits&) const = default;
  };
  /// More than kMaxEdits arrived: they were discarded and the chunk must be sent again.
  struct Overflowed {
    bool operator==(const Overflowed&) const = default;
  };

  std::variant<Empty, Edits, Overflowed> value;
  bool operator==(const Held&) const = default;
};

/// What the horizon pass makes of one entry of the horizon ring.
struct Look {
  /// The entry must wait until no nearer full chunk is needed.
  struct Later {
    bool operator==(const Later&) const = default;
  };
  /// Nothing to send for it now.
  struct Skip {
    bool operator==(const Skip&) const = default;
  };
  /// Send a summary of `pos` at `level`.
  struct Summary {
    std::uint8_t level = 0;
    ChunkPos pos;
    bool operator==(const Summary&) const = default;
  };

  std::variant<Later, Skip, Summary> value;
  bool operator==(const Look&) const = default;
};

/// The box around a centre that the streamer's candidates and horizon fill, numbered one
/// place per position (x fastest, then z, then y). Tables kept beside the streamer's
/// ordered sets answer lookups inside it by index instead of by a tree descent.
class ChunkWindow {
 public:
  /// Most places a window may take; a larger box is no window.
  static constexpr std::uint64_t kMaxPlaces = std::uint64_t{1} << 22;

  /// The box of `radius` columns and `height` layers around `centre`; no window (every
  /// position outside) when it would take more than kMaxPlaces or leave the i32 range.
  static ChunkWindow around(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

  /// The place of `pos`, or none outside the box.
  std::optional<std::uint64_t> place_of(ChunkPos pos) const {
    if (places_ == 0) return std::nullopt;
    const std::int64_t x = std::int64_t{pos.x} - low_.x;
    const std::int64_t y = std::int64_t{pos.y} - low_.y;
    const std::int64_t z = std::int64_t{pos.z} - low_.z;
    if (x < 0 || z < 0 || y < 0 || x >= side_ || z >= side_ || y >= layers_) return std::nullopt;
    return static_cast<std::uint64_t>(x + side_ * (z + std::int64_t{side_} * y));
  }
  /// Places in the box (0 for no window).
  std::uint64_t places() const { return places_; }

  bool operator==(const ChunkWindow&) const = default;

 private:
  ChunkPos low_;              // the lowest corner
  std::uint32_t side_ = 0;    // columns along x and z
  std::uint32_t layers_ = 0;  // layers along y
  std::uint64_t places_ = 0;
};

/// One bit per place of a window.
class PlaceBits {
 public:
  /// `places` bits, all clear (no storage kept for none).
  void reset(std::uint64_t places) {
    words_.assign((places + 63) / 64, 0);
    if (places == 0) words_.shrink_to_fit();
  }
  /// Every bit clear.
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  bool has(std::uint64_t place) const { return (words_[place / 64] >> (place % 64)) & 1; }
  void set(std::uint64_t place, bool value) {
    const std::uint64_t bit = std::uint64_t{1} << (place % 64);
    if (value) {
      words_[place / 64] |= bit;
    } else {
      words_[place / 64] &= ~bit;
    }
  }

 private:
  std::vector<std::uint64_t> words_;
};

/// Places of one window a watcher cares about: a set counts its changes at them apart
/// (`watched_changes`), so that a watcher whose answers depend on those places alone can
/// tell that nothing it reads has changed while the set changes elsewhere.
struct PlaceMask {
  ChunkWindow window;
  PlaceBits places;  // set at the places cared about
};

/// What a set keeps of its watcher: the mask and the changes counted against it. A change
/// counts unless it is known to lie off the mask: with no mask, with a mask made for
/// another window than the set's, or outside the window, it counts.
class ChangeWatch {
 public:
  void watch(std::shared_ptr<const PlaceMask> mask) {
    mask_ = std::move(mask);
    ++changes_;
  }
  /// Counts a change of `pos` in a set whose window is `window`.
  void changed(const ChunkWindow& window, ChunkPos pos) {
    if (mask_ == nullptr || mask_->window != window) {
      ++changes_;
    } else if (const auto place = window.place_of(pos); !place || mask_->places.has(*place)) {
      ++changes_;
    }
  }
  /// Counts a change that may touch any place.
  void changed_all() { ++changes_; }
  /// Takes `other`'s mask, as a set assigned another's contents does; counts the change.
  void assign_from(const ChangeWatch& other) {
    mask_ = other.mask_;
    changes_ = std::max(changes_, other.changes_) + 1;
  }
  std::uint64_t changes() const { return changes_; }

 private:
  std::shared_ptr<const PlaceMask> mask_;
  std::uint64_t changes_ = 0;
};

/// An ordered set of chunk positions (ascending x, y, z) whose membership tests inside a
/// window, the box around a centre that the streamer's candidates fill, are answered by a
/// bitmap kept beside the tree: a scan of every candidate of a large view then costs a bit
/// test per candidate instead of a tree descent.
class ChunkSet {
 public:
  using const_iterator = std::set<ChunkPos>::const_iterator;

  /// Most bits a window may take; a larger box is answered by the tree alone.
  static constexpr std::uint64_t kMaxWindowBits = ChunkWindow::kMaxPlaces;

  ChunkSet() = default;
  ChunkSet(std::initializer_list<ChunkPos> items);
  ChunkSet(const ChunkSet&) = default;
  ChunkSet(ChunkSet&&) = default;
  ChunkSet& operator=(std::initializer_list<ChunkPos> items);
  /// Assignment counts as clearing the set and adding the other's positions.
  ChunkSet& operator=(const ChunkSet& other);
  ChunkSet& operator=(ChunkSet&& other);

  bool contains(ChunkPos pos) const {
    if (const auto bit = window_.place_of(pos)) return held_at(*bit);
    return items_.contains(pos);
  }
  /// `contains` for a position already known to be at `place` of this set's window.
  bool held_at(std::uint64_t place) const { return bits_.has(place); }
  const ChunkWindow& window() const { return window_; }
  /// True when `pos` was not there yet.
  bool insert(ChunkPos pos);
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  /// The number removed (0 or 1).
  std::size_t erase(ChunkPos pos);
  /// Removes every position for which `remove` holds.
  template <class Pred>
  void erase_if(Pred remove) {
    for (auto it = items_.begin(); it != items_.end();) {
      if (remove(*it)) {
        const ChunkPos gone = *it;
        it = items_.erase(it);
        set_bit(gone, false);
        ++removals_;
        watch_.changed(window_, gone);
      } else {
        ++it;
      }
    }
  }
  void clear();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::set<ChunkPos>& items() const { return items_; }
  /// Positions added and removed so far (a removal by `clear` counts each one): equal
  /// counts since a look mean nothing was added, or removed, since.
  std::uint64_t additions() const { return additions_; }
  std::uint64_t removals() const { return removals_; }
  /// Counts from now on the changes at the places of `mask` apart (see `ChangeWatch`).
  void watch(std::shared_ptr<const PlaceMask> mask) { watch_.watch(std::move(mask)); }
  /// Additions and removals that may touch a watched place: equal counts since a look
  /// mean no watched place changed since.
  std::uint64_t watched_changes() const { return watch_.changes(); }

  /// Moves the window to the box of `radius` columns and `height` layers around `centre`
  /// (no window when that box would take more than kMaxWindowBits or leave the i32 range).
  void set_window(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

  bool operator==(const ChunkSet& other) const { return items_ == other.items_; }

 private:
  void set_bit(ChunkPos pos, bool value);

  std::set<ChunkPos> items_;
  ChunkWindow window_;
  PlaceBits bits_;                   // per place of the window: set when held
  std::uint64_t additions_ = 0;      // successful inserts so far
  std::uint64_t removals_ = 0;       // positions removed so far
  ChangeWatch watch_;
};

/// Chunk positions with a level each (the summaries a client holds), ordered by position,
/// with a table of the levels inside a window beside the map, as `ChunkSet` keeps bits.
class ChunkLevels {
 public:
  using Map = std::map<ChunkPos, std::uint8_t>;

  ChunkLevels() = default;
  ChunkLevels(const ChunkLevels&) = default;
  ChunkLevels(ChunkLevels&&) = default;
  ChunkLevels& operator=(std::initializer_list<Map::value_type> items);
  /// Assignment counts as a change of every place.
  ChunkLevels& operator=(const ChunkLevels& other);
  ChunkLevels& operator=(ChunkLevels&& other);

  /// The level held for `pos`, if any.
  std::optional<std::uint8_t> level_of(ChunkPos pos) const {
    if (const auto place = window_.place_of(pos)) return level_at(*place, pos);
    return level_in_map(pos);
  }
  /// `level_of` for `pos`, already known to be at `place` of this table's window. The bit
  /// is read first: the horizon pass looks at places all over a window of up to 139,425
  /// places, and a bitmap an eighth of the table's size stays in cache where the table
  /// does not (its loads took two thirds of the pass's time with 200 clients).
  std::optional<std::uint8_t> level_at(std::uint64_t place, ChunkPos pos) const {
    if (!held_.has(place)) return std::nullopt;
    const std::uint8_t entry = table_[place];
    if (entry != kInMap) return static_cast<std::uint8_t>(entry - 1);
    return level_in_map(pos);
  }
  const ChunkWindow& window() const { return window_; }
  void insert_or_assign(ChunkPos pos, std::uint8_t level);
  /// The number removed (0 or 1).
  std::size_t erase(ChunkPos pos);
  void clear();

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Map::const_iterator begin() const { return items_.begin(); }
  Map::const_iterator end() const { return items_.end(); }
  const Map& items() const { return items_; }

  /// Moves the window (as `ChunkSet::set_window`).
  void set_window(ChunkPos centre, std::uint8_t radius, std::uint8_t height);

  /// Changes so far (inserts, level changes, removals, clears): equal counts since a look
  /// mean nothing changed since.
  std::uint64_t changes() const { return changes_; }
  /// As `ChunkSet::watch`.
  void watch(std::shared_ptr<const PlaceMask> mask) { watch_.watch(std::move(mask)); }
  /// Changes that may touch a watched place.
  std::uint64_t watched_changes() const { return watch_.changes(); }

 private:
  /// The table's entry for `level`: level + 1, or kInMap for a level it cannot hold.
  static std::uint8_t entry_of(std::uint8_t level);
  static constexpr std::uint8_t kInMap = 0xFF;  // held, level in the map only
  /// The level the map holds for `pos`, if any.
  std::optional<std::uint8_t> level_in_map(ChunkPos pos) const;

  Map items_;
  ChunkWindow window_;
  /// Sets the entry of `place` (0: none).
  void set_entry(std::uint64_t place, std::uint8_t entry);

  std::vector<std::uint8_t> table_;  // per place of the window: 0 none, else entry_of(level)
  PlaceBits held_;                   // per place of the window: set when its entry is not 0
  std::uint64_t changes_ = 0;
  ChangeWatch watch_;
};

/// The horizon radius in chunks for a view radius: 1 for 0, else min(4·view, 32).
std::uint8_t horizon_for(std::uint8_t view);
/// The horizon's vertical reach for a vertical view radius: 1 for 0, else min(vertical, 16).
std::uint8_t horizon_vertical_for(std::uint8_t vertical);

/// The candidate offsets around a centre for one radius pair, in interest order, with
/// what the horizon pass reads of each: its interest, the square of its horizontal
/// distance and that distance in whole chunks, rounded up.
struct OffsetTable {
  struct Facts {
    std::uint64_t interest = 0;
    std::uint64_t square = 0;
    std::uint32_t distance = 0;
  };

  /// The table for `radius` columns and `height` layers.
  static OffsetTable make(std::uint8_t radius, std::uint8_t height);

  std::vector<orrvik_core::interest::Offset> offsets;
  std::vector<Facts> facts;  // one per offset
};

/// The offset tables that the streamers of one server share, made by the first streamer
/// that needs a radius pair. A horizon's table holds tens of thousands of offsets: each
/// streamer sorting and keeping its own cost every join a sort and the server a megabyte
/// per player. Thread-safe.
class OffsetBook {
 public:
  /// Radius pairs kept at most; a table past them is made for its caller alone.
  static constexpr std::size_t kMaxTables = 64;

  std::shared_ptr<const OffsetTable> table(std::uint8_t radius, std::uint8_t height);

 private:
  std::mutex mutex_;  // guards `tables_`
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<const OffsetTable>> tables_;
};

/// One player's chunk streamer. The sets are public: the serve task carries out the
/// bookkeeping of requests and deliveries on them (see `chunk_delivered`, `request_ended`
/// and `block_edited`, which do it by the rules). Ordered sets and maps iterate by x, then
/// y, then z; `sent` and `summaries` never share a position.
class Streamer {
 public:
  /// Most horizon entries one `next_summaries` call examines.
  static constexpr std::size_t kSummaryBudget = 2048;
  /// Room `next_needed` reserves up front at most.
  static constexpr std::size_t kNeededReserve = 64;
  /// Layers above or below the player beyond which no summary is sent.
  static constexpr std::int32_t kHorizonLayers = 4;

  /// A streamer for a player in `domain` at `centre` with these view radii; every set
  /// empty, the horizon ring built.
  Streamer(std::string domain, ChunkPos centre, std::uint8_t view, std::uint8_t vertical,
           std::shared_ptr<OffsetBook> book = nullptr);

  /// Up to max(limit, 1) positions to request in full, nearest first, skipping what is
  /// held (unless stale), in flight or shadowed; a candidate whose path to the centre meets a
  /// sealed chunk before an open one becomes shadowed. Sets `nearest_needed` from the first
  /// position found. Returns nothing when `limit` is 0 (the call then only refreshes
  /// `nearest_needed`).
  std::vector<ChunkPos> next_needed(std::size_t limit);
  /// Up to `limit` (position, level) summaries to request, examining at most
  /// kSummaryBudget horizon entries: first those that had to wait (`resume`), then the
  /// rotating pass from `cursor`.
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t limit);

  bool is_in_flight(ChunkPos pos) const { return in_flight.contains(pos); }
  /// The level of the summary the client holds for `pos`, if any.
  std::optional<std::uint8_t> summary_level(ChunkPos pos) const;
  /// Records a delivered summary: `pos` leaves `in_flight` and `sent`.
  void summarised(ChunkPos pos, std::uint8_t level);
  /// Forgets that `pos` was sealed; if it was, lifts its shadow.
  void unseal(ChunkPos pos);
  /// Releases the shadowed positions beside `pos` or with `pos` between them and the
  /// centre (inside the box they span with it, bounds included).
  void lift_shadows(ChunkPos pos);
  /// Keeps `message` to write after `pos` arrives; the (kMaxEdits + 1)-th discards them all
  /// and marks the chunk for sending again.
  void hold_edit(ChunkPos pos, ServerMessage message);

  /// New view radii; returns the positions the client must forget (ascending). Equal radii
  /// change nothing.
  std::vector<ChunkPos> resize(std::uint8_t view, std::uint8_t vertical);
  /// The player's new chunk; returns the positions the client must forget (ascending). The
  /// same centre changes nothing.
  std::vector<ChunkPos> recentre(ChunkPos centre);
  /// The player's new domain and chunk; returns every position the client held: full
  /// chunks first, then summaries, each ascending. The same domain name changes nothing.
  std::vector<ChunkPos> switch_to(std::string domain, ChunkPos centre);
  /// The client missed broadcasts that can no longer be replayed, so every chunk it holds
  /// may be stale. Full chunks within the view stay held and become `stale`, to be sent
  /// again nearest first; every other full chunk and every summary is dropped and returned
  /// ascending, for the client to forget (the horizon pass sends summaries anew). Requests
  /// in flight stay in flight: the caller judges each answer by the broadcasts it holds
  /// (see `delivered_stale`). Their held edits are dropped: they came before the missed
  /// ones, and written after an answer that holds the missed ones they would undo them.
  std::vector<ChunkPos> lagged();
  /// The full chunk at `pos`, delivered just now, was read before broadcasts the client
  /// missed: it stays stale, to be sent again while the view covers it; outside the view it
  /// is dropped (true: the client must forget it). Nothing for a chunk no longer held.
  bool delivered_stale(ChunkPos pos);

  // The bookkeeping of the serve task, by the streamer's rules.

  /// A full chunk for `pos` arrived (`sealed` as the simulation reported it): it moves to
  /// `sent` (and `sealed`) and is no longer stale; an open chunk new to the client, or one
  /// that was sealed, lifts shadows. Returns the edits held for it, to write after the
  /// chunk; when they overflowed, `pos` leaves `sent` and `sealed` again so that it is
  /// requested anew.
  std::vector<ServerMessage> chunk_delivered(ChunkPos pos, bool sealed);
  /// Takes the edits held for `pos`, delivered just now (in full or as a summary), to write
  /// after it; when they overflowed, `pos` leaves `sent` and `sealed` so that it is
  /// requested anew.
  std::vector<ServerMessage> take_held(ChunkPos pos);
  /// The request for `pos` was answered with no chunk, or its answer can no longer arrive:
  /// it leaves `in_flight` and its held edits are dropped.
  void request_ended(ChunkPos pos);
  /// A block edit for a chunk at `pos` was broadcast: the client's summary of it is stale
  /// and the chunk is no longer sealed. Returns the message when it is to be written now;
  /// nothing when it was held because the chunk is in flight.
  std::optional<ServerMessage> block_edited(ChunkPos pos, ServerMessage message);

  // The passes' own steps, public so that their rules can be checked one by one.

  /// The horizon pass's view of entry `index` of `horizon_ring`.
  Look look(std::size_t index) const;
  /// Rebuilds `horizon_ring` for the current centre and radii; `cursor` 0, `resume` none.
  void reorder_horizon();
  /// Drops from `sent`, `summaries` and `sealed` what lies outside the horizon cylinder
  /// and returns it ascending (empties `shadowed` when anything went).
  std::vector<ChunkPos> departed();

  /// The interest distance of `pos` from `centre`.
  std::int64_t interest_of(ChunkPos pos) const;

  std::string domain;                  // the domain the player is in
  ChunkPos centre;                     // the chunk the player is in
  std::uint8_t view = 0;               // horizontal view radius in chunks, as last given
  std::uint8_t vertical = 0;           // vertical view radius in layers, as last given
  std::uint8_t horizon = 1;            // horizon radius in chunks (`horizon_for`)
  std::uint8_t horizon_vertical = 1;   // the horizon's vertical reach (`horizon_vertical_for`)
  orrvik_core::lod::Rings rings;       // width max(view, 1), hysteresis 1
  std::vector<ChunkPos> horizon_ring;  // positions that may get summaries, interest order
  std::size_t cursor = 0;              // where the rotating pass goes on
  std::optional<std::size_t> resume;   // first ring entry that waited for nearer chunks
  std::optional<std::uint64_t> nearest_needed;  // interest of the latest first needed
  ChunkSet sent;                                // chunks the client holds in full
  ChunkSet in_flight;                           // requested and not yet answered
  ChunkLevels summaries;                        // summaries the client holds, by level
  ChunkSet sealed;                              // delivered chunks nothing can be seen through
  ChunkSet shadowed;                            // within view, behind a sealed chunk
  ChunkSet stale;                               // held in view, missed broadcasts: sent again
  std::map<ChunkPos, Held> held;                // edits waiting for in-flight chunks

 private:
  /// Recomputes `horizon`, `horizon_vertical`, `rings` and the candidate offsets.
  void settle_radii();
  /// Whether candidate `c` can be seen from the centre past what the client holds; marks
  /// it shadowed when a sealed chunk hides it.
  bool reachable(ChunkPos c);
  /// Drops from `in_flight` what lies outside the horizon cylinder.
  void drop_far_in_flight();
  /// Moves the sets' windows to the box around the centre that the view and the horizon
  /// ring fill.
  void window_sets();
  /// Drops the stale chunks the view no longer covers (nothing would send them again) and
  /// adds them to `gone`, for the client to forget.
  void drop_stale_outside_view(std::vector<ChunkPos>& gone);

  /// Layers of the horizon ring above and below the centre: min(horizon_vertical, 4).
  std::uint8_t horizon_height() const;

  /// What `look` needs of a ring entry that does not change while the ring stands: its
  /// interest and horizontal distance from the centre, and its place in the sets' window.
  /// The pass looks at thousands of entries per call, each of which otherwise cost a
  /// square root and a window lookup per set.
  struct RingEntry {
    static constexpr std::uint32_t kOutside = UINT32_MAX;  // `place` outside the window

    std::uint64_t interest = 0;  // `interest_of`
    std::uint32_t distance = 0;  // whole chunks, rounded up, between the columns
    std::uint32_t place = 0;     // in `ring_window_` (below kMaxPlaces), or kOutside
  };
  static_assert(ChunkWindow::kMaxPlaces < RingEntry::kOutside);
  /// True when the entries' facts apply: the ring and centre they were made for are the
  /// current ones and every set looked at uses their window.
  bool ring_facts_hold() const;
  /// `look` with the entries' facts applying (`facts`) or not.
  Look look_at(std::size_t index, bool facts) const;

  /// The offset facts of `pos` relative to the centre.
  OffsetTable::Facts facts_of(ChunkPos pos) const;
  /// The table for a radius pair: from the book when there is one.
  std::shared_ptr<const OffsetTable> table_for(std::uint8_t radius, std::uint8_t height) const;

  std::vector<RingEntry> ring_entries_;  // one per `horizon_ring` entry
  ChunkPos ring_centre_;                 // the centre they were made for
  ChunkWindow ring_window_;              // the window their places are in

  /// Where the next `next_needed` scan may start: every candidate before `from` was
  /// neither needed nor able to become needed without one of the changes the counts
  /// record (a request ended, a shadow lifted, a held chunk dropped or gone stale) or a
  /// new centre or radii. A copied streamer scans from the first candidate.
  struct ScanStart {
    ScanStart() = default;
    ScanStart(const ScanStart&) {}
    ScanStart(ScanStart&&) = default;
    ScanStart& operator=(const ScanStart&) {
      valid = false;
      return *this;
    }
    ScanStart& operator=(ScanStart&&) = default;

    bool valid = false;
    std::size_t from = 0;              // first candidate to look at
    ChunkPos centre;                   // the centre of that scan
    std::uint8_t view = 0;             // its view radius
    std::uint8_t vertical = 0;         // its vertical radius
    std::uint64_t in_flight_gone = 0;  // `in_flight.removals()` then
    std::uint64_t shadowed_gone = 0;   // `shadowed.removals()` then
    std::uint64_t sent_gone = 0;       // `sent.removals()` then
    std::uint64_t stale_added = 0;     // `stale.additions()` then
  };
  /// The scan start as it stands now, from `from`.
  ScanStart scan_start(std::size_t from) const;

  ScanStart scan_;  // where the last `next_needed` found its first

  /// What the horizon pass's looks depend on: a look reads the three sets at its entry's
  /// own position only, and the nearest need only through whether its entry's interest
  /// lies beyond it. So the sets' changes are counted at ring places alone (a full chunk
  /// arriving in the view touches none), and where the ring runs in interest order the
  /// need stands as the first entry beyond it. Once the rotating pass has gone round the
  /// whole ring finding nothing to send under one stamp, every later call under the same
  /// stamp would find nothing too (see `next_summaries`). A copied streamer's ring lives
  /// elsewhere, so its first call looks again.
  struct HorizonStamp {
    ChunkPos centre;
    std::uint8_t view = 0, vertical = 0, horizon = 0, horizon_vertical = 0;
    bool need = false;          // a nearest need is known
    bool need_by_order = false;  // `need_key` is the first ring entry beyond it
    std::uint64_t need_key = 0;  // that entry, or the need itself
    const ChunkPos* ring = nullptr;
    std::size_t ring_size = 0;
    std::uint64_t ring_builds = 0;
    std::uint64_t in_flight_changed = 0, sent_changed = 0, summaries_changed = 0;
    bool operator==(const HorizonStamp&) const = default;
  };
  HorizonStamp horizon_stamp() const;

  std::uint64_t ring_builds_ = 0;  // `reorder_horizon` calls so far
  bool ring_in_order_ = false;     // entries' interests never fall along the ring
  HorizonStamp quiet_stamp_;       // the stamp the runs below count under
  std::size_t quiet_run_ = 0;      // ring entries in a row the rotating pass found nothing in
  std::size_t calm_run_ = 0;       // ring entries in a row it found nothing to send in

  // The candidate offsets of the view and of the horizon in interest order, sorted once per
  // radius pair; used whenever no position around the centre saturates. The view's are
  // made by the first `next_needed` after a change of radii.
  std::shared_ptr<OffsetBook> book_;                    // none: each table is made here
  std::shared_ptr<const OffsetTable> view_offsets_;     // none until the first need
  std::shared_ptr<const OffsetTable> horizon_offsets_;  // always made
};

}  // namespace orrvik_server::transport::stream
