// Arbitrary bytes as the stored world settings (the text-line lists of world options,
// domain instances and placements, and the compact list of domain skies): never a crash
// or a huge allocation; every entry read is one the writer can store as one line, or one
// it refuses; what is stored again reads back the same; and the domain registry restored
// from the lists keeps its rules and stores itself unchanged.
#include <algorithm>

#include "core/world/domain.h"
#include "core/base/codec.h"
#include "tests/fuzz/support/inputs.h"
#include "tests/fuzz/support/layout.h"
#include "tests/fuzz/support/target.h"
#include "tests/fuzz/support/world.h"

namespace fuzz_world_settings {

using namespace orrvik_core;
using namespace orrvik_core::fuzzing;
using persist::DomainPosition;
using persist::DomainSettings;
using persist::TextPairs;

bool holds_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

/// The entries the writer stores: a leading field without TAB, CR or LF and a trailing
/// one without CR or LF.
TextPairs storable(const TextPairs& pairs) {
  TextPairs out;
  for (const auto& [head, tail] : pairs) {
    if (!holds_any(head, "\t\r\n") && !holds_any(tail, "\r\n")) out.emplace_back(head, tail);
  }
  return out;
}

std::vector<DomainPosition> storable(const std::vector<DomainPosition>& positions) {
  std::vector<DomainPosition> out;
  for (const auto& entry : positions) {
    if (!holds_any(entry.first, "\t\r\n")) out.push_back(entry);
  }
  return out;
}

/// What a read gives never holds a line break inside an entry, nor a TAB in a key, nor
/// an empty key.
void check_read(const TextPairs& pairs, bool empty_value_kept) {
  for (const auto& [key, value] : pairs) {
    check(!key.empty() && !holds_any(key, "\t\n") && !holds_any(value, "\n"));
    check(empty_value_kept || !value.empty());
  }
}

std::vector<std::uint8_t> encoded(const std::vector<persist::DomainSkyEntry>& skies) {
  std::vector<std::tuple<std::string, domain::DomainSky>> stored(skies.begin(), skies.end());
  return proto::encode_to_vec(stored);
}

/// A registry with one plain domain and one template, as mods would register them.
domain::Registry registered() {
  domain::Registry registry;
  check(registry.register_domain("moon", {}).has_value());
  domain::Spec template_spec;
  template_spec.instanced = true;
  check(registry.register_domain("cave", template_spec).has_value());
  return registry;
}

void store(persist::WorldDb& db, std::string_view key, const std::optional<Bytes>& value) {
  if (value) {
    check(db.set_meta(key, *value).has_value());
    return;
  }
  auto remove = db.connection().prepare("DELETE FROM meta WHERE key = ?1");
  check(remove.has_value() && remove->bind_text(1, key).has_value() &&
        remove->execute().has_value());
}

template <class T>
T read(persist::WorldResult<T> result) {
  check(result.has_value());
  return std::move(*result);
}

void initialize() {
  quiet_logs();
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const auto input = read_input<SettingsInput>(data, size);
  persist::WorldDb& db = plain_world();
  store(db, persist::meta_key::kWorldOptions, input.options);
  store(db, persist::meta_key::kDomainInstances, input.instances);
  store(db, persist::meta_key::kDomainPositions, input.positions);
  store(db, persist::meta_key::kDomainSkies, input.skies);

  // Each list read, then all stored again: what reads back is exactly the entries the
  // writer can store.
  const TextPairs options = read(db.world_options());
  check_read(options, true);
  const TextPairs instances = read(db.domain_instances());
  check_read(instances, false);
  const auto positions = read(db.domain_positions());
  for (const auto& [id, xyz] : positions) check(!id.empty() && !holds_any(id, "\t\n"));
  const auto skies = read(db.domain_skies());

  check(db.set_world_options(options).has_value());
  check(db.set_domain_settings({instances, positions, skies}).has_value());
  check(read(db.world_options()) == storable(options));
  check(read(db.domain_instances()) == storable(instances));
  check(read(db.domain_positions()) == storable(positions));
  // Skies compare by their encoding: a NaN in a colour never equals itself.
  check(encoded(read(db.domain_skies())) == encoded(skies));

  // The registry restored from the lists holds only what its rules allow, and what it
  // lists is stored and read back unchanged.
  domain::Registry registry = registered();
  registry.restore(instances);
  std::vector<std::pair<std::string, sky::UniversalPos>> placed;
  for (const auto& [id, xyz] : positions) placed.push_back({id, {xyz[0], xyz[1], xyz[2]}});
  registry.restore_positions(placed);
  registry.restore_skies(skies);
  for (const auto& entry : registry.instances()) {
    check(entry.template_id == "cave" && !registry.orphans().contains(entry.id));
  }
  for (const auto& placement : registry.instance_positions()) {
    check(std::ranges::any_of(registry.instances(),
                              [&](const auto& entry) { return entry.id == placement.id; }));
  }
  for (const auto& [id, sky] : registry.skies()) check(registry.spec(id).has_value());

  const DomainSettings listed = DomainSettings::of(registry);
  check(db.set_domain_settings(listed).has_value());
  check(read(db.domain_instances()) == storable(listed.instances));
  check(read(db.domain_positions()) == storable(listed.positions));
  check(encoded(read(db.domain_skies())) == encoded(listed.skies));
  return 0;
}

const bool target_added =
    orrvik_core::fuzzing::add_target("world_settings", test_one_input, initialize);

}  // namespace fuzz_world_settings
