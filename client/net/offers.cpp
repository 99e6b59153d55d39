#include "client/net/offers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/base/utf8.h"

namespace client::net {

namespace {

using orrvik_core::proto::ModelDef;
using orrvik_core::proto::SoundDef;

/// Queues `decode` of the cached asset `hash` on the pool, which sends `success(value)` or
/// the warning `failure(text)`. The job reads the bytes from the cache itself, so a queued
/// job holds no asset; it holds the decoders and the outbox by shared ownership, since it
/// may outlive the session and even the runtime's stop. False, with nothing queued, when
/// there is no hash, nothing cached, or the session's queue is full (the first refusal
/// since the queue was last empty is a warning).
template <class Decode, class Success, class Failure>
bool on_pool(const Decoding& decoding, const cache::ContentCache& cache,
             const std::optional<Hash>& hash, std::string_view panic_text, Decode decode,
             Success success, Failure failure) {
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
       events = decoding.events, panic_text, decode = std::move(decode),
       success = std::move(success), failure = std::move(failure)]() mutable {
        const DecodeQueue::Leaving leaving{*queue};
        const auto bytes = cache.get(hash);
        if (!bytes) return;  // gone from the cache since the offer
        auto value = guarded(panic_text, [&] { return decode(*decoders, bytes->span()); });
        if (value) {
          events->send(success(std::move(*value)));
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

bool offer_picture(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding) {
  return on_pool(
      decoding, cache, hash, kTexturePanicText,
      [](const Decoders& d, std::span<const std::uint8_t> bytes) { return d.image(bytes); },
      [hash](texture::Image image) {
        return Event{Event::PictureReady{hash, std::move(image)}};
      },
      [](const std::string& error) {
        return "a dialog's picture could not be decoded and will not be drawn: " + error;
      });
}

void offer_model(const ModelDef& model, const cache::ContentCache& cache,
                 const Decoding& decoding) {
  on_pool(
      decoding, cache, model.model, kModelPanicText,
      [](const Decoders& d, std::span<const std::uint8_t> bytes) {
        return d.model(bytes, kModelLimits);
      },
      [id = model.model_id, scale = model.model_scale](orrvik_core::model::Model loaded) {
        return Event{Event::ModelReady{
            id, std::make_unique<orrvik_core::model::Model>(std::move(loaded)), scale}};
      },
      [mod = model.model_mod_id, id = model.model_id](const std::string& error) {
        return fmt::format("`{}`'s model `{}` would not load and nothing will be drawn for it: {}",
                           mod, id, error);
      });
}

void offer_model_texture(const ModelDef& model, const cache::ContentCache& cache,
                         const Decoding& decoding) {
  on_pool(
      decoding, cache, model.texture, kTexturePanicText,
      [](const Decoders& d, std::span<const std::uint8_t> bytes) { return d.image(bytes); },
      [id = model.model_id](texture::Image image) {
        return Event{Event::ModelTextureReady{id, std::move(image)}};
      },
      [mod = model.model_mod_id, id = model.model_id](const std::string& error) {
        return fmt::format(
            "`{}`'s model `{}` has a texture that would not decode; it will be drawn matte "
            "white: {}",
            mod, id, error);
      });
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
      [cache, queue = decoding.queue, decoders = decoding.decoders, events = decoding.events,
       shelf, hash, id = first->sound_id, refused]() mutable {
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
  Event::AtlasReady atlas;
  for (const orrvik_core::proto::MaterialDef& material : pending.materials) {
    if (!material.texture) continue;
    const auto bytes = pending.received.find(*material.texture);
    if (bytes == pending.received.end()) continue;
    auto image = guarded(kTexturePanicText, [&] { return decoders.image(bytes->second); });
    if (!image) {
      events.send(Event::Warning{
          fmt::format("`{}` has an unusable texture and will draw as a magenta checker: {}",
                      material.name, image.error())});
      image = texture::Image::missing();
    }
    atlas.textures.insert_or_assign(material.id, std::move(*image));
  }
  atlas.materials = std::exchange(pending.materials, {});
  events.send(std::move(atlas));
  forget_received(pending);
}

}  // namespace client::net
