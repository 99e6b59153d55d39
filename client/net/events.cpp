/*
 * Pins at compile time the order of the alternatives in the event and command variants, and turns
 * a command into the message that goes to the server. Code that matches by index compiles against
 * whatever order it finds, so a change to either variant must be made together with the tables
 * here. At run time a command is consumed by one visit, which either yields a client message or
 * yields nothing because the session task acts on the command itself. The move operations and
 * destructor of an event are also defined here.
 */
#include "client/net/events.h"

#include <algorithm>
#include <string_view>

namespace client::net {

namespace {

using std::string_view_literals::operator""sv;

// The order the in-world session relies on. Inserting, removing or moving a variant fails
// the build here rather than silently renumbering what the session matches on.
constexpr std::array kEventOrder{"SlotSelected"sv,
                                 "Abilities"sv,
                                 "Connected"sv,
                                 "AtlasReady"sv,
                                 "Tools"sv,
                                 "Sounds"sv,
                                 "SoundBindings"sv,
                                 "LoopStarted"sv,
                                 "LoopStopped"sv,
                                 "HudValues"sv,
                                 "ModelTextureReady"sv,
                                 "ModelReady"sv,
                                 "CloudLayer"sv,
                                 "Clouds"sv,
                                 "CloudMap"sv,
                                 "Theme"sv,
                                 "HudReserve"sv,
                                 "HudScriptReady"sv,
                                 "FontReady"sv,
                                 "PictureReady"sv,
                                 "SoundReady"sv,
                                 "DialogShown"sv,
                                 "DialogClosed"sv,
                                 "ViewContents"sv,
                                 "PlaySound"sv,
                                 "Actions"sv,
                                 "ModSettings"sv,
                                 "Inventory"sv,
                                 "Joined"sv,
                                 "Chunk"sv,
                                 "Particles"sv,
                                 "Badge"sv,
                                 "HoverLines"sv,
                                 "ChunkSummary"sv,
                                 "ChunkLight"sv,
                                 "ChunkFluid"sv,
                                 "EntitiesSpawned"sv,
                                 "EntitiesDespawned"sv,
                                 "EntitiesArmed"sv,
                                 "EntitiesMoved"sv,
                                 "Fluids"sv,
                                 "ViewDistance"sv,
                                 "Sky"sv,
                                 "SkyModifier"sv,
                                 "Flash"sv,
                                 "Lightning"sv,
                                 "Precipitation"sv,
                                 "Rainbow"sv,
                                 "TimeOfDay"sv,
                                 "ChunkGone"sv,
                                 "DomainChanged"sv,
                                 "BlockEdit"sv,
                                 "Chat"sv,
                                 "PlayerState"sv,
                                 "DigProgress"sv,
                                 "Models"sv,
                                 "PicturesGone"sv,
                                 "Warning"sv,
                                 "Closed"sv};
static_assert(std::variant_size_v<Event::Value> == 59);
// Compares names position by position, so swapping two alternatives fails even though the count
// stays 59.
static_assert(std::ranges::equal(proto::kAlternativeNames<Event::Value>, kEventOrder));
// Index 58 is the last of 59, so the closing event stays at the end, checked by type as well as by
// name.
static_assert(std::is_same_v<std::variant_alternative_t<58, Event::Value>, Event::Closed>);

// Commands by their own names: most alternatives are client messages, whose type names
// differ (`PlayerInput` is `Input` here), so the order is pinned by type.
template <std::size_t I, class T>
constexpr bool kCommandAt = std::is_same_v<std::variant_alternative_t<I, Command::Value>, T>;
static_assert(std::variant_size_v<Command::Value> == 15);
// Swapping slots 8 and 9, for example, would keep the count at 15 but fail here. Slots 3, 13 and
// 14 hold the local command types, the ones given their own handlers in `to_client_message`.
static_assert(kCommandAt<0, proto::client_message::Chat> &&
              kCommandAt<1, proto::client_message::PlayerInput> &&
              kCommandAt<2, proto::client_message::SetSetting> && kCommandAt<3, command::Dig> &&
              kCommandAt<4, proto::client_message::DialogEvent> &&
              kCommandAt<5, proto::client_message::Punch> &&
              kCommandAt<6, proto::client_message::SwapOffhand> &&
              kCommandAt<7, proto::client_message::ViewDistance> &&
              kCommandAt<8, proto::client_message::SelectSlot> &&
              kCommandAt<9, proto::client_message::SelectTool> &&
              kCommandAt<10, proto::client_message::Place> &&
              kCommandAt<11, proto::client_message::Use> &&
              kCommandAt<12, proto::client_message::Action> && kCommandAt<13, command::Leave> &&
              kCommandAt<14, command::Impair>);

// Merges several lambdas into one callable for `std::visit`. The using-declaration puts their call
// operators into one overload set; without it, lookup across the bases would be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// A moved-from event keeps its alternative, with a moved-from payload, so its index still reads
// the same.
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

// An empty result means there is nothing to send, not that the conversion failed.
std::optional<proto::ClientMessage> to_client_message(Command command) {
  // The value is visited as an rvalue so that the three exact `&&` handlers win over the generic
  // one; visited as an lvalue, `Dig` would fall to the generic handler. Each lambda spells out its
  // return type because `std::visit` needs the same one from all, and a bare `std::nullopt` would
  // deduce another.
  return std::visit(
      Overloaded{
          [](command::Dig&& dig) -> std::optional<proto::ClientMessage> {
            // One command covers both cases: a `Dig` holding a position becomes `StartDig` with
            // it, an empty one becomes `CancelDig`.
            if (dig.target)
              return proto::ClientMessage{proto::client_message::StartDig{*dig.target}};
            return proto::ClientMessage{proto::client_message::CancelDig{}};
          },
          [](command::Leave&&) -> std::optional<proto::ClientMessage> { return std::nullopt; },
          [](command::Impair&&) -> std::optional<proto::ClientMessage> { return std::nullopt; },
          [](auto&& message) -> std::optional<proto::ClientMessage> {
            // Takes the other twelve of the fifteen alternatives. A new command lands here too
            // unless it gets its own handler, so it must be something `ClientMessage` can hold.
            return proto::ClientMessage{std::move(message)};
          }},
      std::move(command.value));
}

}  // namespace client::net
