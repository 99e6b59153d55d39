// Cloud drawing settings: the quality the player picks in `client.toml`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace client::render::clouds {

/// Cloud quality, in rising order.
enum class Quality : std::uint8_t { Off, Low, Medium, High };

/// Every name `quality_from_name` accepts, in the order an error lists them.
inline constexpr std::string_view kQualityNames[] = {"off",    "coarse", "low", "medium",
                                                     "normal", "fine",   "high"};

/// The quality a settings name stands for: the four canonical names, and "coarse",
/// "normal" and "fine" for low, medium and high. None for any other text.
std::optional<Quality> quality_from_name(std::string_view name);
/// The canonical name: "off", "low", "medium" or "high".
std::string_view quality_name(Quality quality);

}  // namespace client::render::clouds
