/*
 * Counts how many namers each picture has and reports those that lose their last one. `name` and
 * `forget` change the counts and pass dropped hashes to `let_go`, while decoding jobs finish
 * through `deliver`. One mutex covers both maps and the sends, so the order of events matches the
 * order of changes.
 */
#include "client/net/picture_names.h"

#include <algorithm>
#include <utility>

namespace client::net {

bool PictureNames::name(const PictureNamer& namer, std::span<const Hash> hashes, Outbox& events) {
  // Repeats are removed so that a namer counts once per picture; the sorting needs no lock.
  std::vector<Hash> now(hashes.begin(), hashes.end());
  std::ranges::sort(now);
  now.erase(std::ranges::unique(now).begin(), now.end());
  std::lock_guard lock(mutex_);
  auto held = namers_.find(namer);
  if (held == namers_.end()) {
    // The table has no name and is exempt from the limit, as is a dialog already held.
    if (namer && open_dialogs() >= max_dialogs_) return false;
    held = namers_.emplace(namer, std::vector<Hash>{}).first;
  }
  // The new names count before the old ones let go: a picture named by both stays.
  for (const Hash& hash : now) ++entries_[hash].namers;
  // Going from {A, B} to {B, C}, B counts 1, 2, 1 and keeps its `offered` mark, while A drops to 0
  // and is sent as gone.
  let_go(std::exchange(held->second, std::move(now)), events);
  return true;
}

void PictureNames::forget(const PictureNamer& namer, Outbox& events) {
  std::lock_guard lock(mutex_);
  auto held = namers_.find(namer);
  if (held == namers_.end()) return;
  const std::vector<Hash> hashes = std::move(held->second);
  namers_.erase(held);
  let_go(hashes, events);
}

// The caller must hold `mutex_`, which is not recursive.
void PictureNames::let_go(const std::vector<Hash>& hashes, Outbox& events) {
  std::vector<Hash> gone;
  for (const Hash& hash : hashes) {
    auto entry = entries_.find(hash);
    if (entry == entries_.end() || --entry->second.namers > 0) continue;
    entries_.erase(entry);
    gone.push_back(hash);
  }
  if (!gone.empty()) events.send(Event::PicturesGone{std::move(gone)});
}

bool PictureNames::named(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(hash);
}

bool PictureNames::offered(const Hash& hash) const {
  std::lock_guard lock(mutex_);
  auto entry = entries_.find(hash);
  return entry != entries_.end() && entry->second.offered;
}

void PictureNames::set_offered(const Hash& hash) {
  std::lock_guard lock(mutex_);
  if (auto entry = entries_.find(hash); entry != entries_.end()) entry->second.offered = true;
}

bool PictureNames::deliver(const Hash& hash, Event event, Outbox& events) {
  std::lock_guard lock(mutex_);
  // Checked and sent under one lock, so a picture cannot arrive after the event that drops it.
  if (!entries_.contains(hash)) return false;
  return events.send(std::move(event));
}

std::size_t PictureNames::open_dialogs() const {
  // A dialog that names no pictures still has an entry and counts as open.
  return namers_.size() - (namers_.contains(std::nullopt) ? 1 : 0);
}

}  // namespace client::net
