// Offers: turning an asset the content cache holds into something the in-world session
// can use, announced with one event. Each offer first checks that the definition names
// the asset and that the cache has its bytes; otherwise it does nothing and is called
// again when the asset completes. Every problem costs only that asset and is one warning
// naming it.
//
// Fonts, HUD scripts and the block textures are handled on the session task; pictures,
// models, model textures and sounds are decoded on the runtime's pool for blocking work,
// one job per file, each reading its asset from the cache when it starts and sending its
// own events when it is done. A session has at most `kMaxDecodeJobs` of them queued or
// running. Every file is decoded once however many definitions name it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/audio/shelf.h"
#include "client/cache.h"
#include "client/net/decoders.h"
#include "client/net/events.h"
#include "client/net/pending.h"
#include "client/net/store.h"
#include "core/proto/records.h"
#include "net/runtime/runtime.h"
#include "net/runtime/thread_channel.h"

namespace client::net {

using EventSender = orrvik_server::runtime::ThreadSender<Event>;

class PictureNames;

/// The sending side of the event channel as the session task and its decoding jobs share
/// it. Once the session sent its closing event nothing more gets through: a decoder
/// still running then has its event dropped, so `Event::Closed` is truly the last.
class Outbox {
 public:
  explicit Outbox(EventSender sender) : sender_(std::move(sender)) {}

  /// Sends `event`; false (dropped) after the close or once the receiver is gone.
  bool send(Event event);
  /// Sends `Event::Closed` with `text` as the last event and lets go of the channel.
  /// Later calls do nothing.
  void close(std::string text);
  /// The events the in-world session has not taken yet; 0 after the close.
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;           // orders every send against the close
  std::optional<EventSender> sender_;  // none after the close
};

/// The most decoding jobs one session has queued or running at once.
inline constexpr std::size_t kMaxDecodeJobs = 4096;

/// Counts the decoding jobs of one session queued or running on the pool, whose own queue
/// has no bound: a server can name assets faster than they decode.
class DecodeQueue {
 public:
  explicit DecodeQueue(std::size_t limit = kMaxDecodeJobs) : limit_(limit) {}

  /// Counts one job in; false, counting nothing, when `limit` are in already.
  bool enter();
  /// Counts one job out.
  void leave();
  /// True for the first refusal since the queue was last empty: that one is told.
  bool first_refusal();
  std::size_t limit() const { return limit_; }

  /// Counts a job out when it ends, however it ends.
  struct Leaving {
    DecodeQueue& queue;
    ~Leaving() { queue.leave(); }
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> jobs_ = 0;
  std::atomic<bool> warned_ = false;
};

/// What a blocking offer needs: the pool to run on, the decoders, where events go, and
/// the session's count of jobs.
struct Decoding {
  orrvik_server::runtime::RuntimeHandle runtime;  // whose pool for blocking work runs the job
  std::shared_ptr<const Decoders> decoders;
  std::shared_ptr<Outbox> events;
  std::shared_ptr<DecodeQueue> queue;
};

/// The largest font file passed on.
inline constexpr std::size_t kMaxFontBytes = 2'097'152;
/// The largest HUD script a client will run.
inline constexpr std::size_t kMaxHudScriptBytes = 65'536;

/// Passes the cached font file on unparsed (`Event::FontReady`), or warns when it is over
/// `kMaxFontBytes`. Runs on the session task.
void offer_font(const orrvik_core::proto::FontDef& font, const cache::ContentCache& cache,
                Outbox& events);

/// Passes the cached HUD script on as text (`Event::HudScriptReady`), or warns when it is
/// over `kMaxHudScriptBytes` or not UTF-8 (the script is then disabled). Runs on the
/// session task.
void offer_hud_script(const orrvik_core::proto::HudScriptDef& script,
                      const cache::ContentCache& cache, Outbox& events);

/// Decodes the cached picture `hash` on the pool: `Event::PictureReady` (with `names`, only
/// while they still name the picture), or a warning. True when the decode was queued.
bool offer_picture(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding,
                   std::shared_ptr<PictureNames> names = {});

/// Makes `table` the current model table of `store` (see `ContentStore::adopt`): sends
/// `Event::Models` and the events of the files decoded already, and queues on the pool the
/// decodes of the files the cache holds (model files under `kModelLimits`), each sending
/// `Event::ModelReady` or `Event::ModelTextureReady` for every model that names it, or one
/// warning naming the first of them. A table whose files would pass the store's limit is
/// refused with a warning naming it, and the table before it stays; false then.
bool offer_models(std::vector<orrvik_core::proto::ModelDef> table, const cache::ContentCache& cache,
                  const Decoding& decoding, const std::shared_ptr<ContentStore>& store);

/// Queues the decodes of the files of the current model table that the completed asset
/// `hash` is.
void offer_model_files(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding,
                       const std::shared_ptr<ContentStore>& store);

/// The sound values as played: gain within 0..=4 (1 when not finite), pitch variance
/// within 0..=0.5 (0 when not finite).
float clamp_gain(float gain);
float clamp_pitch_variance(float variance);

/// Hands the sound file `hash` of the current table `sounds` to the session as
/// `Event::SoundReady`: the frames `shelf` still knows, or else the cached file decoded on
/// the pool under `kSoundLimits`, once however many names share it and however often it is
/// offered while its decode runs. A decode that fails, or whose frames would take the
/// shelf past its limit, is a warning naming the table's first sound of that file (past
/// the limit only the table's first refusal is reported); the file is then not playable
/// until a later table offers it again.
void offer_sound(const Hash& hash, std::span<const orrvik_core::proto::SoundDef> sounds,
                 const cache::ContentCache& cache, const Decoding& decoding,
                 const std::shared_ptr<audio::SoundShelf>& shelf);

/// Hands the block textures over, once the client is ready to join: decodes, on the
/// calling task, each texture file found in `pending.received` once, however many
/// materials name it, into the block tile the atlas takes of it (one that fails is the
/// missing-texture image, after a warning naming the first material that names it), sends
/// `Event::AtlasReady` with the material table moved out of `pending` and the tiles by
/// material id (a later material of the same id wins), then empties `pending.received`.
/// When the files would take more than `kMaxDecodedContentBytes` decoded, by what their
/// headers state, none is decoded: a warning names the table and every block draws as the
/// missing-texture placeholder.
void emit_materials(Pending& pending, const Decoders& decoders, Outbox& events);

}  // namespace client::net
