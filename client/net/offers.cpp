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

/// The cached bytes of `hash` as a buffer of their own (a pool job may outlive the
/// cache's mapping), or none when the cache lacks them.
std::optional<std::vector<std::uint8_t>> cached(const cache::ContentCache& cache,
                                                const std::optional<Hash>& hash) {
  if (!hash) return std::nullopt;
  auto bytes = cache.get(*hash);
  if (!bytes) return std::nullopt;
  const auto span = bytes->span();
  return std::vector<std::uint8_t>(span.begin(), span.end());
}

/// Runs `decode(decoders)` on the pool and sends `success(value)` or `failure(text)`.
/// The job holds the decoders and the outbox by shared ownership: it may outlive the
/// session and even the runtime's stop.
template <class Decode, class Success, class Failure>
void on_pool(const Decoding& decoding, std::string_view panic_text, Decode decode, Success success,
             Failure failure) {
  decoding.runtime.spawn_blocking([decoders = decoding.decoders, events = decoding.events,
                                   panic_text, decode = std::move(decode),
                                   success = std::move(success),
                                   failure = std::move(failure)]() mutable {
    auto value = guarded(panic_text, [&] { return decode(*decoders); });
    if (value) {
      events->send(success(std::move(*value)));
    } else {
      events->send(Event::Warning{failure(value.error())});
    }
  });
}

}  // namespace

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

void offer_picture(const Hash& hash, const cache::ContentCache& cache, const Decoding& decoding) {
  auto bytes = cached(cache, hash);
  if (!bytes) return;
  on_pool(
      decoding, kTexturePanicText,
      [bytes = std::move(*bytes)](const Decoders& d) { return d.image(bytes); },
      [hash](texture::Image image) {
        return Event{Event::PictureReady{hash, std::move(image)}};
      },
      [](const std::string& error) {
        return "a dialog's picture could not be decoded and will not be drawn: " + error;
      });
}

void offer_model(const ModelDef& model, const cache::ContentCache& cache,
                 const Decoding& decoding) {
  auto bytes = cached(cache, model.model);
  if (!bytes) return;
  on_pool(
      decoding, kModelPanicText,
      [bytes = std::move(*bytes)](const Decoders& d) { return d.model(bytes, kModelLimits); },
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
  auto bytes = cached(cache, model.texture);
  if (!bytes) return;
  on_pool(
      decoding, kTexturePanicText,
      [bytes = std::move(*bytes)](const Decoders& d) { return d.image(bytes); },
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
  auto bytes = cached(cache, hash);
  if (!bytes || !shelf->claim(hash)) return;
  decoding.runtime.spawn_blocking([decoders = decoding.decoders, events = decoding.events, shelf,
                                   hash, id = first->sound_id,
                                   bytes = std::move(*bytes)]() mutable {
    const auto refused = [&](const std::string& error) {
      events->send(Event::Warning{
          fmt::format("sound `{}` could not be decoded and is disabled: {}", id, error)});
    };
    const auto over = [&] {
      if (shelf->note_refusal()) {
        refused(fmt::format(
            "this server's sounds would take more than {} MiB decoded; the sounds past that "
            "are disabled",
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
    auto decoded = guarded(kSoundPanicText, [&] { return decoders->sound(bytes, kSoundLimits); });
    if (!decoded) {
      refused(decoded.error());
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
  pending.received.clear();
}

}  // namespace client::net
