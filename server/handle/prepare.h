// Start steps 1 to 11 in their order, on the caller's thread: everything the engine
// builds before the certificate, the identities and the network, kept in one record
// until the network launch hands it on.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "server/handle/open.h"
#include "server/handle/rules.h"
#include "server/handle/tables.h"
#include "server/handle/world_rules.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::handle {

/// Runs the world pre-pass in the host's VM (its `world_init`); a seam so that tests
/// can stand in for the mods' pre-pass.
using HostWorldInit = std::function<WorldInitResult(Host& host)>;

/// What steps 1 to 11 built, in creation order (so that a failure releases it in
/// reverse).
struct Prepared {
  orrvik_core::material::Registry materials;             // final after step 4
  WorldOptions world_options;                            // stored, else given
  LoadedMods mods;                                       // host, content index, mod list
  OpenWorld world;                                       // the lock and the database
  ClientTables tables;                                   // steps 6 and 7
  RuleTables rules;                                      // step 8
  FluidSetup fluids;                                     // step 8; reconciled in step 10
  std::optional<worldgen::Pool> pool;                    // step 9; none: generation on the tick
  AbsorptionTable absorption;                            // step 10
  std::vector<orrvik_core::proto::FluidDef> fluid_defs;  // step 10
  WorldRules world_rules;                                // step 11
};

/// Steps 1 to 11 of start. `world_init` runs the pre-pass when the world has not run it.
/// Errors: `World` (stored options, the world directory or database, the fluid
/// reconciliation), `Mods`, `MaterialIdMismatch`; what was built is released in reverse.
[[nodiscard]] std::expected<Prepared, StartError> prepare_world(const Settings& settings,
                                                                const HostWorldInit& world_init);

/// Moves the tables and rules the endpoint's shared state holds from `prepared` into
/// `setup` (the content index, the mod list and the sky book included); identities,
/// operators, allowlist, control and limits are left to the network launch.
void fill_shared_setup(Prepared& prepared, transport::endpoint::SharedSetup& setup);

}  // namespace orrvik_server::handle
