/*
 * Decides which discovered mods load and in what order. `resolve` first drops reference mods that
 * have a replacement, then hands the rest to `Kept`, which checks them against each other and
 * yields each mod's dependency set. Those sets drive a sort that puts dependencies before the mods
 * that need them, and mods the sort cannot place are reported as a cycle. `Kept` holds pointers
 * and views into the caller's mods, which must outlive it, and its lookups work only once
 * `resolve_kept` has filled its maps.
 */
#include "core/modload/resolve.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "core/base/unicode.h"

namespace orrvik_core::modload::resolve {
namespace {

using manifest::DiscoveredMod;
using manifest::ModManifest;

// True when the two share at least one exact name.
bool lists(const std::vector<std::string>& list, const std::set<std::string_view>& names) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return names.contains(entry); });
}

/// Which reference mods stand aside, and for whom: reference id to replacing id. A
/// replacement is a non-reference mod whose `conflicts` or `provides` names the reference
/// mod's id or one of its provided names; the smallest id (the earlier on a tie) wins.
std::map<std::string, std::string, std::less<>> stand_aside(
    std::span<const DiscoveredMod> mods) {
  std::map<std::string, std::string, std::less<>> aside;
  for (const DiscoveredMod& r : mods) {
    const ModManifest& reference = r.manifest;
    // Only reference mods can stand aside, and the inner loop skips them as candidates, so one
    // never replaces another.
    if (!reference.reference) continue;
    // Holds the id and the provided names together: if `base` provides `terrain`, a mod that
    // provides or conflicts with either name replaces it.
    std::set<std::string_view> names{reference.id};
    names.insert(reference.provides.begin(), reference.provides.end());
    const ModManifest* best = nullptr;
    for (const DiscoveredMod& p : mods) {
      const ModManifest& candidate = p.manifest;
      if (candidate.reference) continue;
      if (!lists(candidate.conflicts, names) && !lists(candidate.provides, names)) continue;
      // The strict comparison keeps the earlier mod when two candidates have the same id.
      if (best == nullptr || candidate.id < best->id) best = &candidate;
    }
    if (best != nullptr) aside.insert_or_assign(reference.id, best->id);
  }
  return aside;
}

/// Steps 3 to 6 over the kept mods: claims, provided names, conflicts, requirements.
/// Gives each kept mod's dependency set.
class Kept {
 public:
  explicit Kept(std::vector<const DiscoveredMod*> mods) : mods_(std::move(mods)) {}

  // The passes depend on this order. All ids must be claimed before provided names are recorded,
  // and both maps must be complete before conflicts and requirements are looked up, so that a mod
  // can refer to one listed after it.
  std::expected<std::vector<std::set<std::string>>, ResolveError> resolve_kept() {
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      // `try_emplace` leaves the first holder in place, so on a clash `at` still gives its index
      // and the error can show both directories.
      const auto [at, fresh] = claims_.try_emplace(id(i), i);
      if (!fresh) {
        return std::unexpected(ResolveError(
            resolve_error::DuplicateId{std::string(id(i)), mods_[at->second]->dir, mods_[i]->dir}));
      }
    }
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      for (const std::string& name : manifest(i).provides) {
        // A kept mod's own id always means that mod; among providers the later one wins.
        if (!claims_.contains(name)) provided_.insert_or_assign(name, i);
      }
    }
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      for (const std::string& conflict : manifest(i).conflicts) {
        const auto found = lookup(conflict);
        // A conflict can match a provided name as well as an id. Skipping the mod itself lets it
        // provide a name and conflict with other holders of that name.
        if (found && *found != i) {
          return std::unexpected(ResolveError(resolve_error::Conflict{
              std::string(id(i)), conflict, std::string(id(*found))}));
        }
      }
    }
    // Indexed like `mods_`. A set, because a mod named twice, or once by id and once by a provided
    // name, must count as one dependency in the sort.
    std::vector<std::set<std::string>> deps(mods_.size());
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      // Required entries go first, so for one mod their errors are reported before those of
      // optional entries.
      for (const bool optional : {false, true}) {
        const ModManifest& m = manifest(i);
        for (const std::string& text : optional ? m.optional_depends : m.depends) {
          ORRVIK_TRY(require(i, text, optional, deps[i]));
        }
      }
    }
    return deps;
  }

  std::string_view id(std::size_t i) const { return mods_[i]->manifest.id; }
  const ModManifest& manifest(std::size_t i) const { return mods_[i]->manifest; }
  const DiscoveredMod& mod(std::size_t i) const { return *mods_[i]; }
  std::size_t size() const { return mods_.size(); }
  // `id` must be a kept mod's own id; a provided name or unknown id has no entry to dereference.
  // The dependency sets meet this, because `require` stores the id it resolved to.
  std::size_t index_of(std::string_view id) const { return claims_.find(id)->second; }
  semver::Version version_of(std::size_t i) const {
    // Every discovered manifest passed validation, which parsed this text.
    return semver::Version::parse(manifest(i).version).value_or(semver::Version{});
  }

 private:
  // Own ids are searched before provided names, so a provider cannot take over the id of a mod
  // that is kept.
  std::optional<std::size_t> lookup(std::string_view name) const {
    if (const auto it = claims_.find(name); it != claims_.end()) return it->second;
    if (const auto it = provided_.find(name); it != provided_.end()) return it->second;
    return std::nullopt;
  }

  std::expected<void, ResolveError> require(std::size_t i, const std::string& text,
                                            bool optional, std::set<std::string>& deps) const {
    const auto dependency = manifest::parse_requirement(text);
    if (!dependency) {
      return std::unexpected(
          ResolveError(resolve_error::BadRequirement{std::string(id(i)), text}));
    }
    const auto found = lookup(dependency->id);
    if (!found) {
      // Only absence is forgiven for an optional dependency; one that is there with the wrong
      // version still fails below.
      if (optional) return {};
      return std::unexpected(ResolveError(resolve_error::MissingDependency{
          std::string(id(i)), text, dependency->id, installed()}));
    }
    // The version compared is that of the mod found, even when it was found through a provided
    // name: `terrain >=2` is met by a provider `alt` at 2.1.0.
    const semver::Version version = version_of(*found);
    if (!dependency->requirement.matches(version)) {
      return std::unexpected(ResolveError(resolve_error::VersionConflict{
          std::string(id(i)), text, std::string(id(*found)), version}));
    }
    // A mod that satisfies its own requirement gets no edge; otherwise it would wait for itself
    // and be reported as a cycle.
    if (*found != i) deps.insert(std::string(id(*found)));
    return {};
  }

  /// " (installed: a, b)": every kept id, ascending.
  std::string installed() const {
    std::string out = " (installed: ";
    bool first = true;
    // The map is sorted by id, which gives the ascending list. Provided names are not shown.
    for (const auto& [id, index] : claims_) {
      if (!first) out += ", ";
      out += id;
      first = false;
    }
    return out + ")";
  }

  // A position in this list is the kept index used by both maps, the dependency sets and the load
  // order, so the list must not change after construction.
  std::vector<const DiscoveredMod*> mods_;
  std::map<std::string_view, std::size_t> claims_;    // kept id to kept index
  std::map<std::string_view, std::size_t> provided_;  // provided name to kept index
};

/// Kahn's algorithm; ready reference mods first, then the smallest id. Returns kept
/// indexes in load order (possibly fewer than all when a cycle is left).
std::vector<std::size_t> topological_order(const Kept& kept,
                                           const std::vector<std::set<std::string>>& deps) {
  const std::size_t n = kept.size();
  std::vector<std::size_t> in_degree(n);
  std::vector<std::vector<std::size_t>> dependants(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Counts the dependencies not yet placed, while `dependants` holds the same edges reversed.
    in_degree[i] = deps[i].size();
    for (const std::string& d : deps[i]) dependants[kept.index_of(d)].push_back(i);
  }
  using Key = std::pair<bool, std::string_view>;  // (not a reference mod, id)
  // Serves as a priority queue. False sorts before true, so ready reference mods lead. Ids are
  // unique by now, so no two mods share a key.
  std::map<Key, std::size_t> ready;
  const auto key = [&](std::size_t i) { return Key{!kept.manifest(i).reference, kept.id(i)}; };
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) ready.emplace(key(i), i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t next = ready.begin()->second;
    ready.erase(ready.begin());
    order.push_back(next);
    for (const std::size_t d : dependants[next]) {
      // A mod becomes ready when its last dependency is placed. If reference mod `c` needs `b`,
      // and `a` and `b` need nothing, the order is a, b, c: being a reference mod does not let `c`
      // skip the wait.
      if (--in_degree[d] == 0) ready.emplace(key(d), d);
    }
  }
  return order;
}

/// The cycle reported for the mods Kahn's algorithm left: from the stuck mod with the
/// smallest id, follow the smallest stuck dependency until a mod repeats.
std::vector<std::string> find_cycle(const Kept& kept,
                                    const std::vector<std::set<std::string>>& deps,
                                    const std::vector<std::size_t>& order) {
  // Stuck mods are those in a cycle and those that depend on one, directly or through others.
  std::vector<bool> stuck(kept.size(), true);
  for (const std::size_t i : order) stuck[i] = false;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (stuck[i] && (!current || kept.id(i) < kept.id(*current))) current = i;
  }
  std::vector<std::size_t> path;
  // Each round either adds a new mod to `path` or returns, so the walk ends.
  while (current) {
    const auto seen = std::find(path.begin(), path.end(), *current);
    if (seen != path.end()) {
      std::vector<std::string> cycle;
      // Starting at the first visit drops the way in. If `a` needs `b`, `b` needs `c` and `c`
      // needs `b`, the path is a, b, c and the result is b, c, b.
      for (auto it = seen; it != path.end(); ++it) cycle.emplace_back(kept.id(*it));
      cycle.emplace_back(kept.id(*current));
      return cycle;
    }
    path.push_back(*current);
    // The index is saved before the reset, because an empty `current` is what ends the loop when
    // no stuck dependency is found.
    const std::size_t at = *current;
    current.reset();
    for (const std::string& d : deps[at]) {  // ascending
      const std::size_t j = kept.index_of(d);
      if (stuck[j]) {
        current = j;
        break;
      }
    }
  }
  // A stuck mod always has a stuck dependency; kept for completeness.
  std::vector<std::string> cycle;
  for (const std::size_t i : path) cycle.emplace_back(kept.id(i));
  return cycle;
}

}  // namespace

namespace resolve_error {

std::string Conflict::message() const {
  // `conflict` is the name as declared and `found` the mod that holds it; they differ when the
  // name is a provided one.
  return fmt::format(
      "mod `{}` cannot load beside `{}`, and `{}` is here as well; enable one or the other "
      "(`enabled_mods` in the server's config, or the mod list when a world is made)",
      declarer, conflict, found);
}
std::string DuplicateId::message() const {
  return fmt::format("mod id `{}` is claimed by both `{}` and `{}`", id,
                     unicode::display_path(first), unicode::display_path(second));
}
std::string MissingDependency::message() const {
  // `available` brings its own leading space, so the last two placeholders stand side by side.
  return fmt::format("mod `{}` requires `{}`, but no mod provides `{}`{}", requirer, requirement,
                     missing, available);
}
std::string VersionConflict::message() const {
  return fmt::format("mod `{}` requires `{}`, but `{}` is installed at version {}", requirer,
                     requirement, found_id, found_version.to_string());
}
std::string Cycle::message() const {
  return fmt::format("dependency cycle: {}", fmt::join(cycle, " -> "));
}
std::string BadRequirement::message() const {
  return fmt::format("mod `{}` declares an unparseable requirement `{}`", requirer, requirement);
}

}  // namespace resolve_error

std::expected<ResolvedSet, ResolveError> resolve(std::span<const DiscoveredMod> mods) {
  const auto aside_map = stand_aside(mods);
  ResolvedSet result;
  // The map is ordered by reference id, so the list of mods standing aside is too.
  for (const auto& [reference, by] : aside_map) result.aside.push_back(Aside{reference, by});

  std::vector<const DiscoveredMod*> kept_mods;
  for (const DiscoveredMod& mod : mods) {
    if (!aside_map.contains(mod.manifest.id)) kept_mods.push_back(&mod);
  }
  Kept kept(std::move(kept_mods));
  const auto deps = ORRVIK_TRY(kept.resolve_kept());

  const std::vector<std::size_t> order = topological_order(kept, deps);
  // A shorter order means that some mods never became ready, which happens only when a cycle is
  // left.
  if (order.size() != kept.size()) {
    return std::unexpected(ResolveError(resolve_error::Cycle{find_cycle(kept, deps, order)}));
  }
  result.mods.reserve(order.size());
  // `i` is a kept index, so the mod and its dependency set belong together; the copied dependency
  // list is in ascending id order.
  for (const std::size_t i : order) {
    const DiscoveredMod& mod = kept.mod(i);
    result.mods.push_back(ResolvedMod{
        mod.manifest.id, mod.dir, std::vector<std::string>(deps[i].begin(), deps[i].end()),
        mod.manifest.theme, kept.version_of(i), mod.manifest.reference});
  }
  return result;
}

}  // namespace orrvik_core::modload::resolve
