// Finding the mods of a mods directory.
#include <algorithm>
#include <system_error>
#include <tuple>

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
  // By id bytes (std::string compares them as unsigned); equal ids keep the listing's order.
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(found[a].manifest.id, a) < std::tie(found[b].manifest.id, b);
  });
  std::vector<DiscoveredMod> sorted;
  sorted.reserve(found.size());
  for (const std::size_t i : order) sorted.push_back(std::move(found[i]));
  return sorted;
}

}  // namespace orrvik_core::modload::manifest
