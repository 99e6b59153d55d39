/*
 * An open runs in a fixed order: the identity, then an address (resolved for a remote entry, or
 * taken from an engine started here), the content cache, the connection, the session and last the
 * saved world list. create_world only picks a free folder and builds an entry before it goes
 * through open as well. A started engine and its announcer are kept in the client, so a failure
 * after that point has to end them with stop_hosting. A failure that ends an open passes through
 * notice_for, which logs it and shows it if the front menu is the stage.
 */
#include "client/shell/open.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <system_error>

#include "client/cache.h"
#include "client/config/paths.h"
#include "client/front/front.h"
#include "core/base/unicode.h"
#include "client/shell/enter.h"
#include "client/shell/handler.h"
#include "core/base/log.h"
#include "server/announce.h"
#include "server/handle/settings.h"

namespace client {

namespace log = orrvik_core::log;

inline constexpr log::Target kOpenTarget{"client"};

/// Highest numbered suffix tried for a new world's folder.
inline constexpr unsigned kMaxFolderSuffix = 999;

std::string world_slug(std::string_view name) {
  std::string slug;
  // The slug gains at most one byte for each input byte, so this one reservation is enough.
  slug.reserve(name.size());
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      slug += static_cast<char>(c);
    } else if (c < 0x80 || c >= 0xC0) {
      // One "-" per character: continuation bytes of a UTF-8 sequence add nothing.
      slug += '-';
    }
  }
  // The cut happens after mapping, so dashes made from spaces or punctuation go as well: "My
  // World!" maps to "my-world-" and ends as "my-world". A name that is empty or maps to dashes
  // alone has no first character to keep and becomes "world". Dashes inside the name are not
  // merged: "a  b" gives "a--b".
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "world";
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> new_world_folder(const std::filesystem::path& data_dir,
                                                      std::string_view name) {
  const std::string slug = world_slug(name);
  // symlink_status looks at the entry itself and does not follow a link, so a link whose target is
  // gone is still found. Only a definite not_found makes a name free; an error such as a refused
  // permission gives another type and the name is passed over.
  const auto taken = [&](const std::filesystem::path& candidate) {
    std::error_code ec;
    // A broken link or an unreadable entry counts as taken: never write over it.
    return std::filesystem::symlink_status(data_dir / candidate, ec).type() !=
           std::filesystem::file_type::not_found;
  };
  // The path stays relative to data_dir, because open joins it to data_dir again later. Nothing is
  // created on disk here.
  std::filesystem::path first = std::filesystem::path("worlds") / slug;
  if (!taken(first)) return first;
  // Counting starts at 2 because the plain name is the first: with "worlds/home" and
  // "worlds/home-2" present the answer is "worlds/home-3". With the plain name that makes 999
  // candidates at most before giving up.
  for (unsigned n = 2; n <= kMaxFolderSuffix; ++n) {
    std::filesystem::path candidate =
        std::filesystem::path("worlds") / fmt::format("{}-{}", slug, n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource> start_local_world(
    const std::filesystem::path& world, const std::filesystem::path& mods,
    const std::filesystem::path& data_dir, std::uint8_t view_distance,
    std::uint8_t vertical_view_distance, std::vector<std::string> enabled_mods,
    const orrvik_core::identity::PlayerUuid& player, bool open_to_network,
    std::optional<std::uint64_t> seed,
    std::vector<std::pair<std::string, std::string>> world_options, std::uint16_t lan_port) {
  orrvik_server::handle::Settings settings;
  if (open_to_network) {
    settings.bind_addr = orrvik_server::SocketAddr::v4({0, 0, 0, 0}, lan_port);
    settings.max_players = kLanPlayers;
  } else {
    // Port 0 lets the system choose, so the real port is known only from the started handle's
    // local_addr. The literal is well formed, which is why the parse result is used unchecked.
    settings.bind_addr = *orrvik_server::SocketAddr::parse("127.0.0.1:0");
    settings.max_players = 1;
  }
  settings.seed = seed;
  settings.world_path = world;
  settings.cert_dir = data_dir;
  // The player's id goes in as hex text, and assigning a one-element list replaces whatever
  // operators the settings held by default.
  settings.operators = {player.to_hex()};
  settings.mods_path = mods;
  settings.enabled_mods = std::move(enabled_mods);
  settings.world_options = std::move(world_options);
  settings.view_distance = view_distance;
  settings.vertical_view_distance = vertical_view_distance;
  orrvik_server::handle::StartSeams seams;
  seams.lower_network_priority = false;  // the client's own threads share this process
  auto handle = orrvik_server::handle::ServerHandle::start(settings, seams);
  // The engine's own error type is wrapped as an ErrorSource, so callers can print it together
  // with its causes.
  if (!handle) return std::unexpected(orrvik_core::make_source(std::move(handle.error())));
  return std::move(*handle);
}

std::pair<std::uint8_t, std::uint8_t> local_view_distances(const config::Config& config) {
  // The template argument is spelled out because the literal 1 is an int, and std::clamp needs its
  // three arguments to share one type. Settings of 0 and 20 come out as 1 and 16.
  const auto clamp = [](std::uint8_t value, std::uint8_t most) {
    return std::clamp<std::uint8_t>(value, 1, most);
  };
  return {clamp(config.view_distance, 32), clamp(config.vertical_view_distance, 16)};
}

std::optional<std::string> lan_address() {
  // From here on the function has a single exit after the close, so each failure below just leaves
  // `found` empty and the descriptor is still released.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Any local address with port 0 leaves both choices to the system; the connect that follows then
  // settles the address by its routing table.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in route{};
  route.sin_family = AF_INET;
  route.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.168.1.1", &route.sin_addr);
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  // Connecting a UDP socket only chooses the outgoing interface; nothing is sent.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&route), sizeof route) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) != nullptr) {
      found = fmt::format("{}:{}", text, kLanGamePort);
    }
  }
  ::close(fd);
  return found;
}

std::expected<void, std::string> write_library(const Client& client) {
  const auto path = client.data_dir / "worlds.toml";
  // run_with clears save_worlds when it could neither load the list nor move it aside. Saving then
  // would replace the player's file with a list that lacks its entries.
  if (!client.save_worlds)
    return std::unexpected(fmt::format("`{}` could not be read nor moved aside, so it is kept",
                                       orrvik_core::unicode::display_path(path)));
  return client.library.save(path);
}

void save_library(const Client& client) {
  // For callers that have no one to hand the error to: the list in memory stays as it is and the
  // run goes on.
  if (auto saved = write_library(client); !saved) {
    log::warn(kOpenTarget, saved.error());
  }
}

namespace {

/// Resolves "host:port" (IPv6 hosts in brackets) with the system resolver: the first
/// address, or the reason shown to the player.
std::expected<net::quic::SocketAddr, std::string> resolve(const std::string& text) {
  // Numeric addresses are answered here without asking the resolver, so the rest deals with host
  // names and whatever the parser turned down.
  if (auto literal = net::quic::SocketAddr::parse(text)) return *literal;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[fe80::1]:80"
  // splits into "[fe80::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(fmt::format("`{}` is not an address: {}", text, "no port given"));
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // getaddrinfo wants an IPv6 host without its brackets. The size test comes first because front
  // and back may not be called on an empty string, which ":80" gives.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The empty port needs its own test because all_of is true for an empty range. The host is
  // tested after the brackets are gone, so "[]:80" is refused too.
  const bool digits = !port.empty() && std::all_of(port.begin(), port.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || host.empty()) {
    return std::unexpected(
        fmt::format("`{}` is not an address: {}", text, "invalid socket address"));
  }
  addrinfo hints{};
  // Either address family will do. Asking for datagram sockets keeps the resolver from listing the
  // same address once for each socket type, and AI_NUMERICSERV stops it from looking the port up
  // as a service name.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  // On failure no list is handed out, so the early return has nothing to free.
  const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
  if (code != 0) {
    return std::unexpected(fmt::format("`{}` is not an address: {}", text, ::gai_strerror(code)));
  }
  // Entries that from_native cannot convert are skipped and the first usable one ends the loop.
  // The answer is kept outside the loop so that the list can be freed before either return.
  std::optional<net::quic::SocketAddr> first;
  for (addrinfo* at = results; at != nullptr && !first; at = at->ai_next) {
    first = net::quic::SocketAddr::from_native(at->ai_addr, at->ai_addrlen);
  }
  ::freeaddrinfo(results);
  if (!first) return std::unexpected(fmt::format("`{}` resolved to nothing", text));
  return *first;
}

/// The address a client reaches the engine at: its bound address, 127.0.0.1 for an
/// unspecified one.
net::quic::SocketAddr engine_target(const orrvik_server::SocketAddr& bound) {
  const bool unspecified =
      std::all_of(bound.bytes.begin(), bound.bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (unspecified) return *net::quic::SocketAddr::parse(fmt::format("127.0.0.1:{}", bound.port));
  // Going through text converts the server's address type into the one the connection takes.
  return *net::quic::SocketAddr::parse(bound.text());
}

// Does nothing when neither an announcer nor an engine is held. The announcer ends first, so the
// world is no longer advertised by the time its engine stops.
void stop_hosting(Client& client) {
  if (auto announcer = std::exchange(client.announcer, nullptr)) announcer->shutdown();
  if (client.server) {
    orrvik_server::handle::ServerHandle::stop(std::move(*client.server));
    // After the move the optional still holds an emptied handle; the reset makes `client.server`
    // test as false again.
    client.server.reset();
  }
}

/// Does what a successful open does after connecting: the session is the stage, with the
/// world's chosen mod settings and its LAN address; its first frame takes the cursor.
void enter_opened(Client& client, net::Connection connection, const launcher::Entry& entry,
                  std::optional<std::string> lan) {
  app::App session = start_app(client, std::move(connection));
  session.mod_settings.chosen = entry.settings;
  session.lan_address = std::move(lan);
  // Without a surface there is no stage to put the session on, so it is shut down here instead of
  // merely dropped.
  if (!client.surface) {
    std::move(session).shutdown();
    return;
  }
  Surface& surface = *client.surface;
  surface.stage = std::make_unique<app::App>(std::move(session));
  client.kept_free.reset();  // the world's first frame takes the cursor
}

}  // namespace

namespace {

/// Sets the front menu's notice, when it is the stage, to the failure of opening `name`,
/// and logs it: the notice goes with the menu, the log stays.
std::string notice_for(Client& client, const std::string& name, std::string_view reason) {
  std::string notice = fmt::format("could not open `{}`: {}", name, reason);
  log::warn(kOpenTarget, notice);
  // With no surface, or with a stage other than the front menu, the failure is only logged; the
  // returned text still tells the caller.
  if (client.surface) {
    if (auto* menu = std::get_if<std::unique_ptr<front::Front>>(&client.surface->stage)) {
      (*menu)->notice = notice;
    }
  }
  return notice;
}

}  // namespace

std::optional<std::string> create_world(
    Client& client, const std::string& name, std::optional<std::uint64_t> seed,
    std::vector<std::pair<std::string, std::string>> world_options,
    std::map<std::string, std::uint32_t> settings, bool open_to_network, const OpenSeams& seams) {
  auto folder = new_world_folder(client.data_dir, name);
  // Reusing a taken folder would open somebody's existing world under a new name.
  if (!folder) return notice_for(client, name, kEveryFolderTaken);
  // The folder is stored relative to data_dir. The mod settings travel inside the entry, while the
  // seed and the world options are passed to open beside it and are not part of the list entry.
  const launcher::Entry entry{.name = name,
                              .kind = launcher::Local{.path = *folder},
                              .mods = client.catalogue.enabled(),
                              .settings = std::move(settings),
                              .last_played = launcher::now_seconds()};
  return open(client, entry, open_to_network, seed, std::move(world_options), seams);
}

std::optional<std::string> open(Client& client, const launcher::Entry& entry, bool open_to_network,
                                std::optional<std::uint64_t> seed,
                                std::vector<std::pair<std::string, std::string>> world_options,
                                const OpenSeams& seams) {
  // A filled optional means failure to the caller, so each `return fail(...)` both reports the
  // reason and ends the open.
  const auto fail = [&](const std::string& reason) -> std::optional<std::string> {
    return notice_for(client, entry.name, reason);
  };

  auto identity = orrvik_core::identity::Identity::load_or_create(client.identity_path);
  if (!identity) {
    return fail(fmt::format("this machine's identity could not be read: {}",
                            orrvik_core::error_chain_line(identity.error())));
  }

  // Null means a remote entry; the rest of the function tests this pointer to tell the two kinds
  // apart.
  const auto* local = std::get_if<launcher::Local>(&entry.kind);
  std::optional<net::quic::SocketAddr> target;
  if (!local) {
    auto resolved = resolve(std::get<launcher::Remote>(entry.kind).address);
    if (!resolved) return fail(resolved.error());
    target = *resolved;
  } else {
    const auto [view, vertical] = local_view_distances(client.config);
    // Joining an absolute path to data_dir yields that path unchanged, so an entry that stores a
    // full path opens where it points, while one from create_world lands under data_dir.
    auto engine = start_local_world(
        client.data_dir / local->path, config::resolve_install_path(client.config.mods_path),
        client.data_dir, view, vertical, client.catalogue.enabled(), identity->uuid_as_root(),
        open_to_network, seed, std::move(world_options), seams.lan_port);
    // With its causes: "could not load mods" alone names no folder.
    if (!engine) return fail(orrvik_core::error_chain_line(*engine.error()));
    // Read before the engine is moved into the client. It carries the port really bound, so the
    // announcement below is right even when lan_port is 0.
    target = engine_target(engine->local_addr());
    if (open_to_network) {
      const auto& shared = engine->shared();
      auto announcer = orrvik_server::announce::Announcer::start_to(
          entry.name, target->port(),
          {.online = std::shared_ptr<const std::atomic<std::uint32_t>>(shared, &shared->online),
           .limit = kLanPlayers},
          {{.ip = seams.beacon_ip, .port = seams.beacon_port}});
      // A failed announcer leaves a null pointer and a warning, not a failed open, because the
      // world can still be joined by address.
      client.announcer =
          announcer ? std::make_shared<orrvik_server::announce::Announcer>(std::move(*announcer))
                    : nullptr;
      if (!announcer) {
        log::warn(kOpenTarget,
                  "this world is open but is not announcing itself; others will have to type "
                  "its address");
      }
    }
    // From here the client owns the engine, and the failure paths below have to stop it through
    // stop_hosting.
    client.server.reset();
    client.server.emplace(std::move(*engine));
  }

  auto cache = cache::ContentCache::open(client.data_dir / "content");
  if (!cache) {
    // Nobody will play on an engine this open started: stop it, as a failed connection does.
    if (local) stop_hosting(client);
    return fail(fmt::format("the content cache could not be opened: {}",
                            orrvik_core::error_chain_line(cache.error())));
  }
  *cache = cache->with_size_limit(client.config.content_cache_bytes());

  std::optional<std::filesystem::path> known_hosts;
  // Only remote servers get a known-hosts file; for an engine in this process the path stays
  // empty.
  if (!local) known_hosts = client.data_dir / "known-hosts";
  auto connection =
      seams.connect ? seams.connect(*target, *identity, client.config.display_name,
                                    std::move(*cache), std::move(known_hosts))
                    : net::Connection::open_impaired(*target, *identity, client.config.display_name,
                                                     std::move(*cache), std::move(known_hosts), {});
  if (!connection) {
    stop_hosting(client);
    return fail(orrvik_core::error_chain_line(connection.error()));
  }

  // Set only once the connection stands, so a failed open leaves the former name in place.
  client.world_name = entry.name;
  std::optional<std::string> lan;
  // A remote world or one kept to this machine has no address to share, so none is looked up.
  if (local && open_to_network) lan = seams.lan ? seams.lan() : lan_address();
  if (seams.enter) {
    seams.enter(client, std::move(*connection), entry, std::move(lan));
  } else {
    enter_opened(client, std::move(*connection), entry, std::move(lan));
  }

  // The entry is const and already used by the session, so the list gets a changed copy. A local
  // world records the mods switched on now, which may differ from those in the entry; a remote one
  // records none.
  launcher::Entry played = entry;
  played.mods = local ? client.catalogue.enabled() : std::vector<std::string>{};
  played.last_played = launcher::now_seconds();
  client.library.add(std::move(played));
  // A failed save is only logged: the player is already in the world, so the open still counts as
  // a success.
  save_library(client);
  return std::nullopt;
}

}  // namespace client
