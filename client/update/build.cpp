// This build's update settings, given to the compiler by CMake (ORRVIK_VERSION,
// ORRVIK_TARGET, ORRVIK_UPDATE_ADDRESS, ORRVIK_UPDATE_KEY).
#include "client/update/install_root.h"
#include "client/update/update.h"

namespace client::update {

Config build_config() {
  return Config{
      .version = ORRVIK_VERSION,
      .target = ORRVIK_TARGET,
      .manifest_url = std::string(ORRVIK_UPDATE_ADDRESS) + std::string(kManifestPath),
      .trusted_key = ORRVIK_UPDATE_KEY,
      .ca_file = {},
      .limits = {},
  };
}

Updates Updates::for_this_client() {
  return Updates(install_root(), build_config());
}

std::shared_ptr<Updates> Updates::shared_for_this_client() {
  return std::make_shared<Updates>(install_root(), build_config());
}

}  // namespace client::update
