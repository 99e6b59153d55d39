/*
 * Keeps the registry of domains: registered ones, instances created from a template, and orphans,
 * which are stored ids whose template is not registered as instanced. An instance holds its
 * template's name and reads its settings through it, so templates must be registered before
 * create_at or restore runs. Placements and sky overrides sit in side maps keyed by the same ids;
 * restore must therefore come before restore_positions and restore_skies, which drop entries whose
 * id they cannot match. A refused call returns an error value, or false from set_sky, and leaves
 * the registry as it was.
 */
#include "core/world/domain.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.h"

namespace orrvik_core::domain {

namespace {

// The id between back-quotes, as every text names it; a mod's id cut short and escaped,
// since these texts reach the log.
std::string quoted(const std::string& id) {
  return log::quote_script_text(id);
}

}  // namespace

std::string domain_error::AlreadyRegistered::message() const {
  return fmt::format(
      "domain {} is already registered; a second registration would silently replace the first",
      quoted(id));
}
std::string domain_error::AfterFreeze::message() const {
  return fmt::format("domain {} was registered after the registries froze (charter rule 9)",
                     quoted(id));
}
std::string domain_error::BadId::message() const {
  return fmt::format("{} is not a usable domain id: {}", quoted(id), reason);
}
std::string domain_error::NotInstanced::message() const {
  return fmt::format("{} is not an instanced template, so it has no instances to create",
                     quoted(id));
}
std::string domain_error::TemplateNotDomain::message() const {
  return fmt::format("{} is a template rather than a domain; create an instance of it instead",
                     quoted(id));
}
std::string domain_error::NoSuchDomain::message() const {
  return fmt::format("there is no domain {}", quoted(id));
}
std::string domain_error::StillHolds::message() const {
  return fmt::format(
      "domain {} still holds {} thing(s); taking a room out from under somebody is the same defect "
      "as breaking a container they have open",
      quoted(id), count);
}
std::string domain_error::RegisteredNotCreated::message() const {
  return fmt::format("{} was registered rather than created, so it cannot be destroyed",
                     quoted(id));
}

namespace {

// Plain ranges give the same answer in every locale, and a byte of a non-ASCII UTF-8 character is
// simply false; std::isalnum depends on the locale and is undefined for negative values.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

DomainError bad(std::string_view id, std::string_view reason) {
  return domain_error::BadId{std::string(id), std::string(reason)};
}

}  // namespace

// The overworld exists from the start with a default Spec, so a later attempt to register that id
// is refused.
Registry::Registry() {
  specs_.emplace(std::string(kOverworld), Spec{});
}

// The checks run in a fixed order and the first to fail decides the error; nothing is stored until
// all have passed.
std::expected<void, DomainError> Registry::register_domain(std::string_view id, const Spec& spec) {
  if (frozen_) return std::unexpected(domain_error::AfterFreeze{std::string(id)});
  if (id.empty()) return std::unexpected(bad(id, kReasonEmptyId));
  if (id.size() > kMaxIdBytes) return std::unexpected(bad(id, kReasonLongId));
  // The slash is looked for before any other character, so it decides the reason.
  if (id.find('/') != std::string_view::npos) return std::unexpected(bad(id, kReasonSlash));
  // With the slash refused, an id registered here cannot equal one made by create_at, which always
  // holds a slash.
  if (!std::ranges::all_of(id, [](char c) { return is_ascii_alnum(c) || c == '_' || c == ':'; })) {
    return std::unexpected(bad(id, kReasonIdChars));
  }
  if (specs_.contains(id)) return std::unexpected(domain_error::AlreadyRegistered{std::string(id)});
  specs_.emplace(std::string(id), spec);
  // An id that restore set aside as an orphan now has a spec of its own, so it leaves that set.
  if (auto it = orphans_.find(id); it != orphans_.end()) orphans_.erase(it);
  return {};
}

// The template is checked before the key, so a bad key on an unknown template reports
// NoSuchDomain. The freeze is not consulted: instances can still be created after registration has
// closed.
std::expected<std::string, DomainError> Registry::create_at(
    std::string_view template_id, std::string_view key,
    std::optional<sky::UniversalPos> placement) {
  const auto spec = specs_.find(template_id);
  if (spec == specs_.end())
    return std::unexpected(domain_error::NoSuchDomain{std::string(template_id)});
  if (!spec->second.instanced)
    return std::unexpected(domain_error::NotInstanced{std::string(template_id)});
  if (key.empty()) return std::unexpected(bad(key, kReasonEmptyKey));
  if (key.size() > kMaxKeyBytes) return std::unexpected(bad(key, kReasonLongKey));
  if (!std::ranges::all_of(key, [](char c) { return is_ascii_alnum(c) || c == '_'; })) {
    return std::unexpected(bad(key, kReasonKeyChars));
  }

  // Template "vault" with key "42" gives "vault/42". Neither a registered id nor a key may hold a
  // slash, so two different pairs cannot join into the same id.
  std::string id = std::string(template_id) + "/" + std::string(key);
  // Creating an existing instance again finds it: its template and placement stay.
  if (!instances_.contains(id)) {
    instances_.emplace(id, std::string(template_id));
    // Without a placement no entry is made, and position_of falls back to the template's position.
    if (placement) positions_.insert_or_assign(id, *placement);
  }
  // Creating an instance under an orphaned id adopts it, which keeps the id in just one of the two
  // containers.
  if (auto it = orphans_.find(id); it != orphans_.end()) orphans_.erase(it);
  return id;
}

std::expected<void, DomainError> Registry::destroy(std::string_view id, std::uint64_t occupants) {
  if (const auto it = instances_.find(id); it != instances_.end()) {
    // The caller supplies the occupant count, and the refusal comes before anything is erased.
    if (occupants > 0) return std::unexpected(domain_error::StillHolds{std::string(id), occupants});
    instances_.erase(it);
    // The placement and sky go with the instance, or a later create_at with the same key would
    // inherit them.
    if (const auto pos = positions_.find(id); pos != positions_.end()) positions_.erase(pos);
    if (const auto sky = skies_.find(id); sky != skies_.end()) {
      skies_.erase(sky);
      ++sky_revision_;
    }
    return {};
  }
  // An orphan that has no spec ends in NoSuchDomain below, so it cannot be destroyed here.
  if (specs_.contains(id))
    return std::unexpected(domain_error::RegisteredNotCreated{std::string(id)});
  return std::unexpected(domain_error::NoSuchDomain{std::string(id)});
}

// Merges the stored pairs into the present state without clearing it first. The pair ("vault/42",
// "vault") becomes an instance if "vault" is registered as instanced, and an orphan otherwise.
void Registry::restore(std::span<const std::pair<std::string, std::string>> stored) {
  for (const auto& [id, template_id] : stored) {
    const auto spec = specs_.find(template_id);
    // An id lives in exactly one of instances and orphans, so the later entry for an id
    // takes it out of the other.
    if (spec != specs_.end() && spec->second.instanced) {
      instances_.insert_or_assign(id, template_id);
      orphans_.erase(id);
    } else {
      instances_.erase(id);
      positions_.erase(id);  // placements belong to instances only
      orphans_.insert(id);
    }
  }
}

// A position for an orphan or unknown id is dropped; if an id is listed twice, the later position
// wins.
void Registry::restore_positions(
    std::span<const std::pair<std::string, sky::UniversalPos>> stored) {
  for (const auto& [id, position] : stored) {
    if (instances_.contains(id)) positions_.insert_or_assign(id, position);
  }
}

void Registry::restore_skies(std::vector<std::pair<std::string, DomainSky>> stored) {
  for (auto& [id, sky] : stored) {
    const auto spec = specs_.find(id);
    // A template cannot carry an override itself, but its instances can.
    const bool domain = spec != specs_.end() && !spec->second.instanced;
    if (instances_.contains(id) || domain) skies_.insert_or_assign(std::move(id), std::move(sky));
  }
  // The revision rises once for the whole batch, even when the batch is empty or nothing in it
  // matched.
  ++sky_revision_;
}

// A template is not live by being registered, while an orphan counts as live although its template
// cannot be used.
bool Registry::is_live(std::string_view id) const {
  if (const auto spec = specs_.find(id); spec != specs_.end() && !spec->second.instanced) {
    return true;
  }
  return instances_.contains(id) || orphans_.contains(id);
}

// An empty `sky` removes the override. The result tells whether the id is live, not whether
// anything changed; the revision moves on real changes alone. From revision 5, setting the same
// new sky twice gives 6 and 6, then clearing it twice gives 7 and 7.
bool Registry::set_sky(std::string_view id, std::optional<DomainSky> sky) {
  if (!is_live(id)) return false;
  const auto it = skies_.find(id);
  if (!sky) {
    if (it != skies_.end()) {
      skies_.erase(it);
      ++sky_revision_;
    }
    return true;
  }
  if (it == skies_.end()) {
    skies_.emplace(std::string(id), std::move(*sky));
    ++sky_revision_;
  } else if (!(it->second == *sky)) {
    it->second = std::move(*sky);
    ++sky_revision_;
  }
  return true;
}

std::vector<std::string_view> Registry::live() const {
  std::vector<std::string_view> ids;
  ids.reserve(specs_.size() + instances_.size() + orphans_.size());
  for (const auto& [id, spec] : specs_) {
    if (!spec.instanced) ids.emplace_back(id);
  }
  for (const auto& [id, template_id] : instances_) ids.emplace_back(id);
  for (const auto& id : orphans_) ids.emplace_back(id);
  std::ranges::sort(ids);
  // restore does not compare stored ids with registered ones, so an id may come from two
  // containers. Sorting puts such duplicates side by side, which std::unique needs. The views
  // returned refer to the registry's own keys and last no longer than those entries.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// An instance answers with its template's spec; a template's own id and an orphan without a spec
// give nullopt.
std::optional<Spec> Registry::spec(std::string_view id) const {
  if (const auto it = specs_.find(id); it != specs_.end()) {
    if (it->second.instanced) return std::nullopt;
    return it->second;
  }
  if (const auto it = instances_.find(id); it != instances_.end()) {
    if (const auto t = specs_.find(it->second); t != specs_.end()) return t->second;
  }
  return std::nullopt;
}

// An instance's own placement wins over its template's position. Unlike spec, this also answers
// for a template's own id.
std::optional<sky::UniversalPos> Registry::position_of(std::string_view id) const {
  if (const auto it = positions_.find(id); it != positions_.end()) return it->second;
  if (const auto it = instances_.find(id); it != instances_.end()) {
    const auto t = specs_.find(it->second);
    return t != specs_.end() ? t->second.position : std::nullopt;
  }
  if (const auto it = specs_.find(id); it != specs_.end()) return it->second.position;
  return std::nullopt;
}

std::vector<InstanceEntry> Registry::instances() const {
  std::vector<InstanceEntry> out;
  out.reserve(instances_.size());
  for (const auto& [id, template_id] : instances_) out.push_back({id, template_id});
  return out;
}

std::vector<Placement> Registry::instance_positions() const {
  std::vector<Placement> out;
  out.reserve(positions_.size());
  for (const auto& [id, position] : positions_) out.push_back({id, position});
  return out;
}

// Each entry refers to the stored sky instead of copying it: set_sky replaces the value in place,
// so a held entry shows the new sky, and it must not be used once the override is removed.
std::vector<SkyOverride> Registry::sky_overrides() const {
  std::vector<SkyOverride> out;
  out.reserve(skies_.size());
  for (const auto& [id, sky] : skies_) out.push_back({id, std::cref(sky)});
  return out;
}

}  // namespace orrvik_core::domain
