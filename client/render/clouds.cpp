/*
 * Translates between settings text and quality values; aliases collapse, so "fine" reads as High
 * and is named back as "high".
 */
#include "client/render/clouds.h"

namespace client::render::clouds {

std::optional<Quality> quality_from_name(std::string_view name) {
  // Parallel to kQualityNames.
  constexpr Quality kMeaning[] = {Quality::Off,    Quality::Low,  Quality::Low, Quality::Medium,
                                  Quality::Medium, Quality::High, Quality::High};
  for (std::size_t i = 0; i < std::size(kQualityNames); ++i) {
    // The match is exact and case-sensitive, and the shared index i requires both arrays to keep
    // the same order and length.
    if (kQualityNames[i] == name) return kMeaning[i];
  }
  return std::nullopt;
}

std::string_view quality_name(Quality quality) {
  switch (quality) {
    case Quality::Off:
      return "off";
    case Quality::Low:
      return "low";
    case Quality::Medium:
      return "medium";
    case Quality::High:
      return "high";
  }
  return "off";
}

}  // namespace client::render::clouds
