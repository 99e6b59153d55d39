// Offers: turning an asset the content cache holds into something the in-world session
// can use, announced with one event. Each offer first checks that the definition names
// the asset and that the cache has its bytes; otherwise it does nothing and is called
// again when the asset completes. Every problem costs only that asset and is one warning
// naming it.
#pragma once

#include <cstddef>

#include "client/cache.h"
#include "client/net/events.h"
#include "core/proto/records.h"
#include "net/runtime/thread_channel.h"

namespace client::net {

using EventSender = orrvik_server::runtime::ThreadSender<Event>;

/// The largest font file passed on.
inline constexpr std::size_t kMaxFontBytes = 2'097'152;
/// The largest HUD script a client will run.
inline constexpr std::size_t kMaxHudScriptBytes = 65'536;

/// Passes the cached font file on unparsed (`Event::FontReady`), or warns when it is over
/// `kMaxFontBytes`. Runs on the session task.
void offer_font(const orrvik_core::proto::FontDef& font, const cache::ContentCache& cache,
                EventSender& events);

/// Passes the cached HUD script on as text (`Event::HudScriptReady`), or warns when it is
/// over `kMaxHudScriptBytes` or not UTF-8 (the script is then disabled). Runs on the
/// session task.
void offer_hud_script(const orrvik_core::proto::HudScriptDef& script,
                      const cache::ContentCache& cache, EventSender& events);

}  // namespace client::net
