// Model icons too detailed to paint as a mesh: their mesh drawn once, on the CPU, into a
// small picture that the painter then shows as one textured quad. Painting a mesh costs
// its vertices on every frame it is shown, and a model at the caps gives an icon of
// nearly 200,000 of them; a baked icon costs four.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/looks/icons.h"
#include "client/texture/image.h"

namespace client::icons {

/// The most triangles a model icon paints as its own mesh; past this it is baked. The
/// models blocks are usually drawn with (furniture, plants, lamps) show far fewer.
inline constexpr std::size_t kMostMeshTriangles = 512;
/// The side of a baked icon's picture in pixels: finer than the 36-point slots and the
/// usual HUD icons it is shown in.
inline constexpr std::uint32_t kBakedIconPixels = 64;
/// How many triangles may draw into one pixel of a baked icon, nearest first; the farther
/// ones behind them are not looked at. Bounds the baking to this many visits a pixel
/// whatever the model (opaque texels close a pixel at once).
inline constexpr std::uint32_t kMostLayersPerPixel = 4;

/// The picture, `kBakedIconPixels` square, of `icon`'s mesh over the unit square (y
/// downwards) drawn with `skin` as the toolkit would paint it (nearest texel, clamped, the
/// texel tinted by the triangle's first corner's colour, later triangles over earlier
/// ones), except that a pixel shows at most its `kMostLayersPerPixel` nearest triangles.
/// Straight alpha; transparent where nothing is drawn. A skin whose pixels are not
/// width × height × 4 bytes draws opaque white.
texture::Image bake(const ModelIcon& icon, const texture::Image& skin);

/// The icon that shows the whole of texture `picture` over the unit square: two
/// triangles, opaque white.
ModelIcon picture_icon(TextureId picture);

}  // namespace client::icons
