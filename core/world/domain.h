// The domain registry of one running server engine: the registered domains (templates
// included), the instances created from templates, where each sits in the universe of
// the sky, the skies given at run time, and restored instances whose template is gone.
//
// Single-threaded data: the engine start-up fills it, then shares it behind a
// reader-writer lock (writes: create_at, set_sky, destroy; the rest are reads).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"
#include "core/world/sky_keyframe.h"
#include "core/world/sky.h"

namespace orrvik_core::domain {

/// The domain every world has.
inline constexpr std::string_view kOverworld = "overworld";
/// Longest registered id and longest instance key, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxKeyBytes = 64;

/// The definition of a registered domain.
struct Spec {
  std::optional<sky::UniversalPos> position;  // place in the universe; absent when none given
  double scale = 1.0;                         // the domain's scale as the mod gave it
  bool sparse = false;                        // kind "sparse" (holds no voxels) rather than "voxel"
  bool instanced = false;                     // a template from which instances are created

  bool operator==(const Spec&) const = default;
};

/// A sky given to one domain at run time. Equal when the keyframe lists have the same
/// length and every float of every keyframe and of the fog compares equal (NaN never does).
struct DomainSky {
  std::vector<script::vm::SkyKeyframe> keyframes;  // the sky's colour keyframes
  std::array<float, 3> cave_fog{};                 // cave fog colour: red, green, blue

  static constexpr Fields<&DomainSky::keyframes, &DomainSky::cave_fog> fields{};

  bool operator==(const DomainSky&) const = default;
};

namespace domain_error {
struct AlreadyRegistered {
  std::string id;
  std::string message() const;
};
struct AfterFreeze {
  std::string id;
  std::string message() const;
};
/// An unusable registered id or instance key; for a key, `id` is the key alone.
struct BadId {
  std::string id;
  std::string reason;  // one of the fixed reason texts below
  std::string message() const;
};
struct NotInstanced {
  std::string id;
  std::string message() const;
};
struct TemplateNotDomain {
  std::string id;
  std::string message() const;
};
struct NoSuchDomain {
  std::string id;
  std::string message() const;
};
struct StillHolds {
  std::string id;
  std::uint64_t count = 0;  // occupants the caller counted
  std::string message() const;
};
struct RegisteredNotCreated {
  std::string id;
  std::string message() const;
};
}  // namespace domain_error

struct DomainError : ErrorOf<domain_error::AlreadyRegistered, domain_error::AfterFreeze,
                             domain_error::BadId, domain_error::NotInstanced,
                             domain_error::TemplateNotDomain, domain_error::NoSuchDomain,
                             domain_error::StillHolds, domain_error::RegisteredNotCreated> {
  using ErrorOf::ErrorOf;
};

/// The reasons a `domain_error::BadId` carries.
inline constexpr std::string_view kReasonEmptyId = "a domain needs a name";
inline constexpr std::string_view kReasonLongId = "longer than a domain id may be";
inline constexpr std::string_view kReasonSlash =
    "a registered id may not contain `/`, which marks an instance";
inline constexpr std::string_view kReasonIdChars =
    "a domain id is ASCII letters, digits, `_` and `:`";
inline constexpr std::string_view kReasonEmptyKey = "an instance needs a key";
inline constexpr std::string_view kReasonLongKey = "longer than an instance key may be";
inline constexpr std::string_view kReasonKeyChars =
    "an instance key is ASCII letters, digits and `_`";

/// One created instance, as listed by `Registry::instances`.
struct InstanceEntry {
  std::string_view id;           // the instance id, template/key
  std::string_view template_id;  // the template it was created from
};
/// One recorded placement, as listed by `Registry::instance_positions`.
struct Placement {
  std::string_view id;         // the instance id
  sky::UniversalPos position;  // where it sits in the universe
};
/// One run-time sky, as listed by `Registry::sky_overrides`; refers to the stored sky.
struct SkyOverride {
  std::string_view id;                          // the domain id
  std::reference_wrapper<const DomainSky> sky;  // the stored sky
};

class Registry {
 public:
  /// Ids ordered byte by byte, a prefix before the longer id.
  template <class V>
  using IdMap = std::map<std::string, V, std::less<>>;
  using IdSet = std::set<std::string, std::less<>>;

  /// Holds only "overworld" ({no position, scale 1, voxel, not a template}).
  Registry();

  /// Registers a domain. Errors: `domain_error::AfterFreeze` once frozen; `domain_error::BadId` for
  /// an empty id, one over 64 bytes, one containing `/`, or one with characters other than ASCII
  /// letters, digits, `_` and `:`; `domain_error::AlreadyRegistered` when the id is known. A
  /// registered id stops being an orphan.
  [[nodiscard]] std::expected<void, DomainError> register_domain(std::string_view id,
                                                                 const Spec& spec);
  /// Closes registration: every later `register_domain` fails with `domain_error::AfterFreeze`.
  void freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }

  /// Creates the instance template/key (or finds it, keeping its template and placement)
  /// and returns its id. Errors: `domain_error::NoSuchDomain` for an unknown template,
  /// `domain_error::NotInstanced` for a registered non-template, then `domain_error::BadId`
  /// (carrying the key) for an empty key, one over 64 bytes, or one with characters other than
  /// ASCII letters, digits and `_`.
  [[nodiscard]] std::expected<std::string, DomainError> create_at(
      std::string_view template_id, std::string_view key,
      std::optional<sky::UniversalPos> placement);
  /// Removes an instance with its placement and sky. Errors: `domain_error::StillHolds` when
  /// `occupants` > 0 (nothing changes); `domain_error::RegisteredNotCreated` for a registered
  /// domain or template; `domain_error::NoSuchDomain` for an unknown id or an orphan.
  [[nodiscard]] std::expected<void, DomainError> destroy(std::string_view id,
                                                         std::uint64_t occupants);

  /// Loads stored instances: an id whose template is a registered template becomes an
  /// instance, any other an orphan (the later of two entries for one id wins). Ids are
  /// not checked against the id rules. Never fails.
  void restore(std::span<const std::pair<std::string, std::string>> stored);
  /// Loads stored placements of instances; placements of anything else are dropped.
  void restore_positions(std::span<const std::pair<std::string, sky::UniversalPos>> stored);
  /// Loads stored skies of instances and of registered non-templates; others are dropped.
  /// `sky_revision` grows by one afterwards, also for an empty list.
  void restore_skies(std::vector<std::pair<std::string, DomainSky>> stored);

  /// Sets (or, given nothing, clears) the run-time sky of a live domain. False, changing
  /// nothing, when the id is not live. `sky_revision` grows when an override is removed
  /// or when the stored sky differs from the one before.
  bool set_sky(std::string_view id, std::optional<DomainSky> sky);

  /// Registered non-templates, instances and orphans, ascending, without duplicates.
  std::vector<std::string_view> live() const;
  /// The spec of a domain players can be in: a registered non-template, or an instance's
  /// template spec. None for templates, orphans and unknown ids.
  std::optional<Spec> spec(std::string_view id) const;
  /// The recorded placement of an instance, else its template's position; for a
  /// registered domain or template its own position; else none.
  std::optional<sky::UniversalPos> position_of(std::string_view id) const;
  /// Created instances with their templates, ascending by id (orphans are not listed).
  std::vector<InstanceEntry> instances() const;
  /// Recorded placements, ascending by id.
  std::vector<Placement> instance_positions() const;
  /// Run-time skies, ascending by id.
  std::vector<SkyOverride> sky_overrides() const;

  /// The run-time skies by domain id.
  const IdMap<DomainSky>& skies() const { return skies_; }
  /// Grows whenever the run-time skies may have changed; starts at 0.
  std::uint64_t sky_revision() const { return sky_revision_; }
  /// Restored instance ids whose template is not a registered template.
  const IdSet& orphans() const { return orphans_; }

 private:
  bool is_live(std::string_view id) const;

  IdMap<Spec> specs_;                   // every registered domain, templates included
  IdMap<std::string> instances_;        // instance id → template id
  IdMap<sky::UniversalPos> positions_;  // instance id → recorded placement
  IdMap<DomainSky> skies_;              // domain id → run-time sky
  std::uint64_t sky_revision_ = 0;      // see sky_revision()
  IdSet orphans_;                       // restored instances without a template
  bool frozen_ = false;                 // registration closed
};

}  // namespace orrvik_core::domain
