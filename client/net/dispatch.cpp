/*
 * Turns each decoded server message into a Routed value: an event for the game, a note that the
 * session must handle it, or nothing to do. dispatch visits the message with Rows, which has one
 * overload per message type and keeps no state. Compressed world data is decoded on the way, and a
 * payload that fails becomes a warning event instead of an error. Payloads are mostly moved out of
 * the message, so one message can be dispatched only once.
 */
#include "client/net/dispatch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/fluid/codec.h"
#include "core/light/codec.h"
#include "core/persist/codec.h"
#include "core/persist/idmap.h"
#include "core/rules/lod.h"

namespace client::net {

namespace {

namespace sm = orrvik_core::proto::server_message;
using orrvik_core::debug_string;

// A warning is an event like the others, so a bad payload takes the same path to the game as a
// good one and does not end the connection here.
Routed warn(std::string text) {
  return Event{Event::Warning{std::move(text)}};
}

// The finite test comes first because std::clamp would pass NaN through. With a high of 16, a
// value of 20 gives 16 and -1 gives 0, while NaN and both infinities give 1 rather than a bound.
float clamp_or_one(float value, float high) {
  return std::isfinite(value) ? std::clamp(value, 0.0f, high) : 1.0f;
}

// One overload per message: a message added to the catalogue without a row here fails to
// compile at the `std::visit` below.
struct Rows {
  // These three produce neither an event nor work for the session.
  Routed operator()(sm::Greeting&) const { return route::Ignored{}; }
  Routed operator()(sm::ModList&) const { return route::Ignored{}; }
  Routed operator()(sm::TaggedBytes&) const { return route::Ignored{}; }

  // The rows answering ForSession do not touch the message, so its payload is still whole when the
  // session reads it after dispatch returns. Moving anything out here would leave the session with
  // emptied fields.
  Routed operator()(sm::Challenge&) const { return route::ForSession{}; }
  Routed operator()(sm::ContentSlice&) const { return route::ForSession{}; }
  Routed operator()(sm::Disconnect&) const { return route::ForSession{}; }
  Routed operator()(sm::MaterialTable&) const { return route::ForSession{}; }
  Routed operator()(sm::SoundTable&) const { return route::ForSession{}; }
  Routed operator()(sm::ShowDialog&) const { return route::ForSession{}; }
  Routed operator()(sm::UpdateDialog&) const { return route::ForSession{}; }
  Routed operator()(sm::CloseDialog&) const { return route::ForSession{}; }
  Routed operator()(sm::HudScriptTable&) const { return route::ForSession{}; }
  Routed operator()(sm::FontTable&) const { return route::ForSession{}; }
  Routed operator()(sm::PictureTable&) const { return route::ForSession{}; }
  Routed operator()(sm::ModelTable&) const { return route::ForSession{}; }

  // The identity map means that material ids in the blob are taken as they stand, with no
  // renumbering.
  Routed operator()(sm::Chunk& m) const {
    auto chunk = orrvik_core::persist::codec::decode_chunk(
        m.pos, m.blob, orrvik_core::persist::MaterialMap::identity(), {});
    // The chunk is dropped and only the text goes on, with the position and the decoder's own
    // reason.
    if (!chunk) {
      return warn("the server sent a chunk at " + debug_string(m.pos) +
                  " that would not decode: " + chunk.error().message());
    }
    // Held through a pointer, so that passing the event along moves a pointer and not the chunk's
    // contents.
    return Event{Event::Chunk{m.pos, std::make_unique<orrvik_core::Chunk>(std::move(*chunk)),
                              m.tint, std::move(m.fog)}};
  }
  // The decoder sees only the light bytes, so the position is attached from the message, both to
  // the event and to the warning.
  Routed operator()(sm::ChunkLight& m) const {
    auto light = orrvik_core::light::codec::decode(m.light);
    if (!light) {
      return warn("the server sent light for " + debug_string(m.pos) +
                  " that would not decode: " + light.error().message());
    }
    return Event{Event::ChunkLight{
        m.pos, std::make_unique<orrvik_core::light::layer::LightLayer>(std::move(*light))}};
  }
  // Works like the light row: a failed decode yields a warning and no fluid event.
  Routed operator()(sm::ChunkFluid& m) const {
    auto fluid = orrvik_core::fluid::codec::decode(m.fluid);
    if (!fluid) {
      return warn("the server sent fluid for " + debug_string(m.pos) +
                  " that would not decode: " + fluid.error().message());
    }
    return Event{Event::ChunkFluid{
        m.pos, std::make_unique<orrvik_core::fluid::layer::FluidLayer>(std::move(*fluid))}};
  }
  // The warning calls a summary a horizon, which is the word to search for when tracing it from a
  // log.
  Routed operator()(sm::ChunkSummary& m) const {
    auto summary = orrvik_core::lod::codec::decode(m.summary);
    if (!summary) {
      return warn("the server sent a horizon at " + debug_string(m.pos) +
                  " that would not decode: " + summary.error().message());
    }
    return Event{Event::ChunkSummary{
        m.pos, std::make_unique<orrvik_core::lod::Summary>(std::move(*summary))}};
  }
  // Has no failure path: the sky is built straight from the message's values, and the cave fog is
  // added to the finished sky as a second step.
  Routed operator()(sm::SkyTable& m) const {
    return Event{
        Event::Sky{sky::Sky::new_(m.day_length_ticks, std::move(m.frames), m.world_position)
                       .with_cave_fog(m.cave_fog)}};
  }
  Routed operator()(sm::HudValues& m) const {
    Event::HudValues event{std::move(m.mod_id), {}};
    // A name listed twice keeps its last value: 3 followed by 5 under one name leaves 5. Names are
    // copied and values are moved.
    for (auto& [name, value] : m.values) event.values.insert_or_assign(name, std::move(value));
    return Event{std::move(event)};
  }
  Routed operator()(sm::Abilities& m) const { return Event{clamp_abilities(m.abilities)}; }
  // A message without a map still produces an event, carrying a null pointer, so whoever handles
  // it must test the pointer before use.
  Routed operator()(sm::CloudMap& m) const {
    std::shared_ptr<const orrvik_core::atmosphere::CloudMap> map;
    if (m.map) map = std::make_shared<const orrvik_core::atmosphere::CloudMap>(std::move(*m.map));
    return Event{Event::CloudMap{std::move(map)}};
  }
  Routed operator()(sm::HoverLines& m) const {
    Event::HoverLines event;
    // One entry is appended per line received, so order and repeated materials are kept, unlike in
    // HudValues.
    event.lines.reserve(m.lines.size());
    for (auto& [material, text] : m.lines) event.lines.emplace_back(material, std::move(text));
    return Event{std::move(event)};
  }

  // Passed on as received.
  Routed operator()(sm::Joined& m) const { return Event{Event::Joined{std::move(m)}}; }
  Routed operator()(sm::ForgetChunk& m) const { return Event{Event::ChunkGone{m.pos}}; }
  Routed operator()(sm::BlockEdit& m) const { return Event{Event::BlockEdit{std::move(m.edit)}}; }
  Routed operator()(sm::Chat& m) const {
    return Event{Event::Chat{std::move(m.from), std::move(m.text)}};
  }
  Routed operator()(sm::Inventory& m) const { return Event{Event::Inventory{std::move(m.stacks)}}; }
  // The whole message is wrapped, so a field added to it reaches the event with no change here.
  // Joined, PlaySound and StartLoop do the same.
  Routed operator()(sm::PlayerState& m) const { return Event{Event::PlayerState{std::move(m)}}; }
  Routed operator()(sm::DigProgress& m) const {
    return Event{Event::DigProgress{m.at, m.progress}};
  }
  Routed operator()(sm::ToolTable& m) const { return Event{Event::Tools{std::move(m.tools)}}; }
  Routed operator()(sm::TimeOfDay& m) const { return Event{Event::TimeOfDay{m.time}}; }
  Routed operator()(sm::FluidTable& m) const { return Event{Event::Fluids{std::move(m.fluids)}}; }
  // The values are matched by position, so the order here must follow the event's members;
  // swapping two of one type would still compile.
  Routed operator()(sm::ViewDistanceCap& m) const {
    return Event{Event::ViewDistance{m.horizontal, m.vertical}};
  }
  Routed operator()(sm::EntitySpawn& m) const {
    return Event{Event::EntitiesSpawned{std::move(m.entities)}};
  }
  Routed operator()(sm::EntityDespawn& m) const {
    return Event{Event::EntitiesDespawned{std::move(m.ids)}};
  }
  Routed operator()(sm::EntityState& m) const {
    return Event{Event::EntitiesMoved{m.tick, std::move(m.deltas)}};
  }
  Routed operator()(sm::ActionTable& m) const {
    return Event{Event::Actions{std::move(m.actions)}};
  }
  Routed operator()(sm::PlaySound& m) const { return Event{Event::PlaySound{std::move(m)}}; }

  // Three separate members are moved, each once, and the message is left without its contents.
  Routed operator()(sm::ViewContents& m) const {
    return Event{Event::ViewContents{std::move(m.view), std::move(m.slots), std::move(m.carried)}};
  }
  Routed operator()(sm::SoundBindings& m) const {
    return Event{Event::SoundBindings{std::move(m.bindings)}};
  }
  Routed operator()(sm::StartLoop& m) const { return Event{Event::LoopStarted{std::move(m)}}; }
  // The fade length travels with the id, still counted in ticks; no conversion to seconds happens
  // here.
  Routed operator()(sm::StopLoop& m) const {
    return Event{Event::LoopStopped{std::move(m.id), m.fade_ticks}};
  }
  Routed operator()(sm::EntityArmed& m) const {
    return Event{Event::EntitiesArmed{std::move(m.hands)}};
  }
  Routed operator()(sm::DomainChanged& m) const {
    return Event{Event::DomainChanged{std::move(m.domain)}};
  }
  Routed operator()(sm::SelectedSlot& m) const { return Event{Event::SlotSelected{m.slot}}; }
  Routed operator()(sm::ModSettings& m) const {
    return Event{Event::ModSettings{std::move(m.settings)}};
  }
  Routed operator()(sm::Particles& m) const { return Event{Event::Particles{std::move(m.bursts)}}; }
  Routed operator()(sm::SkyModifier& m) const {
    return Event{Event::SkyModifier{std::move(m.modifier)}};
  }
  // Small values such as this one are copied, while rows holding lists or text move them to avoid
  // a second allocation.
  Routed operator()(sm::Flash& m) const { return Event{Event::Flash{m.flash}}; }
  Routed operator()(sm::Precipitation& m) const {
    return Event{Event::Precipitation{std::move(m.precipitation)}};
  }
  Routed operator()(sm::Theme& m) const { return Event{Event::Theme{std::move(m.theme)}}; }
  Routed operator()(sm::CloudLayer& m) const {
    return Event{Event::CloudLayer{std::move(m.layer)}};
  }
  Routed operator()(sm::Clouds& m) const { return Event{Event::Clouds{std::move(m.clouds)}}; }
  Routed operator()(sm::Badge& m) const { return Event{Event::Badge{std::move(m.badge)}}; }
  Routed operator()(sm::Lightning& m) const { return Event{Event::Lightning{m.bolt}}; }
  Routed operator()(sm::Rainbow& m) const { return Event{Event::Rainbow{std::move(m.rainbow)}}; }
};

}  // namespace

// Bounds what the server may ask for: speed to 0 through 16 and gravity to 0 through 4. A speed of
// 20 with a gravity of NaN becomes 16 and 1. The second flag is true whatever the message says,
// and the flags are given by position, so their order matters.
Event::Abilities clamp_abilities(const orrvik_core::proto::AbilitiesDef& abilities) {
  return Event::Abilities{
      clamp_or_one(abilities.speed, 16.0f),
      clamp_or_one(abilities.gravity, 4.0f),
      // The wire's operator_fly slot carries wind_sky: the server folds operator flight into
      // fly.
      {abilities.fly, true, abilities.sprint, abilities.operator_fly},
  };
}

// Takes the message by mutable reference because the rows move from it. After an event comes back
// the message must not be read again.
Routed dispatch(orrvik_core::proto::ServerMessage& message) {
  return std::visit(Rows{}, message.value);
}

}  // namespace client::net
