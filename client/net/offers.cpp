#include "client/net/offers.h"

#include <fmt/format.h>

#include <string>

#include "core/base/utf8.h"

namespace client::net {

void offer_font(const orrvik_core::proto::FontDef& font, const cache::ContentCache& cache,
                EventSender& events) {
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
                      const cache::ContentCache& cache, EventSender& events) {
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

}  // namespace client::net
