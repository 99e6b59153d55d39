// Finding the mods of a mods directory.
#include <algorithm>
#include <system_error>

#include "core/modload/manifest.h"

namespace orrvik_core::modload::manifest {

std::expected<std::vector<DiscoveredMod>, ManifestError> scan_directory(
    const std::filesystem::path& mods_dir) {
  namespace fs = std::filesystem;
  const auto scan_error = [&](std::error_code code) {
    return std::unexpected(
        ManifestError(manifest_error::Scan{mods_dir}, make_source(TextError(code.message()))));
  };
  std::vector<DiscoveredMod> found;
  std::error_code ec;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return scan_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return scan_error(ec);
    fs::path dir = mods_dir / it->path().filename();
    // Links are followed; a broken one, like a plain file, is no mod.
    std::error_code type_ec;
    if (!fs::is_directory(dir, type_ec)) continue;
    if (!fs::is_regular_file(dir / kManifestFile, type_ec)) continue;
    auto manifest = ORRVIK_TRY(ModManifest::load(dir));
    found.push_back(DiscoveredMod{std::move(manifest), std::move(dir)});
  }
  if (ec) return scan_error(ec);
  std::stable_sort(found.begin(), found.end(), [](const DiscoveredMod& a, const DiscoveredMod& b) {
    return a.manifest.id < b.manifest.id;  // std::string compares bytes as unsigned
  });
  return found;
}

}  // namespace orrvik_core::modload::manifest
