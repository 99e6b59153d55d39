/*
 * Gathers the client's fixed ceilings into one table built at compile time, each row giving what
 * is bounded, the number, its unit and the reason, and hands it out read-only. Nothing is enforced
 * here: the numbers are read from constants in the headers of the parts concerned, and the checks
 * sit where the data arrives, as App::adopt_dialog does for open dialogs and
 * App::raise_dialog_events for waiting events. There is no state and no order of calls to keep.
 * That is why so many headers are included: each lends the table its constants.
 */
#include "client/app/limits.h"

#include <array>

#include "client/app/app.h"
#include "client/audio/mixer.h"
#include "client/audio/shelf.h"
#include "client/audio/voices.h"
#include "client/cache.h"
#include "client/config/config.h"
#include "client/dialog/dialog.h"
#include "client/entities/entities.h"
#include "client/looks/cff_cost.h"
#include "client/looks/chat.h"
#include "client/looks/fonts.h"
#include "client/looks/pictures.h"
#include "client/net/offers.h"
#include "client/net/pending.h"
#include "client/net/session.h"
#include "client/net/store.h"
#include "client/particles/particles.h"
#include "client/render/tints.h"
#include "client/sky/weather.h"
#include "client/world/chunk_store.h"
#include "client/world/mesh_budget.h"

namespace client::app::limits {
namespace {

// Brings constants of differing integer types to the one 64-bit type the rows are written with, by
// the ordinary conversion of an argument, so a row needs no cast of its own. Being constexpr, it
// can be used in the table's constant initializer. It checks nothing: a negative constant would
// turn into a huge number, so only limits of zero or more belong here.
constexpr std::uint64_t u(std::uint64_t v) {
  return v;
}

// The array's length is deduced from the rows, so adding one needs no count changed. Numbers
// follow their constants, but figures inside the reason texts are plain words and must be edited
// by hand: "four a frame" for heavy events, for example, rests on the ratio of kPumpWorkUnits to
// kHeavyEventUnits. A type with several limits has a row for each, as world::ChunkStore does. The
// cache folder row shows the default setting, widened to 64 bits before the shift turns MiB into
// bytes: 64 would give 67,108,864.
constexpr std::array kLedger{
    // The network events and the frame.
    Bound{"net::Outbox (events for the session)", u(net::kMaxQueuedEvents), "events",
          "past it the session stops reading the server until the frames catch up"},
    Bound{"App::pump_network", u(app::kPumpWorkUnits), "work units a frame",
          "a flood of events is spread over frames in arrival order, never applied in one"},
    Bound{"App::pump_network (heavy events)", u(app::kHeavyEventUnits), "work units an event",
          "a star field rebuild, atlas or theme takes milliseconds: four a frame (a font's check "
          "16)"},
    Bound{"App::deferred_events", u(app::kPumpWorkUnits), "events a frame",
          "sound events set aside by one pump, played and emptied in the same frame"},
    // The in-world session.
    Bound{"App::views", u(app::kMaxViews), "views",
          "a player has a handful of container views open; each may carry 1,024 slots"},
    Bound{"entities::Entities", u(entities::kMaxEntities), "entities",
          "a server replicates what is near a player; each entity holds up to about 1 KiB"},
    Bound{"entities::Entities::in_sight", u(entities::kMaxDrawnEntities), "entities a frame",
          "the nearest within the view distance are drawn; the scene walks them four times"},
    Bound{"entities::Entity::samples", u(entities::kMaxSamples), "samples an entity",
          "interpolation needs the two around the time drawn, 100 ms back"},
    Bound{"App::badges", u(app::kMaxBadges), "badges",
          "badges hang over nearby entities for at most 30 s each"},
    Bound{"App::notices", u(app::kMaxNotices), "notices", "a newer one pushes the oldest out"},
    Bound{"App::screens", u(app::kMaxOpenDialogs), "dialogs", "what a player can read at once"},
    Bound{"dialog::kOpenLimits", u(dialog::kOpenLimits.widgets), "widgets over open dialogs",
          "what all open dialogs hold together, with slots and text bounded beside it"},
    Bound{"App::raised_events", u(dialog::kMaxRaised), "events",
          "dialog events waiting to be sent; a frame's past it are dropped"},
    Bound{"App::hud_values", u(app::kMaxHudValueMods), "mods",
          "the whole map is copied to the HUD scripts every frame"},
    Bound{"chat::ChatLog", u(chat::kMaxLines), "lines", "a newer line drops the oldest"},
    Bound{"particles::System", u(particles::kMaxLive), "particles",
          "a burst beyond it spawns only what fits"},
    Bound{"sky::Weather flashes", u(sky::kMaxFlashes), "flashes", "more are dropped"},
    Bound{"sky::Weather bolts", u(sky::kMaxBolts), "bolts", "more are dropped"},
    Bound{"world::ChunkStore reach", u(world::kReachMargin), "chunks past the granted horizon",
          "what lies farther from the player than a server streams goes when room is needed"},
    Bound{"world::ChunkStore (default view)", u(world::held_limit(8, 12)), "positions a map",
          "twice the reach's cylinder: a teleport's chunks arrive before the player moves"},
    Bound{"world::ChunkStore", u(world::kMaxHeldPositions), "chunk positions",
          "backstop for the widest view; tints of columns no longer held go"},
    Bound{"world::ChunkStore beyond the view", u(world::kFarBytesBudget), "bytes",
          "at view 8 honest summaries take 60 MiB, chunks left above and below up to 180 MiB; "
          "past it the least recently received go"},
    Bound{"world::ChunkStore bytes", u(world::kMostHeldBytes), "bytes",
          "a chunk can hold half a megabyte; honest terrain at the widest view about 400 MiB; "
          "past it the farthest go"},
    Bound{"world::MeshBudget", u(world::kMeshBytesBudget), "bytes of meshes",
          "a chunk's mesh can take 10 MiB; honest terrain at view 8 under 100 MiB; past it the "
          "farthest are not drawn"},
    Bound{"render::ColumnTints, render::place_fog::PlaceFog", u(render::kMaxColumns),
          "columns each",
          "the renderer's copies keep what lies within 64 columns of the camera, twice over"},
    // Fonts and pictures.
    Bound{"fonts::Fonts files", u(fonts::kMostFontFiles), "font files",
          "the themes and dialogs of a world need a few faces"},
    Bound{"fonts::Fonts names", u(fonts::kMostFontNames), "font names",
          "one file under ever new names costs a little memory a name"},
    Bound{"fonts::outline_refusal points", u(fonts::kMostOutlinePoints), "outline points a file",
          "checked from the font's tables before any glyph is hinted: about 10 ms to draw"},
    Bound{"fonts::outline_refusal contours", u(fonts::kMostOutlineContours),
          "outline contours a file", "as the points"},
    Bound{"fonts::outline_refusal glyph", u(fonts::kMostGlyphPoints), "points a glyph",
          "an honest glyph has a few hundred; composites count every component"},
    Bound{"fonts::outline_refusal charstring steps", u(fonts::kMostOutlineWork),
          "charstring steps a file",
          "CFF outlines walked before FreeType reads them: subroutines can multiply a program"},
    Bound{"fonts::cff::Outlines glyph", u(fonts::cff::kMostGlyphWork), "charstring steps a glyph",
          "the longest charstring read once; nesting 10 deep, 96 stems, as the format allows"},
    Bound{"net::kMaxFontBytes", u(net::kMaxFontBytes), "bytes a font", "a large honest face"},
    Bound{"pictures::Pictures", u(pictures::kMaxPictureBytes), "bytes of pixels",
          "a server can name more pictures than a client can hold"},
    Bound{"net::ContentStore", u(net::kMaxDecodedContentBytes), "bytes decoded",
          "decoded textures and models of a session; a table past it is refused"},
    Bound{"audio::SoundShelf", u(audio::kMaxDecodedSoundBytes), "bytes of decoded sound",
          "eleven of the longest sounds, or hours of short ones"},
    Bound{"audio::mixer::Voices", u(audio::mixer::Voices::kMaxVoices), "voices",
          "a start beyond it is refused"},
    Bound{"audio::mixer::Mixer loops", u(audio::mixer::kMaxLoops), "loops",
          "each holds a voice; a silent mixer keeps no more than one that plays"},
    Bound{"net::kMaxHudScriptBytes", u(net::kMaxHudScriptBytes), "bytes a HUD script",
          "a HUD script is a page of code"},
    // Assets in transit and on disk.
    Bound{"net::Pending", u(net::kMaxHeldBytes), "bytes in transit",
          "partial and received assets together: eight of the largest at once"},
    Bound{"net::Pending::requested", u(net::kMaxRequested), "hashes in transit",
          "the widest atlas's tiles and every other table's assets; past it none is asked"},
    Bound{"net::kMaxRequestHashes", u(net::kMaxRequestHashes), "hashes a request",
          "the server refuses longer requests"},
    Bound{"net::DecodeQueue", u(net::kMaxDecodeJobs), "decoding jobs",
          "a server can name assets faster than they decode"},
    Bound{"cache::ContentCache item", u(cache::kMaxItemBytes), "bytes an item",
          "the largest asset a server may offer"},
    Bound{"cache::ContentCache writes", u(cache::kMaxSessionWriteBytes),
          "bytes a connection stores", "what a server sends one connection at most"},
    Bound{"cache::ContentCache folder", u(std::uint64_t{config::kDefaultContentCacheMib} << 20),
          "bytes on disk (content_cache_mib)",
          "two connections' worth; the least recently used items go, never one in use"},
};

}  // namespace

// Lends a view of the table without copying it. The array has static storage, so the span stays
// valid for the whole run and may be kept, and its elements are const. The length comes from the
// array itself, so new rows reach every caller at once. Rows come in the order written above; the
// group headings there are only comments, so a reader of the span sees one flat list. As the table
// is private to this file, this is the way to it from elsewhere.
std::span<const Bound> ledger() {
  return kLedger;
}

}  // namespace client::app::limits
