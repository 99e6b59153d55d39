/*
 * run_with brings the client up step by step: settings, data folder, identity, world list and
 * mods, then, when the menu is off, an engine or a remote address and the connection to it. All of
 * it is moved into one Client, which the event loop then runs on. The engine start, the connection
 * and the loop come from the seams, and connect_directly makes a connection from the same
 * arguments. Trouble with the world list is only logged, while the other steps that can fail end
 * the run with an error.
 */
#include "client/shell/run.h"

#include <algorithm>
#include <system_error>

#include "client/cache.h"
#include "client/config/paths.h"
#include "client/shell/entry.h"
#include "core/base/log.h"
#include "core/base/os_error.h"
#include "core/base/unicode.h"
#include "core/identity/identity.h"

namespace client {
namespace {

namespace log = orrvik_core::log;
using orrvik_core::ErrorSource;
using orrvik_core::make_source;

constexpr log::Target kTarget{"client"};

/// A failure as `run` returns it.
template <class E>
std::unexpected<ErrorSource> failure(E error) {
  return std::unexpected(make_source(std::move(error)));
}

}  // namespace

ViewDistances clamp_view_distances(std::uint8_t view, std::uint8_t vertical) {
  // A setting of 0 is raised to 1 and one above its limit is lowered to it, so a bad settings file
  // cannot stop the engine from getting a usable distance.
  return {std::clamp<std::uint8_t>(view, 1, kMaxViewDistance),
          std::clamp<std::uint8_t>(vertical, 1, kMaxVerticalViewDistance)};
}

launcher::Entry lone_world_entry(const std::filesystem::path& world_path,
                                 std::vector<std::string> mods, std::uint64_t last_played) {
  // "saves/" names the folder "saves"; "/", "." and ".." name none.
  std::filesystem::path named = world_path;
  // A trailing slash leaves the last component empty, so one step up finds the real name. The root
  // is its own parent and still has no name after this.
  if (!named.has_filename()) named = named.parent_path();
  // Bytes that are not valid UTF-8 are replaced for display only; the folder below is built from
  // the untouched path.
  std::string name = orrvik_core::unicode::lossy_utf8(named.filename().string());
  if (name.empty() || name == "." || name == ".." || named.filename() == named.root_path())
    name = "Singleplayer";
  std::error_code ec;
  // The entry keeps a full path, so it still finds the folder after a start from another working
  // directory, and open can join it to its data folder without changing it. If it cannot be made
  // absolute, the path is kept as given. The normal form is worked out from the text alone:
  // "/a/./b/../saves" becomes "/a/saves".
  std::filesystem::path folder = std::filesystem::absolute(world_path, ec);
  if (ec) folder = world_path;
  return launcher::Entry{
      .name = std::move(name),
      .kind = launcher::Local{folder.lexically_normal()},
      .mods = std::move(mods),
      .settings = {},
      .last_played = last_played,
  };
}

std::expected<net::Connection, ErrorSource> connect_directly(
    const JoinTarget& target, orrvik_core::identity::Identity identity, std::string display_name,
    cache::ContentCache cache) {
  // The target holds another address type, so it is carried over through its text form.
  const auto server = orrvik_server::transport::quic::SocketAddr::parse(target.server.text());
  if (!server) return failure(orrvik_core::TextError("cannot connect to " + target.server.text()));
  auto connection =
      net::Connection::open_impaired(*server, std::move(identity), std::move(display_name),
                                     std::move(cache), target.known_hosts, {});
  // The connection's error becomes an ErrorSource here, which lets run_with pass it on without
  // wrapping it again.
  if (!connection) return failure(std::move(connection).error());
  return std::move(*connection);
}

std::expected<void, ErrorSource> run_with(const RunSeams& seams) {
  // Settings and key bindings always come from the default place, whatever `data_path` says.
  auto config = config::Config::load_or_default(config::settings_file("client.toml"));
  if (!config) return failure(std::move(config).error());
  auto bindings = input::Bindings::load_or_default(config::settings_file("bindings.toml"));
  if (!bindings) return failure(std::move(bindings).error());

  const std::filesystem::path data_dir = config->data_path.value_or(config::data_dir());
  if (auto former = config::adopt_former_data_dir(data_dir))
    log::info(kTarget, "carried the data directory across from the old name",
              {{"from", orrvik_core::unicode::display_path(*former)},
               {"to", orrvik_core::unicode::display_path(data_dir)}});
  std::error_code ec;
  // A folder that already exists is no error. This has to come before the crash log and the
  // identity, since both are files inside it.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return failure(orrvik_core::OsError(ec));
  log_panics_to(data_dir / "crash.log");

  const std::filesystem::path identity_path = data_dir / "identity.key";
  auto identity = orrvik_core::identity::Identity::load_or_create(identity_path);
  if (!identity) return failure(std::move(identity).error());
  // Taken now because the identity itself may be moved into the connection further down.
  const auto player = identity->uuid_as_root();
  log::info(kTarget, "identity ready", {{"uuid", player.short_form()}});

  const auto worlds_toml = data_dir / "worlds.toml";
  // Whether a list existed at start, even one moved aside below: no lone world is
  // migrated over a player's list.
  const bool had_list = launcher::Library::exists(worlds_toml);
  auto library = launcher::Library::load(worlds_toml);
  bool save_worlds = true;
  if (!library) {
    log::warn(kTarget, library.error());
    // The start goes on with an empty list, so a damaged file does not keep the player out.
    library = launcher::Library{};
    // The player's list is never overwritten unseen: it goes aside before any save.
    if (launcher::Library::exists(worlds_toml)) {
      auto moved = launcher::move_aside(worlds_toml, launcher::now_seconds());
      if (moved) {
        log::warn(kTarget, "the unreadable world list was moved aside",
                  {{"to", orrvik_core::unicode::display_path(*moved)}});
      } else {
        log::warn(kTarget, moved.error());
        // The bad file is still in its place, so write_library refuses to save for the rest of
        // this run.
        save_worlds = false;
      }
    }
  }
  const auto mods_dir = config::resolve_install_path(config->mods_path);
  auto catalogue = launcher::Catalogue::scan(mods_dir, data_dir / "mods.toml");

  // A first start with a world folder already there puts that folder in the list. The error_code
  // form answers false for a missing or unreadable folder instead of throwing.
  if (!had_list &&
      std::filesystem::is_directory(config->world_path, ec)) {
    library->add(
        lone_world_entry(config->world_path, catalogue.enabled(), launcher::now_seconds()));
    // The entry stays in the list in memory even when this save fails.
    if (auto saved = library->save(worlds_toml); !saved) log::warn(kTarget, saved.error());
  }

  // A direct join: the engine and the connection exist before any window does.
  std::optional<orrvik_server::handle::ServerHandle> server;
  // This and the engine stay empty when the menu is on; the loop then starts with no connection.
  std::optional<net::Connection> pending;
  if (!config->menu) {
    JoinTarget target;
    // An embedded engine leaves known_hosts empty; only a server given by address has its host
    // checked against that file.
    if (std::holds_alternative<config::ServerChoice::Embedded>(config->server.choice)) {
      auto started = seams.start_local_world(LocalWorld{
          .world = config->world_path,
          .mods = mods_dir,
          .data_dir = data_dir,
          .distances = clamp_view_distances(config->view_distance, config->vertical_view_distance),
          .enabled_mods = catalogue.enabled(),
          .player = player,
          .open_to_network = false,
          .seed = std::nullopt,
          .world_options = {},
      });
      if (!started) return std::unexpected(std::move(started).error());
      server.emplace(std::move(*started));
      // The engine's own bound address is used, since its port may have been picked by the system.
      target.server = server->local_addr();
      log::info(kTarget, "embedded server listening", {{"addr", target.server.text()}});
    } else {
      target.server = std::get<config::ServerChoice::Address>(config->server.choice);
      target.known_hosts = data_dir / "known-hosts";
    }
    auto cache = cache::ContentCache::open(data_dir / "content");
    if (!cache) return failure(std::move(cache).error());
    *cache = cache->with_size_limit(config->content_cache_bytes());
    // The identity is given away here. The client later gets only identity_path, from which open
    // loads it anew.
    auto connection =
        seams.connect(target, std::move(*identity), config->display_name, std::move(*cache));
    if (!connection) return std::unexpected(std::move(connection).error());
    pending.emplace(std::move(*connection));
  }

  Client client;
  // The settings are moved only now because the steps above still read from them.
  client.config = std::move(*config);
  client.bindings = std::move(*bindings);
  client.catalogue = std::move(catalogue);
  client.library = std::move(*library);
  client.save_worlds = save_worlds;
  client.lan_listener = true;
  client.data_dir = data_dir;
  client.identity_path = identity_path;
  if (pending) client.pending_connection.emplace(std::move(*pending));
  if (server) client.server.emplace(std::move(*server));
  // An error of the loop itself comes first. A loop that ended normally can still have left
  // fatal_error set in the client, and that makes the run fail too.
  auto looped = seams.event_loop(client);
  if (!looped) return looped;
  if (client.fatal_error) return std::unexpected(client.fatal_error);
  return {};
}

}  // namespace client
