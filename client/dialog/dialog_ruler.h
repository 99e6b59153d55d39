// The client's measurer of dialog widgets: fixed sizes per widget kind around text measured
// with the interface toolkit's fonts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ui/layout.h"

namespace client::gui {
class Toolkit;
}

namespace client::dialog {

/// The family a named font draws with once the toolkit has taken it; none while the font
/// is unknown, refused or not yet bound.
using BoundFamily = std::function<std::optional<std::string>(std::string_view font)>;

/// Text sizes a style may ask for are kept within these points; 14 without one.
inline constexpr int kTextSizeMin = 8;
inline constexpr int kTextSizeMax = 48;
inline constexpr int kTextSizeDefault = 14;

/// The size `style`'s text is measured and drawn at, in points: its `text_size` within
/// `kTextSizeMin`..`kTextSizeMax` (every size in between scales the toolkit's one
/// rasterised font), `kTextSizeDefault` without one.
int text_size(const orrvik_core::ui::tree::Style& style);

class UiRuler : public orrvik_core::ui::layout::Measure {
 public:
  /// Measures with `ui`'s current fonts; `bound_family` may be empty (every font then
  /// draws in the default family). Both must outlive the ruler.
  UiRuler(const gui::Toolkit& ui, BoundFamily bound_family);

  /// The natural size of a widget that is neither a container nor a scroll.
  orrvik_core::ui::layout::Size natural(const orrvik_core::ui::tree::Widget& widget,
                                        const orrvik_core::ui::tree::Style& style) override;

  /// `text` laid out on one line (no wrapping) in the style's size and font, each side
  /// taken to its ceiling in whole points (saturating; NaN gives 0). (0, 0) while the
  /// toolkit has no built font.
  orrvik_core::ui::layout::Size text(std::string_view text,
                                     const orrvik_core::ui::tree::Style& style) const;

 private:
  const gui::Toolkit& ui_;
  BoundFamily bound_family_;
};

}  // namespace client::dialog
