// The session's side of the network events, shared by the two files that apply them:
// network.cpp owns the drain loop and the rules of the world, the player and the sky;
// tables.cpp the server's tables and assets. Internal to client/app.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "client/app/app.h"
#include "client/net/events.h"

namespace client::app {

/// Where each event variant is applied: `Here` in network.cpp, `Table` in tables.cpp,
/// `Reconcile` by `App::reconcile`, `SetAside` into `deferred_events` for the sound step.
enum class Applied : std::uint8_t { Here, Table, Reconcile, SetAside };

/// The rule of every event variant, by variant index.
inline constexpr std::array<Applied, 59> kApplied{
    Applied::Here,  Applied::Here,  Applied::Here,     Applied::Table,     Applied::Here,
    Applied::Table, Applied::Table, Applied::SetAside, Applied::SetAside,  Applied::Table,
    Applied::Table, Applied::Table, Applied::Here,     Applied::Here,      Applied::Here,
    Applied::Table, Applied::Table, Applied::Table,    Applied::Table,     Applied::Table,
    Applied::Table, Applied::Table, Applied::Table,    Applied::Here,      Applied::SetAside,
    Applied::Table, Applied::Table, Applied::Here,     Applied::Here,      Applied::Here,
    Applied::Here,  Applied::Here,  Applied::Table,    Applied::Here,      Applied::Here,
    Applied::Here,  Applied::Here,  Applied::Here,     Applied::Here,      Applied::Here,
    Applied::Here,  Applied::Here,  Applied::Here,     Applied::Here,      Applied::Here,
    Applied::Here,  Applied::Here,  Applied::Here,     Applied::Here,      Applied::Here,
    Applied::Here,  Applied::Here,  Applied::Here,     Applied::Reconcile, Applied::Here,
    Applied::Table, Applied::Table, Applied::Here,     Applied::Here,
};

/// Sends `command` on the session's connection; dropped when it has ended.
void send(App& app, net::Command command);

// The rules of tables.cpp, one per `Applied::Table` variant.
void apply_table(App& app, net::Event::AtlasReady&& e);
void apply_table(App& app, net::Event::Sounds&& e);
void apply_table(App& app, net::Event::SoundBindings&& e);
void apply_table(App& app, net::Event::HudValues&& e);
void apply_table(App& app, net::Event::ModelTextureReady&& e);
void apply_table(App& app, net::Event::ModelReady&& e);
void apply_table(App& app, net::Event::Models&& e);
void apply_table(App& app, net::Event::PicturesGone&& e);
void apply_table(App& app, net::Event::Theme&& e);
void apply_table(App& app, net::Event::HudReserve&& e);
void apply_table(App& app, net::Event::HudScriptReady&& e);
void apply_table(App& app, net::Event::FontReady&& e);
void apply_table(App& app, net::Event::PictureReady&& e);
void apply_table(App& app, net::Event::SoundReady&& e);
void apply_table(App& app, net::Event::DialogShown&& e);
void apply_table(App& app, net::Event::DialogClosed&& e);
void apply_table(App& app, net::Event::Actions&& e);
void apply_table(App& app, net::Event::ModSettings&& e);
void apply_table(App& app, net::Event::HoverLines&& e);

}  // namespace client::app
