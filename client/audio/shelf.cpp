/*
 * Finds decoded sounds by hash and limits their combined size with one atomic byte count. A decode
 * opens with `claim` and closes with `keep` or `release`; after `keep` returns none, the claim
 * stands until `release`. The mutex covers only the map and the claims, so frame deleters run
 * without it.
 */
#include "client/audio/shelf.h"

#include <utility>
#include <vector>

#include "client/audio/mixer.h"

namespace client::audio {

SoundShelf::SoundShelf(std::size_t limit) : limit_(limit) {}

std::optional<Held> SoundShelf::held(const Hash& hash) {
  std::lock_guard lock(mutex_);
  const auto found = known_.find(hash);
  if (found == known_.end()) return std::nullopt;
  mixer::Frames frames = found->second.first.lock();
  if (!frames) {
    known_.erase(found);
    return std::nullopt;
  }
  return Held{std::move(frames), found->second.second};
}

bool SoundShelf::claim(const Hash& hash) {
  std::lock_guard lock(mutex_);
  return claimed_.insert(hash).second;
}

void SoundShelf::release(const Hash& hash) {
  std::lock_guard lock(mutex_);
  claimed_.erase(hash);
}

std::optional<Held> SoundShelf::keep(const Hash& hash, ingest::Decoded sound) {
  const std::uint32_t hertz = sound.hertz;
  auto frames = std::make_unique<std::vector<float>>(mixer::stereo(std::move(sound)));
  frames->shrink_to_fit();
  const std::size_t bytes = frames->capacity() * sizeof(float);
  // Charged before it counts as held, so that workers deciding at once cannot both fit.
  std::size_t before = charge_->load(std::memory_order_acquire);
  // A failed exchange reloads `before`, so the limit is tested again on the fresh total. Testing
  // `bytes > limit_` first keeps the subtraction from wrapping: with limit 100 and 30 bytes, a
  // total of 70 passes and 71 is refused.
  do {
    if (bytes > limit_ || before > limit_ - bytes) return std::nullopt;
  } while (!charge_->compare_exchange_weak(before, before + bytes, std::memory_order_acq_rel));

  // Captures the charged size, so exactly that much is given back, and its own reference to the
  // counter.
  mixer::Frames shared(frames.release(), [charge = charge_, bytes](const std::vector<float>* f) {
    charge->fetch_sub(bytes, std::memory_order_acq_rel);
    delete f;
  });
  std::lock_guard lock(mutex_);
  claimed_.erase(hash);
  // Hashes whose sounds every holder let go of are forgotten here, so the map stays as
  // small as what is alive.
  std::erase_if(known_, [](const auto& entry) { return entry.second.first.expired(); });
  known_.insert_or_assign(hash, std::pair{std::weak_ptr<const std::vector<float>>(shared), hertz});
  return Held{std::move(shared), hertz};
}

bool SoundShelf::note_refusal() {
  return !noted_.exchange(true, std::memory_order_acq_rel);
}

void SoundShelf::renew_note() {
  noted_.store(false, std::memory_order_release);
}

}  // namespace client::audio
