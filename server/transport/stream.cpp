/*
 * Chooses which full chunks and which summaries a client gets next, and tracks what it holds.
 * Streamer keeps a set of positions for each state; next_needed walks the view and leaves out what
 * lies behind sealed chunks, then next_summaries walks the horizon ring around it, holding back
 * entries farther than the nearest chunk still needed, so next_needed has to run first. The caller
 * marks its requests in in_flight and reports how each ended. ChunkSet and ChunkLevels mirror
 * their items in tables over a window around the centre, and a move rebuilds these windows before
 * the ring that indexes them.
 */
#include "server/transport/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/saturating.h"

namespace orrvik_server::transport::stream {

namespace interest = orrvik_core::interest;

namespace {


std::uint64_t abs_diff(std::int32_t a, std::int32_t b) {
  return static_cast<std::uint64_t>(a > b ? std::int64_t{a} - b : std::int64_t{b} - a);
}

// dx² + dz² between two columns, saturating at the u64 limit.
std::uint64_t horizontal_square(ChunkPos a, ChunkPos b) {
  const unsigned __int128 dx = abs_diff(a.x, b.x);
  const unsigned __int128 dz = abs_diff(a.z, b.z);
  const unsigned __int128 sum = dx * dx + dz * dz;
  return sum > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(sum);
}

// The smallest whole number whose square is at least `x`, capped at the u32 limit.
std::uint32_t ceil_sqrt(std::uint64_t x) {
  // The floating-point root is only a first guess, as a double cannot hold every 64-bit value; the
  // loops below settle it on the exact whole root and the last step rounds up. For 10 the root 3
  // becomes 4, for 9 it stays 3.
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(x)));
  // Squares in 128 bits because r + 1 can reach 4294967296, whose square is past 64 bits.
  const auto square = [](std::uint64_t v) { return static_cast<unsigned __int128>(v) * v; };
  while (r > 0 && square(r) > x) --r;
  while (square(r + 1) <= x) ++r;
  if (square(r) < x) ++r;
  return r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(r);
}

// Outside the cylinder of radius `r` and half-height `v` around `centre`.
bool outside_cylinder(ChunkPos p, ChunkPos centre, std::uint8_t r, std::uint8_t v) {
  return abs_diff(p.y, centre.y) > v ||
         horizontal_square(p, centre) > std::uint64_t{r} * std::uint64_t{r};
}

// One chunk along the axis of the largest offset towards `to` (y first on a tie, then x).
ChunkPos step_towards(ChunkPos at, ChunkPos to) {
  const std::uint64_t dx = abs_diff(at.x, to.x);
  const std::uint64_t dy = abs_diff(at.y, to.y);
  const std::uint64_t dz = abs_diff(at.z, to.z);
  const auto towards = [](std::int32_t from, std::int32_t target) {
    return from < target ? from + 1 : from > target ? from - 1 : from;
  };
  if (dy >= dx && dy >= dz) {
    at.y = towards(at.y, to.y);
  } else if (dx >= dz) {
    at.x = towards(at.x, to.x);
  } else {
    at.z = towards(at.z, to.z);
  }
  return at;
}

// The positions of a candidate list: the cached offsets around `centre`, or the full
// saturating list where the offsets do not apply.
class Candidates {
 public:
  Candidates(const std::vector<interest::Offset>& offsets, ChunkPos centre, std::uint8_t radius,
             std::uint8_t height)
      : offsets_(offsets), centre_(centre) {
    if (interest::saturates(centre, radius, height)) {
      // At the i32 limits several offsets clamp onto one position; it is a candidate once,
      // at its first place, so a call never names one position twice.
      std::vector<ChunkPos> list = interest::chunks_around(centre, radius, height);
      std::set<ChunkPos> seen;
      std::erase_if(list, [&seen](const ChunkPos& p) { return !seen.insert(p).second; });
      clamped_ = std::move(list);
    }
  }
  std::size_t size() const { return clamped_ ? clamped_->size() : offsets_.size(); }
  ChunkPos operator[](std::size_t i) const {
    // After clamping, index i no longer matches the offset table, so facts stored by offset must
    // not be used with it.
    if (clamped_) return (*clamped_)[i];
    const interest::Offset& o = offsets_[i];
    return {centre_.x + o.dx, centre_.y + o.dy, centre_.z + o.dz};
  }

 private:
  const std::vector<interest::Offset>& offsets_;
  ChunkPos centre_;
  std::optional<std::vector<ChunkPos>> clamped_;
};

}  // namespace

ChunkSet::ChunkSet(std::initializer_list<ChunkPos> items) {
  insert(items.begin(), items.end());
}

ChunkSet& ChunkSet::operator=(std::initializer_list<ChunkPos> items) {
  clear();
  insert(items.begin(), items.end());
  return *this;
}

ChunkSet& ChunkSet::operator=(const ChunkSet& other) {
  ChunkSet copy(other);
  return *this = std::move(copy);
}

ChunkSet& ChunkSet::operator=(ChunkSet&& other) {
  if (this == &other) return *this;
  // Taken before the items move, and grown from this set's own counters rather than copied:
  // next_needed compares removals and additions with those of its last scan, and a copied number
  // could happen to match. A set at 7 removals that gives up 3 items ends at 10.
  const std::uint64_t removals = removals_ + items_.size();
  const std::uint64_t additions = additions_ + other.items_.size();
  items_ = std::move(other.items_);
  window_ = other.window_;
  bits_ = std::move(other.bits_);
  watch_.assign_from(other.watch_);
  // The other set has lost its items, and clear alone might not report it, as they have already
  // moved out.
  other.watch_.changed_all();
  other.clear();
  other.window_ = ChunkWindow{};
  removals_ = removals;
  additions_ = additions;
  return *this;
}

// Describes a box of numbered positions, so that a set can answer from a table. A radius of 32
// with a height of 4 makes 65 by 65 by 9, or 38025 places. A box above kMaxPlaces, or one that
// reaches the i32 limits, gives the default window instead; ruling this out first keeps the corner
// below from overflowing.
ChunkWindow ChunkWindow::around(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  ChunkWindow window;
  const std::uint64_t side = 2 * std::uint64_t{radius} + 1;
  const std::uint64_t layers = 2 * std::uint64_t{height} + 1;
  if (side * side * layers > kMaxPlaces || interest::saturates(centre, radius, height)) {
    return window;
  }
  window.low_ = {centre.x - radius, centre.y - height, centre.z - radius};
  window.side_ = static_cast<std::uint32_t>(side);
  window.layers_ = static_cast<std::uint32_t>(layers);
  window.places_ = side * side * layers;
  return window;
}

void ChunkSet::set_bit(ChunkPos pos, bool value) {
  if (const auto place = window_.place_of(pos)) bits_.set(*place, value);
}

// Only a real change moves the counter and the watch; a repeated insert leaves no trace, so it
// does not restart a scan. Erasing one position works the same way.
bool ChunkSet::insert(ChunkPos pos) {
  if (!items_.insert(pos).second) return false;
  set_bit(pos, true);
  ++additions_;
  watch_.changed(window_, pos);
  return true;
}

std::size_t ChunkSet::erase(ChunkPos pos) {
  if (items_.erase(pos) == 0) return 0;
  set_bit(pos, false);
  ++removals_;
  watch_.changed(window_, pos);
  return 1;
}

// Counts as a removal of every item, so a scan that relied on them starts over; clearing an empty
// set moves no counter.
void ChunkSet::clear() {
  if (!items_.empty()) watch_.changed_all();
  removals_ += items_.size();
  items_.clear();
  bits_.clear();
}

void ChunkSet::set_window(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  window_ = ChunkWindow::around(centre, radius, height);
  bits_.reset(window_.places());
  for (const ChunkPos& p : items_) set_bit(p, true);
}

ChunkLevels& ChunkLevels::operator=(std::initializer_list<Map::value_type> items) {
  clear();
  for (const auto& [pos, level] : items) insert_or_assign(pos, level);
  return *this;
}

ChunkLevels& ChunkLevels::operator=(const ChunkLevels& other) {
  ChunkLevels copy(other);
  return *this = std::move(copy);
}

ChunkLevels& ChunkLevels::operator=(ChunkLevels&& other) {
  if (this == &other) return *this;
  items_ = std::move(other.items_);
  window_ = other.window_;
  table_ = std::move(other.table_);
  held_ = std::move(other.held_);
  changes_ = std::max(changes_, other.changes_) + 1;
  watch_.assign_from(other.watch_);
  return *this;
}

// A table entry of 0 means nothing held, so levels are stored one higher: level 0 becomes 1. A
// level whose entry would reach kInMap gets kInMap itself, and its real value has to be read from
// the map.
std::uint8_t ChunkLevels::entry_of(std::uint8_t level) {
  return level < kInMap - 1 ? static_cast<std::uint8_t>(level + 1) : kInMap;
}

std::optional<std::uint8_t> ChunkLevels::level_in_map(ChunkPos pos) const {
  const auto found = items_.find(pos);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

void ChunkLevels::set_entry(std::uint64_t place, std::uint8_t entry) {
  table_[place] = entry;
  held_.set(place, entry != 0);
}

// Counts a change even when the level stays the same, unlike a repeated insert in ChunkSet.
void ChunkLevels::insert_or_assign(ChunkPos pos, std::uint8_t level) {
  ++changes_;
  watch_.changed(window_, pos);
  items_.insert_or_assign(pos, level);
  if (const auto place = window_.place_of(pos)) set_entry(*place, entry_of(level));
}

std::size_t ChunkLevels::erase(ChunkPos pos) {
  if (items_.erase(pos) == 0) return 0;
  ++changes_;
  watch_.changed(window_, pos);
  if (const auto place = window_.place_of(pos)) set_entry(*place, 0);
  return 1;
}

void ChunkLevels::clear() {
  ++changes_;
  watch_.changed_all();
  items_.clear();
  std::fill(table_.begin(), table_.end(), 0);
  held_.clear();
}

void ChunkLevels::set_window(ChunkPos centre, std::uint8_t radius, std::uint8_t height) {
  window_ = ChunkWindow::around(centre, radius, height);
  table_.assign(window_.places(), 0);
  if (window_.places() == 0) table_.shrink_to_fit();
  held_.reset(window_.places());
  for (const auto& [pos, level] : items_) {
    if (const auto place = window_.place_of(pos)) set_entry(*place, entry_of(level));
  }
}

// Four times the view, within 1 to 32: a view of 6 gives 24, and one of 10 gives 32. From 32
// upwards the horizon no longer reaches past the view. The product is made in int because 4 times
// 64 is already too large for a byte.
std::uint8_t horizon_for(std::uint8_t view) {
  if (view == 0) return 1;
  return static_cast<std::uint8_t>(std::min(4 * static_cast<int>(view), 32));
}

std::uint8_t horizon_vertical_for(std::uint8_t vertical) {
  if (vertical == 0) return 1;
  return std::min<std::uint8_t>(vertical, 16);
}

// facts runs parallel to offsets, index by index, so that no root has to be taken when a ring is
// built from them. An offset of 3 and 4 has square 25 and distance 5; 1 and 1 has square 2 and
// distance 2, rounded up.
OffsetTable OffsetTable::make(std::uint8_t radius, std::uint8_t height) {
  OffsetTable table;
  table.offsets = interest::offsets_around(radius, height);
  table.facts.reserve(table.offsets.size());
  for (const interest::Offset& o : table.offsets) {
    // Offsets are at most 255 chunks: the square cannot overflow.
    const auto square =
        static_cast<std::uint64_t>(std::int64_t{o.dx} * o.dx + std::int64_t{o.dz} * o.dz);
    table.facts.push_back(
        Facts{.interest = static_cast<std::uint64_t>(interest::interest_distance(o.dx, o.dy, o.dz)),
              .square = square,
              .distance = ceil_sqrt(square)});
  }
  return table;
}

std::shared_ptr<const OffsetTable> OffsetBook::table(std::uint8_t radius, std::uint8_t height) {
  const std::pair key{radius, height};
  {
    std::lock_guard lock(mutex_);
    if (const auto found = tables_.find(key); found != tables_.end()) return found->second;
  }
  // Made outside the lock: two first users of one pair may both make it, one is kept.
  auto made = std::make_shared<const OffsetTable>(OffsetTable::make(radius, height));
  std::lock_guard lock(mutex_);
  if (const auto found = tables_.find(key); found != tables_.end()) return found->second;
  // A full book still answers, but the table then lives only as long as its user keeps it.
  if (tables_.size() < kMaxTables) tables_.emplace(key, made);
  return made;
}

Streamer::Streamer(std::string domain_name, ChunkPos centre_chunk, std::uint8_t view_radius,
                   std::uint8_t vertical_radius, std::shared_ptr<OffsetBook> book)
    : domain(std::move(domain_name)),
      centre(centre_chunk),
      view(view_radius),
      vertical(vertical_radius),
      book_(std::move(book)) {
  settle_radii();
  reorder_horizon();
}

// The order is fixed: the windows are sized from the horizon, and the horizon's table from
// horizon_height, so both horizon radii come first.
void Streamer::settle_radii() {
  horizon = horizon_for(view);
  horizon_vertical = horizon_vertical_for(vertical);
  rings = orrvik_core::lod::Rings{std::max<std::uint32_t>(view, 1), 1};
  window_sets();
  // The view's offsets wait for the first `next_needed`: a radius nobody streams at (the
  // server caps the view before it resizes) costs nothing.
  view_offsets_.reset();
  horizon_offsets_ = table_for(horizon, horizon_height());
}

std::shared_ptr<const OffsetTable> Streamer::table_for(std::uint8_t radius,
                                                       std::uint8_t height) const {
  if (book_) return book_->table(radius, height);
  return std::make_shared<const OffsetTable>(OffsetTable::make(radius, height));
}

OffsetTable::Facts Streamer::facts_of(ChunkPos pos) const {
  const std::uint64_t square = horizontal_square(pos, centre);
  return OffsetTable::Facts{.interest = static_cast<std::uint64_t>(interest_of(pos)),
                            .square = square,
                            .distance = ceil_sqrt(square)};
}

std::int64_t Streamer::interest_of(ChunkPos pos) const {
  return interest::interest_distance(std::int64_t{pos.x} - centre.x, std::int64_t{pos.y} - centre.y,
                                     std::int64_t{pos.z} - centre.z);
}

std::uint8_t Streamer::horizon_height() const {
  // Entries more than kHorizonLayers away vertically are dropped anyway, and the order of
  // the rest does not depend on how many layers were listed: list only those.
  return static_cast<std::uint8_t>(std::min<std::int32_t>(horizon_vertical, kHorizonLayers));
}

void Streamer::window_sets() {
  // The horizon ring lies outside the view: its lookups (the horizon pass asks about
  // thousands of entries a call) are answered by the windows too.
  const auto radius = std::max(view, horizon);
  const auto height = std::max(vertical, horizon_height());
  // These sets and the summaries share one window, so a place number from the ring means the same
  // position in each of them.
  for (ChunkSet* set : {&sent, &in_flight, &sealed, &shadowed, &stale}) {
    set->set_window(centre, radius, height);
  }
  summaries.set_window(centre, radius, height);
}

// Rebuilds the ring after a change of centre or radii. window_sets has to run before it, since the
// ring copies the window of sent and numbers its entries by it.
void Streamer::reorder_horizon() {
  const Candidates around(horizon_offsets_->offsets, centre, horizon, horizon_height());
  horizon_ring.clear();
  ring_entries_.clear();
  ring_centre_ = centre;
  ring_window_ = sent.window();
  auto mask = std::make_shared<PlaceMask>();
  mask->window = ring_window_;
  mask->places.reset(ring_window_.places());
  // Away from the i32 limits the candidates are the offsets, whose facts are known.
  const bool by_offset = !interest::saturates(centre, horizon, horizon_height());
  const std::uint64_t view_square = std::uint64_t{view} * view;
  ring_in_order_ = true;
  for (std::size_t i = 0; i < around.size(); ++i) {
    const ChunkPos p = around[i];
    const OffsetTable::Facts facts = by_offset ? horizon_offsets_->facts[i] : facts_of(p);
    // Exactly what next_needed covers: with a view of 8, an offset of 8 and 0 has square 64 and
    // belongs to the view, while 8 and 1 has 65 and belongs to the ring.
    const bool in_view = abs_diff(p.y, centre.y) <= vertical && facts.square <= view_square;
    if (in_view) continue;
    // Notes whether interest ever falls along the ring; horizon_stamp can use a binary search only
    // if it does not.
    if (!ring_entries_.empty() && facts.interest < ring_entries_.back().interest) {
      ring_in_order_ = false;
    }
    horizon_ring.push_back(p);
    const auto place = ring_window_.place_of(p);
    if (place) mask->places.set(*place, true);
    ring_entries_.push_back(
        RingEntry{.interest = facts.interest,
                  .distance = facts.distance,
                  .place = place ? static_cast<std::uint32_t>(*place) : RingEntry::kOutside});
  }
  in_flight.watch(mask);
  sent.watch(mask);
  summaries.watch(std::move(mask));
  // The cursor and the resume point are indexes into the old ring.
  cursor = 0;
  resume.reset();
  // Part of the stamp, because a rebuilt vector can keep the same address and size.
  ++ring_builds_;
}

// Gathers what the outcome of a look depends on: while the stamp stays equal, next_summaries may
// rely on what it found before.
Streamer::HorizonStamp Streamer::horizon_stamp() const {
  HorizonStamp stamp{.centre = centre,
                     .view = view,
                     .vertical = vertical,
                     .horizon = horizon,
                     .horizon_vertical = horizon_vertical,
                     .ring = horizon_ring.data(),
                     .ring_size = horizon_ring.size(),
                     .ring_builds = ring_builds_,
                     .in_flight_changed = in_flight.watched_changes(),
                     .sent_changed = sent.watched_changes(),
                     .summaries_changed = summaries.watched_changes()};
  if (nearest_needed) {
    stamp.need = true;
    if (ring_in_order_ && ring_facts_hold()) {
      // Entries from here on wait when nothing is held for them; those before never do.
      const auto beyond = std::upper_bound(
          ring_entries_.begin(), ring_entries_.end(), *nearest_needed,
          [](std::uint64_t need, const RingEntry& e) { return need < e.interest; });
      // The index in the ring replaces the raw interest, so a need that moves without passing an
      // entry keeps the stamp. With interests 4, 9, 9 and 16, a need of 9 and one of 12 both give
      // 3.
      stamp.need_by_order = true;
      stamp.need_key = static_cast<std::uint64_t>(beyond - ring_entries_.begin());
    } else {
      stamp.need_key = *nearest_needed;
    }
  }
  return stamp;
}

// Asked only of chunks not yet sent. An open sent neighbour is enough; otherwise the path towards
// the centre decides: a sealed chunk on it blocks, an open sent one or the centre itself lets it
// through, and chunks not sent are passed. With the centre at x 0 and a sealed chunk at x 1, a
// chunk at x 3 steps back to 2, then 1, and is shadowed.
bool Streamer::reachable(ChunkPos c) {
  if (!sent.empty()) {
    const ChunkPos neighbours[] = {
        {orrvik_core::saturating_add(c.x, 1), c.y, c.z},
        {orrvik_core::saturating_add(c.x, -1), c.y, c.z},
        {c.x, orrvik_core::saturating_add(c.y, 1), c.z},
        {c.x, orrvik_core::saturating_add(c.y, -1), c.z},
        {c.x, c.y, orrvik_core::saturating_add(c.z, 1)},
        {c.x, c.y, orrvik_core::saturating_add(c.z, -1)},
    };
    for (const ChunkPos& n : neighbours) {
      if (sent.contains(n) && !sealed.contains(n)) return true;
    }
  }
  ChunkPos at = c;
  for (;;) {
    at = step_towards(at, centre);
    if (at == centre) return true;
    if (sealed.contains(at)) {
      // Remembered so that next_needed passes over it without walking again, until lift_shadows or
      // a clear frees it.
      shadowed.insert(c);
      return false;
    }
    if (sent.contains(at)) return true;
  }
}

// Notes the counters whose movement could make a chunk passed over needed again. Additions to sent
// and in_flight are left out since they only rule chunks out; what a new open chunk makes
// reachable shows as a removal from shadowed.
Streamer::ScanStart Streamer::scan_start(std::size_t from) const {
  ScanStart start;
  start.valid = true;
  start.from = from;
  start.centre = centre;
  start.view = view;
  start.vertical = vertical;
  start.in_flight_gone = in_flight.removals();
  start.shadowed_gone = shadowed.removals();
  start.sent_gone = sent.removals();
  start.stale_added = stale.additions();
  return start;
}

std::vector<ChunkPos> Streamer::next_needed(std::size_t limit) {
  // At least one chunk is looked for even with a limit of 0, because nearest_needed must be set;
  // the list is emptied again at the end.
  const std::size_t k = std::max<std::size_t>(limit, 1);
  std::vector<ChunkPos> out;
  out.reserve(std::min(k, kNeededReserve));
  if (!view_offsets_) view_offsets_ = table_for(view, vertical);
  const Candidates candidates(view_offsets_->offsets, centre, view, vertical);
  // A candidate passed over stays passed over until a request ends, a shadow lifts or a
  // held chunk is dropped or goes stale: a client whose view is mostly held would
  // otherwise cost a walk over the whole view on every call.
  const ScanStart now = scan_start(0);
  const bool resume_scan = scan_.valid && scan_.centre == now.centre && scan_.view == now.view &&
                           scan_.vertical == now.vertical &&
                           scan_.in_flight_gone == now.in_flight_gone &&
                           scan_.shadowed_gone == now.shadowed_gone &&
                           scan_.sent_gone == now.sent_gone && scan_.stale_added == now.stale_added;
  std::size_t first_needed = candidates.size();
  // Starts at the first chunk returned last time, not after the last, since the caller may not
  // have been able to request them.
  for (std::size_t i = resume_scan ? scan_.from : 0; i < candidates.size() && out.size() < k; ++i) {
    const ChunkPos c = candidates[i];
    if (in_flight.contains(c) || shadowed.contains(c)) continue;
    // A held chunk goes again only when stale, and the client sees it already.
    if (sent.contains(c) ? stale.contains(c) : reachable(c)) {
      if (out.empty()) first_needed = i;
      out.push_back(c);
    }
  }
  // `reachable` may have shadowed candidates: that only passes over more of them.
  scan_ = scan_start(first_needed);
  if (out.empty()) {
    nearest_needed.reset();
  } else {
    nearest_needed = static_cast<std::uint64_t>(interest_of(out.front()));
  }
  if (limit == 0) out.clear();
  return out;
}

// The stored places and distances hold only for the centre and windows they were made with. When
// this is false, look_at asks the sets by position and computes the distances itself.
bool Streamer::ring_facts_hold() const {
  return ring_entries_.size() == horizon_ring.size() && ring_centre_ == centre &&
         in_flight.window() == ring_window_ && sent.window() == ring_window_ &&
         summaries.window() == ring_window_;
}

Look Streamer::look(std::size_t index) const {
  return look_at(index, ring_facts_hold());
}

// Answers Skip when nothing is to be done, Later when the entry must wait for nearer full chunks,
// and Summary with the level to ask for.
Look Streamer::look_at(std::size_t index, bool facts) const {
  const ChunkPos p = horizon_ring[index];
  const RingEntry* entry = facts ? &ring_entries_[index] : nullptr;
  const bool placed = entry != nullptr && entry->place != RingEntry::kOutside;
  if (placed ? in_flight.held_at(entry->place) : in_flight.contains(p)) return {Look::Skip{}};
  // The held form: absent for nothing, a level for a summary, an empty level for a chunk.
  std::optional<orrvik_core::lod::Level> held_form;
  if (placed ? sent.held_at(entry->place) : sent.contains(p)) {
    held_form.emplace();
  } else if (const auto level =
                 placed ? summaries.level_at(entry->place, p) : summaries.level_of(p)) {
    held_form.emplace(*level);
  }
  // Only an entry the client holds nothing for waits; one with a chunk or a summary may still
  // change level.
  if (!held_form && nearest_needed &&
      (entry != nullptr ? entry->interest : static_cast<std::uint64_t>(interest_of(p))) >
          *nearest_needed) {
    return {Look::Later{}};
  }
  const std::uint32_t d =
      entry != nullptr ? entry->distance : ceil_sqrt(horizontal_square(p, centre));
  const orrvik_core::lod::Level level = rings.stable_level(held_form, d);
  if (!level) return {Look::Skip{}};
  const bool holds_summary = held_form && held_form->has_value();
  // A held summary of level 1 is skipped while the rings answer 1 and replaced when they answer 2;
  // a held full chunk is replaced at whatever level they give.
  if (!holds_summary || **held_form != *level) return {Look::Summary{*level, p}};
  return {Look::Skip{}};
}

// Two passes share a budget of looks. The priority pass goes on from resume, where entries had to
// wait; the rotating pass goes round the ring from cursor. quiet_run_ counts rotating looks in a
// row that found nothing to do, and calm_run_ also counts those told to wait. Once a run covers
// the ring under an unchanged stamp, walking it again would bring nothing new.
std::vector<std::pair<ChunkPos, std::uint8_t>> Streamer::next_summaries(std::size_t limit) {
  std::vector<std::pair<ChunkPos, std::uint8_t>> out;
  const std::size_t n = horizon_ring.size();
  if (limit == 0 || n == 0) return out;
  const std::size_t budget = std::min(n, kSummaryBudget);
  if (const HorizonStamp stamp = horizon_stamp(); stamp != quiet_stamp_) {
    quiet_stamp_ = stamp;
    quiet_run_ = 0;
    calm_run_ = 0;
  }
  if (quiet_run_ >= n && !resume) {
    cursor = (cursor + budget) % n;  // where the pass would have stopped
    return out;
  }
  const bool facts = ring_facts_hold();
  // Nothing anywhere in the ring to send under this stamp, and the entry that waits first
  // still waits: the priority pass would stop at it at once, and the rotating pass would
  // find nothing and could not move it. A walking player's horizon waits like this nearly
  // every tick while the full chunks it needs arrive.
  if (calm_run_ >= n && resume && *resume < n &&
      std::holds_alternative<Look::Later>(look_at(*resume, facts).value)) {
    // One less than the budget, since the priority pass would have spent a look on the waiting
    // entry: with 10 entries, a budget of 4 and the cursor at 8 it goes to 1.
    cursor = (cursor + budget - 1) % n;
    return out;
  }
  out.reserve(std::min(limit, kSummaryBudget));
  std::size_t examined = 0;

  // Priority pass: the entries that waited for nearer chunks come first.
  if (const auto start = std::exchange(resume, std::nullopt); start && *start < n) {
    quiet_run_ = 0;  // the rotating pass's run no longer continues
    for (std::size_t i = *start;; ++i) {
      if (examined == budget) {
        resume = i;
        return out;
      }
      const Look seen = look_at(i, facts);
      ++examined;
      if (const auto* s = std::get_if<Look::Summary>(&seen.value)) {
        calm_run_ = 0;
        out.emplace_back(s->pos, s->level);
        if (out.size() == limit) {
          // May equal n; the check of start against n then ignores it in the next call.
          resume = i + 1;
          return out;
        }
      } else if (std::holds_alternative<Look::Later>(seen.value)) {
        resume = i;
        break;
      }
      if (i == n - 1) break;
    }
  }

  // Rotating pass over the rest of the budget.
  const std::size_t rem = budget - examined;
  if (rem == 0) {
    cursor %= n;
    return out;
  }
  // An entry the priority pass stopped at stays the one to resume from; otherwise the first
  // waiting entry met below takes that role.
  const bool may_set_resume = !resume.has_value();
  for (std::size_t j = 0; j < rem; ++j) {
    const std::size_t i = (cursor + j) % n;
    const Look seen = look_at(i, facts);
    if (const auto* s = std::get_if<Look::Summary>(&seen.value)) {
      quiet_run_ = 0;
      calm_run_ = 0;
      out.emplace_back(s->pos, s->level);
      if (out.size() == limit) {
        cursor = i + 1 == n ? 0 : i + 1;
        return out;
      }
      continue;
    }
    if (calm_run_ < n) ++calm_run_;
    if (std::holds_alternative<Look::Later>(seen.value)) {
      quiet_run_ = 0;
      if (may_set_resume && !resume) resume = i;
    } else if (quiet_run_ < n) {
      ++quiet_run_;
    }
  }
  cursor = (cursor + rem) % n;
  return out;
}

std::optional<std::uint8_t> Streamer::summary_level(ChunkPos pos) const {
  return summaries.level_of(pos);
}

// The summary takes the place of a full chunk, so the position leaves sent and stale before it
// enters summaries.
void Streamer::summarised(ChunkPos pos, std::uint8_t level) {
  in_flight.erase(pos);
  sent.erase(pos);
  stale.erase(pos);
  summaries.insert_or_assign(pos, level);
}

void Streamer::unseal(ChunkPos pos) {
  if (sealed.erase(pos) != 0) lift_shadows(pos);
}

// Frees each shadowed chunk that pos could have been blocking: one beside it, or one whose box to
// the centre contains it, as the walk in reachable stays inside that box. Freeing too many costs
// just another walk. With the centre at 0,0,0 and pos at 2,0,0, a shadow at 5,1,0 is freed and one
// at 0,4,0 stays.
void Streamer::lift_shadows(ChunkPos pos) {
  const auto between = [](std::int32_t a, std::int32_t b, std::int32_t v) {
    return std::min(a, b) <= v && v <= std::max(a, b);
  };
  shadowed.erase_if([&](const ChunkPos& s) {
    const std::uint64_t manhattan =
        abs_diff(s.x, pos.x) + abs_diff(s.y, pos.y) + abs_diff(s.z, pos.z);
    if (manhattan == 1) return true;
    return between(centre.x, s.x, pos.x) && between(centre.y, s.y, pos.y) &&
           between(centre.z, s.z, pos.z);
  });
}

void Streamer::hold_edit(ChunkPos pos, ServerMessage message) {
  Held& entry = held[pos];
  if (std::holds_alternative<Held::Empty>(entry.value)) {
    Held::Edits edits;
    edits.messages.push_back(std::move(message));
    entry.value = std::move(edits);
  } else if (auto* edits = std::get_if<Held::Edits>(&entry.value)) {
    if (edits->messages.size() < Held::kMaxEdits) {
      edits->messages.push_back(std::move(message));
    } else {
      // Destroys the edits, so the pointer must not be used after this.
      entry.value = Held::Overflowed{};
    }
  }
  // Overflowed: the chunk goes again in full; the message is not needed.
}

std::vector<ChunkPos> Streamer::departed() {
  std::vector<ChunkPos> gone;
  for (const ChunkPos& p : sent) {
    if (outside_cylinder(p, centre, horizon, horizon_vertical)) gone.push_back(p);
  }
  for (const auto& [p, level] : summaries) {
    if (outside_cylinder(p, centre, horizon, horizon_vertical)) gone.push_back(p);
  }
  for (const ChunkPos& p : gone) {
    sent.erase(p);
    summaries.erase(p);
    sealed.erase(p);
    stale.erase(p);
  }
  if (!gone.empty()) {
    // A sealed chunk that cast a shadow may be among those gone.
    shadowed.clear();
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  }
  return gone;
}

// Only the mark goes; the request itself runs on, so its answer can still come and be delivered.
void Streamer::drop_far_in_flight() {
  in_flight.erase_if(
      [&](const ChunkPos& p) { return outside_cylinder(p, centre, horizon, horizon_vertical); });
}

std::vector<ChunkPos> Streamer::resize(std::uint8_t view_radius, std::uint8_t vertical_radius) {
  if (view_radius == view && vertical_radius == vertical) return {};
  view = view_radius;
  vertical = vertical_radius;
  shadowed.clear();
  settle_radii();
  reorder_horizon();
  drop_far_in_flight();
  std::vector<ChunkPos> gone = departed();
  drop_stale_outside_view(gone);
  return gone;
}

std::vector<ChunkPos> Streamer::recentre(ChunkPos new_centre) {
  if (new_centre == centre) return {};
  centre = new_centre;
  shadowed.clear();
  window_sets();
  reorder_horizon();
  drop_far_in_flight();
  // Follows drop_far_in_flight, which decides whose edits still have a chunk to wait for.
  std::erase_if(held, [&](const auto& entry) { return !in_flight.contains(entry.first); });
  std::vector<ChunkPos> gone = departed();
  drop_stale_outside_view(gone);
  return gone;
}

// next_needed walks the view alone, so it would not offer a stale chunk outside it, and the client
// has to forget that chunk. Positions taken by departed have already left stale and are not named
// twice.
void Streamer::drop_stale_outside_view(std::vector<ChunkPos>& gone) {
  const std::size_t before = gone.size();
  stale.erase_if([&](const ChunkPos& p) {
    if (!outside_cylinder(p, centre, view, vertical)) return false;
    sent.erase(p);
    sealed.erase(p);
    gone.push_back(p);
    return true;
  });
  if (gone.size() != before) std::sort(gone.begin(), gone.end());
}

// What the client holds may lack an edit: summaries are forgotten, while full chunks are marked
// stale and go again if they are in view. in_flight stays, and delivered_stale settles answers
// that were read too early.
std::vector<ChunkPos> Streamer::lagged() {
  held.clear();
  shadowed.clear();
  std::vector<ChunkPos> gone;
  for (const auto& [p, level] : summaries) gone.push_back(p);
  summaries.clear();
  for (const ChunkPos& p : sent) stale.insert(p);
  drop_stale_outside_view(gone);
  return gone;
}

// Called after chunk_delivered, which would clear the mark. True asks the caller to write a
// ForgetChunk; within the view the chunk is marked stale instead, and next_needed offers it again.
// A chunk no longer in sent, as after an overflow of edits, needs neither.
bool Streamer::delivered_stale(ChunkPos pos) {
  if (!sent.contains(pos)) return false;
  if (!outside_cylinder(pos, centre, view, vertical)) {
    stale.insert(pos);
    return false;
  }
  sent.erase(pos);
  sealed.erase(pos);
  return true;
}

std::vector<ChunkPos> Streamer::switch_to(std::string new_domain, ChunkPos new_centre) {
  if (new_domain == domain) return {};
  domain = std::move(new_domain);
  centre = new_centre;
  std::vector<ChunkPos> forget(sent.begin(), sent.end());
  forget.reserve(sent.size() + summaries.size());
  for (const auto& [p, level] : summaries) forget.push_back(p);
  // Cleared before the windows move, so the tables and the ring are rebuilt with nothing held.
  for (ChunkSet* set : {&shadowed, &in_flight, &sealed, &sent, &stale}) set->clear();
  held.clear();
  summaries.clear();
  window_sets();
  reorder_horizon();
  return forget;
}

std::vector<ServerMessage> Streamer::chunk_delivered(ChunkPos pos, bool is_sealed) {
  in_flight.erase(pos);
  summaries.erase(pos);
  const bool fresh = sent.insert(pos);
  stale.erase(pos);
  // A chunk that is open now and was sealed or absent before may let the ones behind it be seen,
  // so shadows around it are lifted; resending an open chunk changes nothing for them.
  if (is_sealed) {
    sealed.insert(pos);
  } else if (sealed.erase(pos) != 0 || fresh) {
    lift_shadows(pos);
  }
  return take_held(pos);
}

std::vector<ServerMessage> Streamer::take_held(ChunkPos pos) {
  const auto entry = held.find(pos);
  if (entry == held.end()) return {};
  // Taken apart in place: moving the whole variant out trips GCC 12's false
  // maybe-uninitialized warning.
  std::vector<ServerMessage> messages;
  if (auto* edits = std::get_if<Held::Edits>(&entry->second.value)) {
    messages.swap(edits->messages);
  } else if (std::holds_alternative<Held::Overflowed>(entry->second.value)) {
    // Leaves the position unsent, so next_needed can offer the whole chunk again in place of the
    // dropped edits.
    sent.erase(pos);
    sealed.erase(pos);
    stale.erase(pos);
  }
  held.erase(entry);
  return messages;
}

void Streamer::request_ended(ChunkPos pos) {
  in_flight.erase(pos);
  // No chunk will come for these edits to follow.
  held.erase(pos);
}

// Even when the edit is held, the summary is out of date and a sealed chunk may have been opened,
// so both marks go first. An empty result means the edit waits in held.
std::optional<ServerMessage> Streamer::block_edited(ChunkPos pos, ServerMessage message) {
  summaries.erase(pos);
  unseal(pos);
  if (!is_in_flight(pos)) return message;
  hold_edit(pos, std::move(message));
  return std::nullopt;
}

}  // namespace orrvik_server::transport::stream
