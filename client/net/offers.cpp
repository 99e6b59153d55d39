#include "client/net/offers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/net/picture_names.h"
#include "core/base/utf8.h"

namespace client::net {

namespace {

using orrvik_core::proto::ModelDef;
using orrvik_core::proto::SoundDef;

/// Queues `decode` of the cached asset `hash` on the pool, which hands its value to
/// `success(events, value)` or sends the warning `failure(text)`; a job that finds the asset
/// no longer `wanted()` when it starts does nothing. The job reads the bytes from the cache
/// itself, so a queued job holds no asset; it holds the decoders and the outbox by shared
/// ownership, since it may outlive the session and even the runtime's stop. False, with
/// nothing queued, when there is no hash, nothing cached, or the session's queue is full (the
/// first refusal since the queue was last empty is a warning).
template <class Wanted, class Decode, class Success, class Failure>
bool on_pool(const Decoding& decoding, const cache::ContentCache& cache,
             const std::optional<Hash>& hash, std::string_view panic_text, Wanted wanted,
             Decode decode, Success success, Failure failure) {
  if (!hash || !cache.holds(*hash)) return false;
  if (!decoding.queue->enter()) {
    if (decoding.queue->first_refusal()) {
      decoding.events->send(Event::Warning{
          failure(fmt::format("{} of this server's assets are already waiting to be decoded",
                              decoding.queue->limit()))});
    }
    return false;
  }
  const bool queued = decoding.runtime.spawn_blocking(
      [cache, hash = *hash, queue = decoding.queue, decoders = decoding.decoders,
       events = decoding.events, panic_text, wanted = std::move(wanted), decode = std::move(decode),
       success = std::move(success), failure = std::move(failure)]() mutable {
        const DecodeQueue::Leaving leaving{*queue};
        if (!wanted()) return;  // let go while it waited
        const auto bytes = cache.get(hash);
        if (!bytes) return;  // gone from the cache since the offer
        auto value = guarded(panic_text, [&] { return decode(*decoders, bytes->span()); });
        if (value) {
          success(*events, std::move(*value));
        } else {
          events->send(Event::Warning{failure(value.error())});
        }
      });
  if (!queued) decoding.queue->leave();
  return queued;
}

}  // namespace

bool DecodeQueue::enter() {
  if (jobs_.fetch_add(1) < limit_) return true;
  jobs_.fetch_sub(1);
  return false;
}

void DecodeQueue::leave() {
  if (jobs_.fetch_sub(1) == 1) warned_.store(false);
}

bool DecodeQueue::first_refusal() {
  return !warned_.exchange(true);
}

bool Outbox::send(Event event) {
  std::lock_guard lock(mutex_);
  if (!sender_) return false;
  return sender_->send(std::move(event));
}

std::size_t Outbox::queued() const {
  std::lock_guard lock(mutex_);
  return sender_ ? sender_->queued() : 0;
}

void Outbox::close(std::string text) {
  std::optional<EventSender> last;  // released after the lock
  std::lock_guard lock(mutex_);
  if (!sender_) return;
  sender_->send(Event::Closed{std::move(text)});
  last.swap(sender_);
}

void offer_font(const orrvik_core::proto::FontDef& font, const cache::ContentCache& cache,
                Outbox& events) {
  if (!font.hash) return;
  auto bytes = cache.get(*font.hash);
  if (!bytes) return;
  if (bytes->size() > kMaxFontBytes) {
    events.send(Event::Warning{
        fmt::format("font `{}` is {} bytes, over the {} a font may be, and will not be loaded",
                    font.id, bytes->size(), kMaxFontBytes)});
    return;
  }
  const auto span = bytes->span();
  events.send(Event::FontReady{font.id, std::vector<std::uint8_t>(span.begin(), span.end())});
}

void offer_hud_script(const orrvik_core::proto::HudScriptDef& script,
                      const cache::ContentCache& cache, Outbox& events) {
  if (!script.hash) return;
  auto bytes = cache.get(*script.hash);
  if (!bytes) return;
  const std::string& mod = script.hud_script_mod_id;
  if (bytes->size() > kMaxHudScriptBytes) {
    // The gap of fourteen spaces belongs to the sentence; keep it.
    events.send(Event::Warning{fmt::format(
        "`{}`'s HUD script is {} bytes, over the {} a client will              run; it is "
        "disabled",
        mod, bytes->size(), kMaxHudScriptBytes)});
    return;
  }
  if (!orrvik_core::is_valid_utf8(bytes->span())) {
    events.send(Event::Warning{fmt::format("`{}`'s HUD script is not text and is disabled", mod)});
    return;
  }
  const auto span = bytes->span();
  events.send(Event::HudScriptReady{mod, std::string(span.begin(), span.end())});
}

bool offer_picture(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding,
                   std::shared_ptr<PictureNames> names) {
  return on_pool(
      decoding, cache, hash, kTexturePanicText,
      [hash, names] { return names == nullptr || names->named(hash); },
      [](const Decoders& d, std::span<const std::uint8_t> bytes) { return d.image(bytes); },
      [hash, names](Outbox& events, texture::Image image) {
        Event ready{Event::PictureReady{hash, std::move(image)}};
        if (names) {
          names->deliver(hash, std::move(ready), events);
        } else {
          events.send(std::move(ready));
        }
      },
      [](const std::string& error) {
        return "a dialog's picture could not be decoded and will not be drawn: " + error;
      });
}

namespace {

using Kind = ContentStore::Kind;

/// Where the store's events go: the session's outbox.
ContentStore::Sink sink_of(const std::shared_ptr<Outbox>& events) {
  return [events](Event event) { events->send(std::move(event)); };
}

/// Queues the decodes of `outcome`, whose events were sent.
void settle(const ContentStore::Outcome& outcome, const cache::ContentCache& cache,
            const Decoding& decoding, const std::shared_ptr<ContentStore>& store) {
  for (const ContentStore::Job& job : outcome.jobs) {
    if (!decoding.queue->enter()) {
      store->abandon(job);
      if (decoding.queue->first_refusal()) {
        decoding.events->send(Event::Warning{fmt::format(
            "a file of the server's model table waits: {} of this server's assets are already "
            "waiting to be decoded",
            decoding.queue->limit())});
      }
      continue;
    }
    const bool queued = decoding.runtime.spawn_blocking([cache, job, queue = decoding.queue,
                                                         decoders = decoding.decoders,
                                                         events = decoding.events, store]() {
      const DecodeQueue::Leaving leaving{*queue};
      const auto bytes = cache.get(job.key.hash);
      if (!bytes) {  // gone from the cache since the offer
        store->abandon(job);
        return;
      }
      if (job.key.kind == Kind::Image) {
        store->finish(job,
                      guarded(kTexturePanicText, [&] { return decoders->image(bytes->span()); }),
                      sink_of(events));
      } else {
        store->finish(
            job,
            guarded(kModelPanicText, [&] { return decoders->model(bytes->span(), kModelLimits); }),
            sink_of(events));
      }
    });
    if (!queued) {
      decoding.queue->leave();
      store->abandon(job);
    }
  }
}

/// What a cached file of `kind` is thought to take decoded: a PNG what its header says, a
/// model file its length (a binary glTF holds its vertex data as it is used).
std::uint64_t estimate(Kind kind, std::span<const std::uint8_t> bytes) {
  if (kind == Kind::Model) return bytes.size();
  return png_decoded_bytes(bytes).value_or(0);
}

}  // namespace

bool offer_models(std::vector<ModelDef> table, const cache::ContentCache& cache,
                  const Decoding& decoding, const std::shared_ptr<ContentStore>& store) {
  auto adopted = store->adopt(
      std::move(table),
      [&](Kind kind, const Hash& hash) {
        const auto bytes = cache.get(hash);
        return ContentStore::Seen{bytes.has_value(), bytes ? estimate(kind, bytes->span()) : 0};
      },
      sink_of(decoding.events));
  if (!adopted) {
    decoding.events->send(Event::Warning{over_budget_text(
        "model table", adopted.error(), store->limit(), "the models before it stay")});
    return false;
  }
  settle(*adopted, cache, decoding, store);
  return true;
}

void offer_model_files(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding,
                       const std::shared_ptr<ContentStore>& store) {
  if (!store->waits_for(hash)) return;  // spares reading every other asset that completes
  const auto bytes = cache.get(hash);
  if (!bytes) return;
  settle(store->arrived(hash,
                        {{Kind::Image, estimate(Kind::Image, bytes->span())},
                         {Kind::Model, estimate(Kind::Model, bytes->span())}},
                        sink_of(decoding.events)),
         cache, decoding, store);
}

float clamp_gain(float gain) {
  return std::isfinite(gain) ? std::clamp(gain, 0.0f, 4.0f) : 1.0f;
}

float clamp_pitch_variance(float variance) {
  return std::isfinite(variance) ? std::clamp(variance, 0.0f, 0.5f) : 0.0f;
}

void offer_sound(const Hash& hash, std::span<const SoundDef> sounds,
                 const cache::ContentCache& cache, const Decoding& decoding,
                 const std::shared_ptr<audio::SoundShelf>& shelf) {
  const auto first = std::ranges::find(sounds, std::optional<Hash>(hash), &SoundDef::hash);
  if (first == sounds.end()) return;
  if (auto held = shelf->held(hash)) {
    decoding.events->send(Event::SoundReady{hash, std::move(held->frames), held->hertz});
    return;
  }
  if (!cache.holds(hash) || !shelf->claim(hash)) return;
  const auto refused = [](Outbox& events, const std::string& id, const std::string& error) {
    events.send(Event::Warning{
        fmt::format("sound `{}` could not be decoded and is disabled: {}", id, error)});
  };
  if (!decoding.queue->enter()) {
    if (decoding.queue->first_refusal()) {
      refused(*decoding.events, first->sound_id,
              fmt::format("{} of this server's assets are already waiting to be decoded",
                          decoding.queue->limit()));
    }
    shelf->release(hash);
    return;
  }
  const bool queued = decoding.runtime.spawn_blocking(
      [cache, queue = decoding.queue, decoders = decoding.decoders, events = decoding.events, shelf,
       hash, id = first->sound_id, refused]() mutable {
        const DecodeQueue::Leaving leaving{*queue};
        const auto over = [&] {
          if (shelf->note_refusal()) {
            refused(*events, id,
                    fmt::format("this server's sounds would take more than {} MiB decoded; the "
                                "sounds past that are disabled",
                                shelf->limit() >> 20));
          }
        };
        // The claim ends only after the warning, so that an offer made since sees it told.
        // A full shelf refuses before the decode, which would only be thrown away.
        if (shelf->full()) {
          over();
          shelf->release(hash);
          return;
        }
        const auto bytes = cache.get(hash);
        if (!bytes) {  // gone from the cache since the offer
          shelf->release(hash);
          return;
        }
        auto decoded =
            guarded(kSoundPanicText, [&] { return decoders->sound(bytes->span(), kSoundLimits); });
        if (!decoded) {
          refused(*events, id, decoded.error());
          shelf->release(hash);
          return;
        }
        auto held = shelf->keep(hash, std::move(*decoded));
        if (!held) {
          over();
          shelf->release(hash);
          return;
        }
        events->send(Event::SoundReady{hash, std::move(held->frames), held->hertz});
      });
  if (!queued) {
    decoding.queue->leave();
    shelf->release(hash);
  }
}

void emit_materials(Pending& pending, const Decoders& decoders, Outbox& events) {
  // The files the table's textures are, once each, and what their headers say they take.
  std::map<Hash, std::optional<texture::Image>> tiles;  // none: the file failed
  std::uint64_t need = 0;
  for (const orrvik_core::proto::MaterialDef& material : pending.materials) {
    if (!material.texture || tiles.contains(*material.texture)) continue;
    const auto bytes = pending.received.find(*material.texture);
    if (bytes == pending.received.end()) continue;
    tiles.emplace(*material.texture, std::nullopt);
    need += png_decoded_bytes(bytes->second).value_or(0);
  }
  Event::AtlasReady atlas;
  if (need > kMaxDecodedContentBytes) {
    events.send(Event::Warning{over_budget_text("material table", need, kMaxDecodedContentBytes,
                                                "its blocks draw as magenta checkers")});
    tiles.clear();
  }
  std::set<Hash> decoded;
  for (const orrvik_core::proto::MaterialDef& material : pending.materials) {
    if (!material.texture) continue;
    const auto tile = tiles.find(*material.texture);
    if (tile == tiles.end()) continue;
    if (decoded.insert(tile->first).second) {
      // The whole image lives only while it is cut down to the tile the atlas takes.
      auto image = guarded(kTexturePanicText,
                           [&] { return decoders.image(pending.received.at(tile->first)); });
      if (image) {
        tile->second = image->to_tile();
      } else {
        events.send(Event::Warning{
            fmt::format("`{}` has an unusable texture and will draw as a magenta checker: {}",
                        material.name, image.error())});
      }
    }
    atlas.textures.insert_or_assign(material.id,
                                    tile->second ? *tile->second : texture::Image::missing());
  }
  atlas.materials = std::exchange(pending.materials, {});
  events.send(std::move(atlas));
  forget_received(pending);
}

}  // namespace client::net
