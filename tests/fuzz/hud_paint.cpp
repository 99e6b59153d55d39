// Arbitrary bytes as a HUD frame (a window size, then up to 512 commands of every kind with
// any field values) painted as the in-world screen paints the HUD scripts' frame, on a
// headless toolkit: never a crash, a toolkit assertion or an index outside its list.
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "client/gui/toolkit.h"
#include "client/looks/icons.h"
#include "client/screens/hud.h"
#include "core/hud/frame.h"
#include "tests/fuzz/support/draw_data.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_hud_paint {

namespace hf = orrvik_core::hud::frame;

/// The input read front to back; past its end every value is 0.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return at_ >= data_.size(); }
  // At the end `at_` stays where it is, so the wider reads built on this one can run past the
  // input without ever indexing outside `data_`.
  std::uint8_t u8() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
  hf::Colour colour() { return hf::Colour{u32()}; }
  // The remainder keeps the value within 0 to 8: a byte of 13 gives 4.
  hf::Anchor anchor() { return static_cast<hf::Anchor>(u8() % 9); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// The first byte picks the kind by its remainder, so 7 gives an image. Braced initialisers run in
// the order written, which makes the field order below part of the input format: moving a field
// changes what a saved input paints.
hf::Command command_of(Bytes& in) {
  switch (in.u8() % 5) {
    case 0: {
      hf::Text text{.anchor = in.anchor(),
                    .x = in.i16(),
                    .y = in.i16(),
                    .size = in.u16(),
                    .colour = in.colour(),
                    .text = {}};
      // Two bounds apply: a declared length of 600 is cut to 512, and with only 20 bytes left the
      // loop stops after 20 characters instead of padding with zeros.
      const std::size_t length = std::min<std::size_t>(in.u16(), 512);
      for (std::size_t i = 0; i < length && !in.empty(); ++i)
        text.text += static_cast<char>(in.u8());
      return text;
    }
    case 1:
      return hf::Rect{.anchor = in.anchor(),
                      .x = in.i16(),
                      .y = in.i16(),
                      .w = in.u16(),
                      .h = in.u16(),
                      .colour = in.colour()};
    case 2: {
      hf::Image image{.anchor = in.anchor(),
                      .x = in.i16(),
                      .y = in.i16(),
                      .w = in.u16(),
                      .h = in.u16(),
                      .hash = {}};
      // Only the first byte of the hash varies, so at most 256 different images can be named.
      image.hash[0] = in.u8();
      return image;
    }
    case 3:
      return hf::Bar{.anchor = in.anchor(),
                     .x = in.i16(),
                     .y = in.i16(),
                     .w = in.u16(),
                     .h = in.u16(),
                     .fill = in.u16(),
                     .colour = in.colour(),
                     .background = in.colour()};
    default: {
      hf::Icon icon{.anchor = in.anchor(),
                    .x = in.i16(),
                    .y = in.i16(),
                    .size = in.u16(),
                    .material = in.u16(),
                    .shape = in.u32() & ((1u << 27) - 1),
                    .cells = {}};
      // The list is either empty or exactly 27 long, even when the input ends midway, as the
      // missing entries then read as 0. `shape` above is masked to the same number of bits.
      if (in.u8() & 1) {
        for (int i = 0; i < 27; ++i) icon.cells.push_back(in.u16());
      }
      return icon;
    }
  }
}

int test_one_input(const std::uint8_t* data, std::size_t size) {
  // One toolkit for every input: building its atlas costs far more than a frame.
  static client::gui::Toolkit* ui = new client::gui::Toolkit();
  Bytes in({data, size});
  // A remainder of 0, as from 8192, is raised to 1, so neither side of the window is ever zero.
  const float width = std::max<float>(1, in.u16() % 8192);
  const float height = std::max<float>(1, in.u16() % 8192);
  const std::uint8_t flags = in.u8();
  ui->begin_frame(width, height, 1.0f / 60);
  ImDrawList& list = *ImGui::GetBackgroundDrawList();
  list.PushClipRect(ImVec2(0, 0), ImVec2(width, height), false);
  // The two flag bits are independent: 2 alone hands the painter icons without an atlas, and 1
  // alone leaves its icons pointer null.
  const client::icons::Icons icons{
      .atlas = (flags & 1) != 0 ? std::optional<client::gui::TextureId>(7) : std::nullopt};
  const client::hud::Painter painter{.list = &list,
                                     .font = ui->family(client::gui::kProportional),
                                     .art = nullptr,
                                     .icons = (flags & 2) != 0 ? &icons : nullptr};
  const client::hud::Space space = client::hud::space_of(width, height);
  // Each command takes at least its kind byte, so the input shrinks on every pass; one cut short
  // is still painted, with zeros for the rest.
  for (int i = 0; i < 512 && !in.empty(); ++i) {
    client::hud::paint_command(painter, command_of(in), space);
  }
  client::hud::paint_crosshair(list, ImVec2(width / 2, height / 2), space.s);
  // Balances the push above and has to come before the frame ends.
  list.PopClipRect();
  const ImDrawData& drawn = *ui->end_frame();
  orrvik_core::fuzzing::check_draw_data(drawn);
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("hud_paint", test_one_input);

}  // namespace fuzz_hud_paint
