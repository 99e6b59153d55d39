// The endpoint's shared state as a whole: construction, the player registry with its
// claims, the lookups on bodies, the kick and broadcast channels.
#include "server/endpoint/shared.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "server/endpoint/shared_channels.h"

namespace orrvik_server::transport::endpoint {

namespace {

/// Rejects a missing service at construction rather than at its first use.
template <class T>
std::shared_ptr<const T> required(std::shared_ptr<const T> service, const char* what) {
  // The throw comes while the base part of `Shared` is still being set up, so a missing service
  // leaves no half-built record behind.
  if (!service) throw std::invalid_argument(fmt::format("the endpoint needs {}", what));
  return service;
}

/// The set-up's tables, once the services they need are known to be there.
SharedTables&& checked(SharedSetup& setup) {
  // Each pointer is moved out, tested and moved back, so `setup` holds both again when it is
  // handed on.
  setup.skies = required(std::move(setup.skies), "a sky book");
  setup.control = required(std::move(setup.control), "the simulation's tick counter");
  return std::move(setup);
}

}  // namespace

std::string claim_error::Full::message() const {
  return fmt::format("the server is full ({} players)", limit);
}

// Positions count cells inside the chunk, three to a block edge. The 1.5 centres the body on x and
// z, while y stays at the block's bottom because `position` is the feet. A spawn at local (2, 1,
// 0) gives (7.5, 3, 1.5).
PlayerSim PlayerSim::at_spawn(BlockPos spawn, std::uint64_t tick) {
  PlayerSim body;
  body.input = orrvik_core::phys::InputQueue(tick);
  const BlockPos local = spawn.local();
  body.position = {static_cast<float>(local.x) * 3.0f + 1.5f, static_cast<float>(local.y) * 3.0f,
                   static_cast<float>(local.z) * 3.0f + 1.5f};
  body.chunk = spawn.chunk();
  return body;
}

// `checked` returns a reference to `setup`, and the base takes only its `SharedTables` part, so
// the allowlist and time of day are still whole when the members read them. The `skies` pointer in
// `setup` has been moved from by then; the day length is read through the member that the base,
// built first, now holds.
Shared::Shared(SharedSetup setup, orrvik_core::session::registry::IdentityRegistry identities)
    : SharedTables(checked(setup)),
      day_length_ticks(skies->day_length_ticks()),
      time_of_day(setup.time_of_day),
      allowlist(std::move(setup.allowlist)),
      channels_(std::make_unique<Channels>(std::move(identities))) {}

// Defined here because destroying `channels_` needs the complete `Channels` type, which the header
// only declares.
Shared::~Shared() = default;

runtime::AsyncMutex<orrvik_core::session::registry::IdentityRegistry>& Shared::identities() {
  return channels_->identities;
}

// The first registry stored stays for good. The mutex guards only the pointer; the registry's
// contents have their own `SharedDomains::lock`.
bool Shared::set_domains(std::shared_ptr<SharedDomains> domains) {
  std::lock_guard lock(domains_mutex_);
  if (domains_) return false;
  domains_ = std::move(domains);
  return true;
}

// Returns a copy of the pointer, so the registry outlives this lock for as long as the caller
// holds it. It is null until `set_domains` has stored one.
std::shared_ptr<SharedDomains> Shared::domains() const {
  std::lock_guard lock(domains_mutex_);
  return domains_;
}

// ---- Players ----

std::expected<PlayerSlot, ClaimError> PlayerSlot::claim(std::shared_ptr<Shared> shared,
                                                        const PlayerUuid& player,
                                                        std::string name) {
  std::uint64_t claim = 0;
  {
    std::lock_guard lock(shared->names_mutex_);
    // The test and the increment share one hold of the names lock. With a limit of 2 and one place
    // taken, two racing joiners see 1 and then 2, so the second is refused. Places count slots,
    // not players: a player with two live connections takes two.
    if (shared->online.load() >= shared->max_players) {
      return std::unexpected(ClaimError(claim_error::Full{shared->max_players}));
    }
    shared->online.fetch_add(1);
    // The increment comes first, so claims start at 1 and 0 stays free for bodies that no claim
    // made.
    claim = ++shared->claims_;
    // A newcomer gets a new entry with `slots` at 0; a second connection finds the existing one,
    // so the count becomes 1 or 2 below.
    Shared::Name& entry = shared->names_[player];
    entry.name = std::move(name);
    entry.claim = claim;
    ++entry.slots;
  }
  // The names lock is released before the bodies lock is taken, so for a moment the player has a
  // name but no body. Body lookups must expect that.
  shared->add_claimed(player, claim);
  return PlayerSlot(std::move(shared), player, claim);
}

// Moving the pointer leaves `other` null, so its destructor gives nothing back and the claim is
// released once.
PlayerSlot::PlayerSlot(PlayerSlot&& other) noexcept
    : shared_(std::move(other.shared_)), player_(other.player_), claim_(other.claim_) {}

PlayerSlot& PlayerSlot::operator=(PlayerSlot&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; overwriting `shared_` without this would leave it
    // counted as taken.
    release();
    shared_ = std::move(other.shared_);
    player_ = other.player_;
    claim_ = other.claim_;
  }
  return *this;
}

PlayerSlot::~PlayerSlot() {
  release();
}

// A null `shared_` marks a slot that was moved from or already released, which makes a repeated
// call harmless.
void PlayerSlot::release() {
  if (!shared_) return;
  shared_->release(player_, claim_);
  shared_.reset();
}

void Shared::add_claimed(const PlayerUuid& player, std::uint64_t claim) {
  PlayerSim body = PlayerSim::at_spawn(spawn, control->ticks());
  body.claim = claim;
  std::lock_guard lock(bodies_->mutex);
  // `try_emplace` leaves `body` unmoved when the player already has one, so it can still be
  // assigned below.
  auto [it, inserted] = bodies_->map.try_emplace(player, std::move(body));
  // Two claims for one player racing: the later claim's body stays.
  if (!inserted && it->second.claim < claim) it->second = std::move(body);
}

void Shared::release(const PlayerUuid& player, std::uint64_t claim) {
  // The player leaves with its last live slot: a connection that a newer one replaced
  // may outlive it, and the player is still in the world while it does.
  std::uint64_t latest = 0;
  {
    std::lock_guard lock(names_mutex_);
    online.fetch_sub(1);
    const auto it = names_.find(player);
    if (it == names_.end()) return;
    // While another slot lives, only the online count drops; the name, body and per-player values
    // stay.
    if (--it->second.slots > 0) return;
    // The slots may end in any order. If claim 2 ends before claim 1, the last release carries 1
    // while the body carries 2; taking the entry's 2 lets that body be erased.
    latest = std::max(it->second.claim, claim);
    names_.erase(it);
  }
  {
    std::lock_guard lock(bodies_->mutex);
    const auto it = bodies_->map.find(player);
    // A body made by a later claim than any of these slots belongs to a claim to come.
    if (it != bodies_->map.end() && it->second.claim <= latest) bodies_->map.erase(it);
  }
  forget_player_slots(player);
}

void Shared::add_player(const PlayerUuid& player, BlockPos at) {
  PlayerSim body = PlayerSim::at_spawn(at, control->ticks());
  std::lock_guard lock(bodies_->mutex);
  // The new body keeps the claim of the one it replaces, so a release still running for older
  // claims goes on sparing it. With 0, that release would erase it.
  body.claim = bodies_->map.contains(player) ? bodies_->map.at(player).claim : 0;
  bodies_->map.insert_or_assign(player, std::move(body));
}

// The name and the online count are left alone, so `is_online` stays true for a player whose slot
// still lives.
void Shared::remove_player(const PlayerUuid& player) {
  {
    std::lock_guard lock(bodies_->mutex);
    bodies_->map.erase(player);
  }
  forget_player_slots(player);
}

// Called after the names and bodies locks are released. The inventory is not among these; it has
// its own `forget_inventory`.
void Shared::forget_player_slots(const PlayerUuid& player) {
  forget_hud_values(player);
  forget_sky_modifier(player);
  forget_precipitation(player);
  forget_rainbow(player);
  forget_clouds(player);
}

// Goes by the name, not the body, so it can be true while the body lookups find nothing.
bool Shared::is_online(const PlayerUuid& player) const {
  std::lock_guard lock(names_mutex_);
  return names_.contains(player);
}

std::vector<std::pair<PlayerUuid, std::string>> Shared::online_players() const {
  std::lock_guard lock(names_mutex_);
  std::vector<std::pair<PlayerUuid, std::string>> out;
  out.reserve(names_.size());
  for (const auto& [player, name] : names_) out.emplace_back(player, name.name);
  return out;
}

std::optional<std::string> Shared::display_name(const PlayerUuid& player) const {
  std::lock_guard lock(names_mutex_);
  const auto it = names_.find(player);
  if (it == names_.end()) return std::nullopt;
  return it->second.name;
}

// ---- Body lookups ----

namespace {

/// `read` applied to the player's body under the bodies lock; none without a body.
template <class Read>
auto with_body(Bodies& bodies, const PlayerUuid& player, Read read)
    -> std::optional<decltype(read(std::declval<const PlayerSim&>()))> {
  // `read` runs under the lock and its result is returned by value, so callers keep no reference
  // into the map. It must not call anything that takes the bodies lock again.
  std::lock_guard lock(bodies.mutex);
  const auto it = bodies.map.find(player);
  if (it == bodies.map.end()) return std::nullopt;
  return read(it->second);
}

// The height is added without carrying into the chunk above, so the result must be read relative
// to the body's own chunk.
std::array<float, 3> eye_of(const PlayerSim& body) {
  return {body.position[0], body.position[1] + kEyeHeight, body.position[2]};
}

}  // namespace

std::size_t Shared::players_in(std::string_view domain) const {
  std::lock_guard lock(bodies_->mutex);
  std::size_t count = 0;
  for (const auto& [player, body] : bodies_->map) count += body.domain == domain ? 1 : 0;
  return count;
}

// A missing body and a body in the overworld give the same answer here; `player_place` tells them
// apart.
std::string Shared::player_domain(const PlayerUuid& player) const {
  return with_body(*bodies_, player, [](const PlayerSim& b) { return b.domain; })
      .value_or(std::string(kOverworld));
}

std::optional<ChunkPos> Shared::player_chunk(const PlayerUuid& player) const {
  return with_body(*bodies_, player, [](const PlayerSim& b) { return b.chunk; });
}

// Domain and chunk are read in one hold of the lock, so they belong together. Two separate lookups
// could straddle a move between domains.
std::optional<std::pair<std::string, ChunkPos>> Shared::player_place(
    const PlayerUuid& player) const {
  return with_body(*bodies_, player,
                   [](const PlayerSim& b) { return std::pair(b.domain, b.chunk); });
}

std::vector<std::pair<std::string, ChunkPos>> Shared::player_centres() const {
  std::lock_guard lock(bodies_->mutex);
  std::vector<std::pair<std::string, ChunkPos>> out;
  out.reserve(bodies_->map.size());
  for (const auto& [player, body] : bodies_->map) out.emplace_back(body.domain, body.chunk);
  return out;
}

// Boxes are not clipped to the chunk. Feet at (0.5, 3, 1.5) give a minimum x of -0.4, which
// reaches into the neighbouring chunk.
std::vector<BodyBox> Shared::body_boxes() const {
  std::lock_guard lock(bodies_->mutex);
  std::vector<BodyBox> out;
  out.reserve(bodies_->map.size());
  for (const auto& [player, body] : bodies_->map) {
    const auto& p = body.position;
    out.push_back(BodyBox{body.chunk,
                          {p[0] - kBodyHalfWidth, p[1], p[2] - kBodyHalfWidth},
                          {p[0] + kBodyHalfWidth, p[1] + kBodyHeight, p[2] + kBodyHalfWidth}});
  }
  return out;
}

std::optional<std::pair<ChunkPos, std::array<float, 3>>> Shared::player_eye(
    const PlayerUuid& player) const {
  return with_body(*bodies_, player,
                   [](const PlayerSim& b) { return std::pair(b.chunk, eye_of(b)); });
}

std::optional<PlayerAim> Shared::player_aim(const PlayerUuid& player) const {
  return with_body(*bodies_, player, [](const PlayerSim& b) {
    return PlayerAim{b.chunk, b.look, b.position, eye_of(b)};
  });
}

// All fields are copied in one hold of the lock, so the input number, position and velocity
// describe the same moment.
std::optional<ServerMessage> Shared::player_state(const PlayerUuid& player) const {
  return with_body(*bodies_, player, [](const PlayerSim& b) {
    std::optional<orrvik_core::proto::Riding> riding;
    if (b.riding) riding = mount::riding_record(*b.riding);
    return ServerMessage(ServerMessage::PlayerState{b.input.taken(), b.chunk, b.position,
                                                    b.velocity, b.on_ground, b.motion, riding});
  });
}

bool Shared::may_fly(const PlayerUuid& player) const {
  const bool is_operator = operators.contains(player);
  const auto abilities =
      with_body(*bodies_, player, [](const PlayerSim& b) { return b.abilities; });
  // The outer optional is empty without a body, the inner one when no abilities were set; both
  // fall back to operator status. Once abilities are set they decide: an operator with `fly` and
  // `operator_fly` both false may not fly.
  if (!abilities || !*abilities) return is_operator;
  return (*abilities)->fly || ((*abilities)->operator_fly && is_operator);
}

// ---- Channels ----

bool Shared::kick(const PlayerUuid& player, std::string reason) {
  // With both filters empty, every connection of the player is meant. One channel carries the
  // kicks of all players, so true means that some task listens, not that this player had a
  // connection.
  return channels_->kicks.send(Kick{player, std::move(reason), std::nullopt, std::nullopt}) > 0;
}

bool Shared::kick_replaced(const PlayerUuid& player, std::uint64_t claim) {
  // With claim 7, connections holding claims 1 to 6 close and 7 itself stays.
  return channels_->kicks.send(Kick{player, std::string(kReplacedReason), claim, std::nullopt}) > 0;
}

bool Shared::kick_revoked(const PlayerUuid& player, const orrvik_core::identity::PublicKey& key) {
  // `key` is the one to spare, not the revoked one.
  return channels_->kicks.send(Kick{player, std::string(kRevokedReason), std::nullopt, key}) > 0;
}

runtime::BroadcastReceiver<Kick> Shared::subscribe_kicks() const {
  return channels_->kicks.subscribe();
}

runtime::BroadcastReceiver<Broadcast> Shared::subscribe_broadcast() const {
  return channels_->broadcast.subscribe();
}

void Shared::raise_channels_on(const runtime::RuntimeHandle& runtime) {
  channels_->broadcast.raise_on(runtime);
  channels_->kicks.raise_on(runtime);
}

std::uint64_t Shared::broadcasts_sent() const {
  return channels_->broadcast.sent();
}

ServerMessage Shared::remapped(ServerMessage message) const {
  auto* edit = std::get_if<ServerMessage::BlockEdit>(&message.value);
  if (edit == nullptr || material_map.is_identity()) return message;
  // The visitor is compiled for each kind of edit, so a new kind must have a `material` field too.
  // The message is the function's own copy, so the caller's ids do not change.
  std::visit([this](auto& e) { e.material = wire_material(e.material); }, edit->edit.value);
  return message;
}

// Ids are translated once, before the item enters the channel, because the connections share the
// bytes encoded from it.
void Shared::broadcast(ServerMessage message) {
  // Without subscribers the item is dropped: nobody could ever take it.
  (void)channels_->broadcast.send(Broadcast{std::nullopt, remapped(std::move(message))});
}

void Shared::broadcast_in(std::string_view domain, ServerMessage message) {
  (void)channels_->broadcast.send(Broadcast{std::string(domain), remapped(std::move(message))});
}

}  // namespace orrvik_server::transport::endpoint
