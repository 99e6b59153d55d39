// The decoded sounds of one session by content hash, and the bound on what they may weigh.
// A sound's frames are charged to the shelf when they are made (on a decoding worker) and
// given back when the last holder lets go of them (the mixer, a playing voice, an event not
// yet drained), so the total counts every decoded sound still alive wherever it is. The
// shelf remembers each hash's frames only weakly: whoever holds a sound decides how long it
// lives. Every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "client/audio/sound.h"
#include "client/audio/voices.h"
#include "core/proto/records.h"

namespace client::audio {

using Hash = orrvik_core::proto::Bytes32;

/// Most bytes of decoded sound alive at once in one session: eleven sounds of the longest
/// length a server may send (60 s of stereo at 48 kHz is 22 MiB), or hours of short ones.
inline constexpr std::size_t kMaxDecodedSoundBytes = std::size_t{256} << 20;

/// A decoded sound as the mixer plays it.
struct Held {
  mixer::Frames frames;     // stereo, charged to the shelf until the last holder lets go
  std::uint32_t hertz = 0;  // their sample rate
};

class SoundShelf {
 public:
  explicit SoundShelf(std::size_t limit = kMaxDecodedSoundBytes);

  /// The frames of `hash` when some holder still has them.
  std::optional<Held> held(const Hash& hash);
  /// Marks `hash` as being decoded; false when it already is (the caller then leaves it).
  bool claim(const Hash& hash);
  /// Ends the claim on `hash` without a sound (the decode failed or was refused).
  void release(const Hash& hash);
  /// Ends the claim on `hash` with `sound` made stereo frames, charged to the shelf and
  /// remembered under the hash; none (nothing charged, the claim left to `release`) when the
  /// frames would take the total past the limit.
  std::optional<Held> keep(const Hash& hash, ingest::Decoded sound);

  /// True when the total has reached the limit: a decode would only be refused.
  bool full() const { return used() >= limit_; }
  std::size_t used() const { return charge_->load(std::memory_order_acquire); }
  std::size_t limit() const { return limit_; }

  /// True for the first refusal since the last `renew_note` (or since the start), so that
  /// a table that overflows the limit is reported once, not once per sound.
  bool note_refusal();
  /// Lets the next refusal be reported (a new sound table arrived).
  void renew_note();

 private:
  const std::size_t limit_;
  // Shared with every charged frame's deleter, which may outlive the shelf.
  std::shared_ptr<std::atomic<std::size_t>> charge_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<bool> noted_{false};

  std::mutex mutex_;  // guards the two below
  std::map<Hash, std::pair<std::weak_ptr<const std::vector<float>>, std::uint32_t>> known_;
  std::set<Hash> claimed_;
};

}  // namespace client::audio
