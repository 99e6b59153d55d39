// The drain loop of the network events and the rules of the connection, joining and
// domains, the player, the world copy, entities, particles, badges, the sky and weather.
// The server's tables and assets are applied in tables.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/app/app.h"
#include "client/app/network_rules.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/place_fog.h"
#include "client/render/renderer.h"
#include "core/base/log.h"
#include "core/base/saturating.h"

namespace client::app {

// Helpers live in a namespace of their own: the sources of client/app are compiled in
// batches, where another file's unnamed namespace is this one's.
namespace drain {

namespace log = orrvik_core::log;
using net::Event;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;

namespace {

constexpr log::Target kTarget{"client::app"};

/// The widest radii the server may grant, in chunks.
constexpr std::uint8_t kMaxViewDistance = 32;
constexpr std::uint8_t kMaxVerticalViewDistance = 16;
/// The view whose slots are the player's hotbar, and the hotbar's length.
constexpr std::string_view kMainView = "player:main";
constexpr std::size_t kHotbarSlots = 9;
/// Blocks on a chunk side.
constexpr double kChunkBlocks = 16.0;
/// The largest f32 below 16: an offset within a chunk stays below its side.
constexpr float kBelowChunkSide = 15.999999f;
/// The least colour a particle is lit with.
constexpr float kParticleFloor = 0.12f;
/// A badge shows at most this long.
constexpr float kMaxBadgeSeconds = 30.0f;

// The table and the variant list must agree: each variant has exactly one rule.
static_assert(std::variant_size_v<Event::Value> == kApplied.size(),
              "every event variant needs an entry in kApplied");

template <class E, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Event::Value>, E>) {
    return I;
  } else {
    return index_of<E, I + 1>();
  }
}

static_assert(kApplied[index_of<Event::LoopStarted>()] == Applied::SetAside &&
              kApplied[index_of<Event::LoopStopped>()] == Applied::SetAside &&
              kApplied[index_of<Event::PlaySound>()] == Applied::SetAside &&
              std::count(kApplied.begin(), kApplied.end(), Applied::SetAside) == 3);
static_assert(kApplied[index_of<Event::PlayerState>()] == Applied::Reconcile &&
              std::count(kApplied.begin(), kApplied.end(), Applied::Reconcile) == 1);
static_assert(kApplied[index_of<Event::Closed>()] == Applied::Here);

// ---- connection

void apply_here(App& app, Event::Connected&& e) {
  app.status_line = e.address;
  app.status_line += ' ';
  app.status_line += std::string_view(e.fingerprint).substr(0, 12);
  if (e.newly_pinned) {
    app.warn("first connection to " + e.address + ": pinned certificate " +
             std::string(std::string_view(e.fingerprint).substr(0, 16)) + "\u2026");
  }
}

void apply_here(App& app, Event::Warning&& e) {
  app.warn(std::move(e.text));
}

void apply_here(App& app, Event::Chat&& e) {
  app.say(std::move(e.text));
}

void apply_here(App& app, Event::Closed&& e) {
  app.warn("disconnected: " + e.text);
}

// ---- joining and domains

/// One axis of the camera's place for world coordinate `p` (blocks): its chunk, and the
/// offset within it as an f32 kept below the chunk side.
std::pair<std::int32_t, float> place_axis(double p) {
  const std::int32_t chunk = orrvik_core::saturating_floor(p / kChunkBlocks);
  const double offset = std::clamp(p - kChunkBlocks * chunk, 0.0, kChunkBlocks);
  const float stored = static_cast<float>(offset);
  return {chunk, stored >= 16.0f ? kBelowChunkSide : stored};
}

void apply_here(App& app, Event::Joined&& e) {
  const auto& joined = e.joined;
  app.world_seed = joined.seed;
  if (app.renderer) app.renderer->clouds().set_catalog(app.renderer->gpu(), joined.seed);
  app.fly_allowed = joined.operator_;

  const BlockPos b = joined.spawn;
  const auto [cx, ox] = place_axis(static_cast<double>(b.x) + 0.5);
  const auto [cy, oy] = place_axis(static_cast<double>(b.y) + 2.0);
  const auto [cz, oz] = place_axis(static_cast<double>(b.z) + 0.5);
  app.camera = camera::Position{.chunk = {cx, cy, cz}, .offset = {ox, oy, oz}};

  app.input_seq = joined.tick;
  app.joined = true;
  // As the player asked, not as kept in range: the server decides what it grants.
  send(app, net::Command{net::Command::ViewDistance{app.config.view_distance,
                                                    app.config.vertical_view_distance}});
  app.predictor = predict::Predictor::joining(b, joined.tick);
}

void apply_here(App& app, Event::ViewDistance&& e) {
  app.accept_view_distance(e.horizontal, e.vertical);
}

void apply_here(App& app, Event::DomainChanged&& e) {
  app.enter_domain(std::move(e.domain));
}

// ---- player

void apply_here(App& app, Event::Abilities&& e) {
  // The flags as the network task orders them: may fly (the operator's grant folded in by
  // the server), always true, may sprint, may wind the sky.
  app.abilities = Abilities{.speed = e.speed,
                            .gravity = e.gravity,
                            .fly = e.flags[0],
                            .operator_fly = e.flags[1],
                            .sprint = e.flags[2],
                            .wind_sky = e.flags[3]};
  app.fly_allowed = app.abilities.fly;
  if (!app.abilities.wind_sky) app.sky_wound = false;
  if (!app.abilities.fly) app.flying = false;
}

void apply_here(App& app, Event::SlotSelected&& e) {
  if (e.slot < app.hotbar.size()) app.hold(e.slot);
}

void apply_here(App& app, Event::Tools&& e) {
  const auto flagged =
      std::find_if(e.tools.begin(), e.tools.end(),
                   [](const orrvik_core::proto::ToolDef& t) { return t.default_; });
  app.held_tool =
      flagged == e.tools.end() ? 0 : static_cast<std::size_t>(flagged - e.tools.begin());
  app.tools = std::move(e.tools);
}

void apply_here(App& app, Event::Inventory&& e) {
  app.inventory = std::move(e.stacks);
}

void apply_here(App& app, Event::ViewContents&& e) {
  if (app.views.size() >= kMaxViews && !app.views.contains(e.view)) {
    if (!std::exchange(app.cap_notes.views, true)) {
      app.warn("the server opened more than " + std::to_string(kMaxViews) +
               " inventory views; further ones are dropped, the first being \"" + e.view + "\"");
    }
    return;
  }
  if (e.view == kMainView) {
    app.hotbar.assign(kHotbarSlots, std::nullopt);
    for (std::size_t i = 0; i < kHotbarSlots && i < e.slots.size(); ++i) app.hotbar[i] = e.slots[i];
  }
  app.views.insert_or_assign(std::move(e.view),
                             ViewContents{std::move(e.slots), std::move(e.carried)});
}

void apply_here(App& app, Event::DigProgress&& e) {
  app.dig_progress = std::pair{e.at, e.progress};
}

// ---- world copy

ChunkPos render_space(const App& app, ChunkPos pos) {
  return app.display_position(pos);
}

/// Takes the meshes drawn at `pos` away.
void unmesh(App& app, ChunkPos pos) {
  app.horizon.beyond_fog.erase(pos);
  app.hide_mesh(pos);
}

/// The chunk store, kept to the reach of the granted view around the player.
world::ChunkStore& store_near_player(App& app) {
  app.chunks.keep_within(app.store_position(app.camera.chunk), app.view_distance,
                         app.vertical_view_distance);
  return app.chunks;
}

/// After a position was stored: the meshes of what the store dropped beyond the reach or
/// past its byte budget go, and the player is told once of each.
void after_storing(App& app) {
  for (const ChunkPos& pos : app.chunks.take_dropped()) unmesh(app, pos);
  const auto& refused = app.chunks.first_refused();
  if (refused && !std::exchange(app.cap_notes.chunks, true)) {
    app.warn("the server sent more than " + std::to_string(app.chunks.limit()) +
             " places with some beyond the view; further ones beyond it are dropped, the first "
             "being chunk " +
             std::to_string(refused->x) + " " + std::to_string(refused->y) + " " +
             std::to_string(refused->z));
  }
  const auto& trim = app.chunks.first_trim();
  if (trim && !std::exchange(app.cap_notes.far_chunks, true)) {
    app.warn("the server sent more chunk data than the client keeps (" +
             std::to_string(app.chunks.budgets.far >> 20) + " MiB beyond the view, " +
             std::to_string(app.chunks.budgets.most >> 20) + " MiB in all); " +
             std::to_string(trim->places) + " places were dropped (" +
             std::to_string(trim->bytes >> 20) +
             " MiB), beyond the view those received longest ago first, then the farthest");
  }
}

void apply_here(App& app, Event::Chunk&& e) {
  app.entering.reset();
  world::ChunkStore& store = store_near_player(app);
  store.set_tint(e.pos.x, e.pos.z, e.tint);
  if (app.renderer) {
    // The tint and the fog follow the floating origin as the meshes do.
    const ChunkPos shown = render_space(app, e.pos);
    app.renderer->set_chunk_tint(shown, e.tint);
    app.renderer->place_fog().set({shown.x, shown.z}, e.fog);
  }
  if (e.chunk) store.insert(e.pos, std::move(*e.chunk));
  after_storing(app);
}

void apply_here(App& app, Event::ChunkSummary&& e) {
  app.entering.reset();
  if (e.summary) store_near_player(app).set_summary(e.pos, std::move(*e.summary));
  after_storing(app);
}

void apply_here(App& app, Event::ChunkLight&& e) {
  if (e.light) store_near_player(app).set_light(e.pos, std::move(*e.light));
  after_storing(app);
}

void apply_here(App& app, Event::ChunkFluid&& e) {
  if (e.fluid) store_near_player(app).set_fluid(e.pos, std::move(*e.fluid));
  after_storing(app);
}

void apply_here(App& app, Event::BlockEdit&& e) {
  app.chunks.apply(e.edit);
}

void apply_here(App& app, Event::ChunkGone&& e) {
  if (app.chunks.remove(e.pos)) {
    unmesh(app, e.pos);
  } else {
    app.horizon.beyond_fog.erase(e.pos);
  }
}

void apply_here(App& app, Event::Fluids&& e) {
  std::vector<std::pair<std::uint16_t, float>> opacities;
  opacities.reserve(e.fluids.size());
  for (const auto& fluid : e.fluids) opacities.emplace_back(fluid.material, fluid.opacity);
  if (app.renderer) app.renderer->set_fluid_opacity(opacities);

  world::ChunkStore& store = app.chunks;
  store.fluid_materials.fill(0);
  store.fluid_colours.fill({1.0f, 1.0f, 1.0f});
  store.fluid_opacity.fill(0.72f);
  for (const auto& fluid : e.fluids) {
    if (fluid.id >= world::kFluidIds) continue;
    store.fluid_materials[fluid.id] = fluid.material;
    store.fluid_colours[fluid.id] = {fluid.color_r / 255.0f, fluid.color_g / 255.0f,
                                     fluid.color_b / 255.0f};
    store.fluid_opacity[fluid.id] = fluid.opacity;
  }
  if (store.fluid_chunks() > 0) {
    for (const auto& [pos, chunk] : store.chunks()) store.mark_dirty(pos);
  }
}

// ---- entities, particles, badges

void apply_here(App& app, Event::EntitiesSpawned&& e) {
  const auto dropped = app.entities.spawned(e.entities, app.session_time());
  if (dropped && !std::exchange(app.cap_notes.entities, true)) {
    app.warn("the server spawned more than " + std::to_string(entities::kMaxEntities) +
             " entities; further ones are dropped, the first being entity " +
             std::to_string(*dropped));
  }
}

void apply_here(App& app, Event::EntitiesDespawned&& e) {
  app.entities.despawned(e.ids);
}

void apply_here(App& app, Event::EntitiesArmed&& e) {
  app.entities.rearmed(e.hands);
}

void apply_here(App& app, Event::EntitiesMoved&& e) {
  app.entities.moved(e.tick, e.deltas, app.session_time());
}

/// The block holding world point `v` (blocks): through its cell, as the server counts them.
BlockPos block_of(const std::array<double, 3>& v) {
  const auto axis = [](double p) {
    return orrvik_core::floor_div(orrvik_core::saturating_floor(3.0 * p), 3);
  };
  return {axis(v[0]), axis(v[1]), axis(v[2])};
}

void apply_here(App& app, Event::Particles&& e) {
  for (const auto& burst : e.bursts) {
    const BlockPos block = block_of(burst.pos);
    const ChunkPos chunk = block.chunk();
    const auto* layer = app.chunks.chunk(chunk) ? app.chunks.light_layer(chunk) : nullptr;
    std::array<float, 3> colour{kParticleFloor, kParticleFloor, kParticleFloor};
    float sky_share = 1.0f;
    if (layer) {
      const auto word = layer->get(static_cast<std::uint32_t>(block.x & 15),
                                   static_cast<std::uint32_t>(block.y & 15),
                                   static_cast<std::uint32_t>(block.z & 15));
      sky_share = static_cast<float>((word >> 12) & 15) / 15.0f;
      const float daylight = sky_share * app.sky_light;
      for (std::size_t c = 0; c < 3; ++c) {
        const float channel = static_cast<float>((word >> (8 - 4 * c)) & 15) / 15.0f;
        colour[c] = std::max(std::max(channel, daylight), kParticleFloor);
      }
    }
    app.particles.spawn(burst, colour, sky_share);
  }
}

void apply_here(App& app, Event::Badge&& e) {
  const std::uint64_t entity = e.badge.entity;
  if (e.badge.count == 0) {
    app.badges.erase(entity);
    return;
  }
  // fmax and fmin pass over a NaN: a NaN time counts as none.
  if (app.badges.size() >= kMaxBadges && !app.badges.contains(entity)) return;
  const float seconds = std::fmin(std::fmax(e.badge.seconds, 0.0f), kMaxBadgeSeconds);
  const auto lasts = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  app.badges.insert_or_assign(entity, LiveBadge{e.badge, app.session_time() + lasts});
}

// ---- sky and weather

void apply_here(App& app, Event::Sky&& e) {
  if (app.renderer) {
    auto& stars = app.renderer->stars();
    if (stars.position != e.sky.world_position()) {
      stars.position = e.sky.world_position();
      stars.rebuild();
    }
  }
  app.sky = std::move(e.sky);
}

void apply_here(App& app, Event::SkyModifier&& e) {
  app.weather.modifier.set(e.modifier);
}
void apply_here(App& app, Event::Flash&& e) {
  app.weather.flashes.add(e.flash);
}
void apply_here(App& app, Event::Lightning&& e) {
  app.weather.bolts.add(e.bolt);
}
void apply_here(App& app, Event::Precipitation&& e) {
  app.weather.precipitation.set(e.precipitation);
}
void apply_here(App& app, Event::Rainbow&& e) {
  app.weather.rainbow.set(e.rainbow);
}
void apply_here(App& app, Event::Clouds&& e) {
  app.weather.clouds.set(e.clouds);
}
void apply_here(App& app, Event::CloudMap&& e) {
  app.weather.set_cloud_map(std::move(e.map));
}
void apply_here(App& app, Event::CloudLayer&& e) {
  app.cloud_layer = std::move(e.layer);
}

void apply_here(App& app, Event::TimeOfDay&& e) {
  if (!app.sky_wound) app.sky.set_time(e.time);
}

/// The work units applying one event costs, for the frame's budget (`kPumpWorkUnits`):
/// one for a plain event, one more per 16 records of a list, `kHeavyEventUnits` for work of
/// milliseconds (a star field rebuilt, an atlas, a theme) and a quarter of it for a font
/// (its check opens it and reads its tables; installing it is the interface's pass).
struct Cost {
  App& app;

  static std::size_t listed(std::size_t records) { return 1 + records / 16; }
  std::size_t operator()(const Event::Sky& e) const {
    const bool rebuilds = app.renderer && app.renderer->stars().position != e.sky.world_position();
    return rebuilds ? kHeavyEventUnits : 1;
  }
  std::size_t operator()(const Event::AtlasReady&) const { return kHeavyEventUnits; }
  std::size_t operator()(const Event::FontReady&) const { return kHeavyEventUnits / 4; }
  std::size_t operator()(const Event::Theme&) const { return kHeavyEventUnits; }
  std::size_t operator()(const Event::EntitiesSpawned& e) const {
    return listed(e.entities.size());
  }
  std::size_t operator()(const Event::EntitiesDespawned& e) const { return listed(e.ids.size()); }
  std::size_t operator()(const Event::EntitiesArmed& e) const { return listed(e.hands.size()); }
  std::size_t operator()(const Event::EntitiesMoved& e) const { return listed(e.deltas.size()); }
  std::size_t operator()(const Event::Particles& e) const { return listed(e.bursts.size()); }
  std::size_t operator()(const Event::ViewContents& e) const { return listed(e.slots.size()); }
  std::size_t operator()(const Event::Inventory& e) const { return listed(e.stacks.size()); }
  template <class E>
  std::size_t operator()(const E&) const {
    return 1;
  }
};

/// Applies one event by the rule its variant has in `kApplied`.
struct Rules {
  App& app;

  template <class E>
  void operator()(E&& e) const {
    using T = std::remove_cvref_t<E>;
    constexpr Applied where = kApplied[index_of<T>()];
    if constexpr (where == Applied::Here) {
      apply_here(app, std::move(e));
    } else if constexpr (where == Applied::Table) {
      apply_table(app, std::move(e));
    } else if constexpr (where == Applied::Reconcile) {
      app.reconcile(e.state);
    } else {
      app.deferred_events.emplace_back(std::move(e));
    }
  }
};

// Every variant has the rule the table names for it, written out for its type.
template <std::size_t... I>
constexpr bool every_rule_exists(std::index_sequence<I...>) {
  return ((kApplied[I] == Applied::Here
               ? requires(App & app, std::variant_alternative_t<I, Event::Value> &&
                                         e) { apply_here(app, std::move(e)); }
           : kApplied[I] == Applied::Table
               ? requires(App & app, std::variant_alternative_t<I, Event::Value> &&
                                         e) { apply_table(app, std::move(e)); }
               : true) &&
          ...);
}
static_assert(every_rule_exists(std::make_index_sequence<kApplied.size()>{}));

}  // namespace
}  // namespace drain

using drain::Event;
namespace log = orrvik_core::log;

void send(App& app, net::Command command) {
  if (app.connection) app.connection->send(std::move(command));
}

bool App::pump_network() {
  if (!connection) return true;
  // The first event goes whatever its cost, so that every frame makes progress.
  std::size_t spent = 0;
  while (spent < kPumpWorkUnits) {
    auto next = connection->poll();
    if (!next && next.error() == orrvik_server::runtime::RecvError::Closed) {
      // The network side went without its closing word: the session ends all the same.
      warn("disconnected: the connection ended");
      return false;
    }
    if (!next) return true;
    const bool closing = std::holds_alternative<Event::Closed>(next->value);
    spent += std::visit(drain::Cost{*this}, std::as_const(next->value));
    std::visit(drain::Rules{*this}, std::move(next->value));
    if (closing) return false;
  }
  return true;
}

void App::accept_view_distance(std::uint8_t horizontal, std::uint8_t vertical) {
  view_distance = std::clamp<std::uint8_t>(horizontal, 1, drain::kMaxViewDistance);
  vertical_view_distance = std::clamp<std::uint8_t>(vertical, 1, drain::kMaxVerticalViewDistance);
  if (horizontal != config.view_distance) {
    log::info(drain::kTarget, "the server capped the view distance",
              {{"asked", static_cast<unsigned>(config.view_distance)},
               {"granted", static_cast<unsigned>(horizontal)}});
  }
}

void App::enter_domain(std::string name) {
  entering = name;
  if (predictor) predictor->change_domain();
  stride = 0;
  if (renderer) {
    for (const auto& [pos, chunk] : chunks.chunks()) {
      renderer->remove_chunk(drain::render_space(*this, pos));
    }
    // The horizon meshes of the domain left go with its chunks.
    for (const auto& [pos, summary] : chunks.summaries()) {
      renderer->remove_chunk(drain::render_space(*this, pos));
    }
  }
  mesh_budget.clear();
  horizon.beyond_fog.clear();
  mesh_job.reset();
  chunks.clear();
  entities.clear();
  particles.particles.clear();
  weather.bolts.live.clear();
  log::info(drain::kTarget, "moved to another domain", {{"domain", name}});
}

void App::say(std::string text) {
  log::info(drain::kTarget, text);
  chat.say(std::move(text), now_());
}

void App::hold(std::size_t slot) {
  // The wire carries a u16: a slot beyond it would tell the server another slot than the
  // one the client shows, so it selects nothing.
  if (slot == selected_slot || slot > std::numeric_limits<std::uint16_t>::max()) return;
  selected_slot = slot;
  send(*this, net::Command{net::Command::SelectSlot{static_cast<std::uint16_t>(slot)}});
}

}  // namespace client::app
