// Arbitrary bytes as the text of a mod's `mod.toml`, as a version, as a dependency entry
// and as a colour: never a crash or a hang; a valid manifest's theme validates on its own,
// and versions and requirements that parse read back the same from their canonical text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/modload/manifest.h"
#include "core/base/semver.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_manifest {

namespace fs = std::filesystem;
using namespace orrvik_core;

/// A mod directory with an entry script, for the final check of validation; removed when
/// the run ends.
struct ModDir {
  fs::path path =
      fs::temp_directory_path() / ("orrvik_fuzz_manifest_" + std::to_string(::getpid()));
  ModDir() {
    fs::create_directories(path);
    std::ofstream(path / "init.lua") << "-- entry\n";
  }
  ~ModDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& mod_dir() {
  static const ModDir dir;
  return dir.path;
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = modload::manifest::ModManifest::parse(text, mod_dir() / "mod.toml");
  if (manifest) {
    const auto valid = manifest->validate(mod_dir());
    if (valid) {
      for (const auto& option : manifest->world_option) (void)option.resolve(text);
      if (manifest->theme && !manifest->theme->validate(manifest->id)) std::abort();
    } else {
      (void)format_error_chain(valid.error());
    }
  } else {
    (void)format_error_chain(manifest.error());
  }

  if (const auto version = semver::Version::parse(text)) {
    const auto again = semver::Version::parse(version->to_string());
    if (!again || *again != *version) std::abort();
  }
  if (const auto requirement = semver::Requirement::parse(text)) {
    const auto again = semver::Requirement::parse(requirement->to_string());
    if (!again || *again != *requirement) std::abort();
  }
  if (const auto dependency = modload::manifest::parse_requirement(text)) {
    if (!modload::manifest::is_valid_id(dependency->id)) std::abort();
  }
  (void)modload::manifest::parse_colour(text);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("manifest", test_one_input);

}  // namespace fuzz_manifest
