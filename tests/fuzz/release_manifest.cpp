// Arbitrary bytes as an update manifest and its signature: never a crash, a leak or a
// descent past the nesting limit; a manifest that is read keeps every rule it was
// checked against.
#include <array>
#include <cstdlib>
#include <string_view>

#include "core/release/manifest.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_release_manifest {

using namespace orrvik_core::release;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = Manifest::parse(text);
  if (manifest) {
    if (manifest->schema != kSchema || manifest->artifacts.size() > kMaxArtifacts) std::abort();
    if (!parts(manifest->version) || !hex_to_array<kKeyBytes>(manifest->key)) std::abort();
    for (const auto& artifact : manifest->artifacts) {
      if (artifact.size == 0 || artifact.size > kMaxArtifactBytes) std::abort();
      if (artifact.urls.empty() || artifact.urls.size() > kMaxUrls) std::abort();
      if (!hex_to_array<32>(artifact.hash)) std::abort();
    }
    (void)manifest->newer_than("0.4.2");
  } else if (manifest.error().message().empty()) {
    std::abort();
  }
  // The last 64 bytes as a signature over the rest, under an all-zero trusted key.
  if (size >= kSignatureBytes) {
    const std::array<std::uint8_t, kKeyBytes> trusted{};
    (void)Manifest::verify(text.substr(0, size - kSignatureBytes),
                           std::span(data + size - kSignatureBytes, kSignatureBytes), trusted,
                           text.substr(0, 64));
  }
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("release_manifest", test_one_input);

}  // namespace fuzz_release_manifest
