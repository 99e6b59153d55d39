// A headless toolkit frame whose background draw list painting code draws into, and what
// the tests read back from it: vertices, and the mesh drawn with one texture.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "client/gui/toolkit.h"

namespace client::support {

class Painting {
 public:
  Painting() {
    // Without anti-aliasing a filled polygon's vertices are its corners.
    ui_.style().AntiAliasedFill = false;
    ui_.style().AntiAliasedLines = false;
    ui_.begin_frame(640, 480, 1.0f / 60);
    list_ = ImGui::GetBackgroundDrawList();
    first_ = list_->VtxBuffer.Size;
  }
  ~Painting() { ui_.end_frame(); }
  Painting(const Painting&) = delete;
  Painting& operator=(const Painting&) = delete;

  ImDrawList& list() { return *list_; }
  gui::Toolkit& ui() { return ui_; }

  /// Every vertex painted since the frame began.
  std::vector<ImDrawVert> vertices() const {
    return {list_->VtxBuffer.Data + first_, list_->VtxBuffer.Data + list_->VtxBuffer.Size};
  }
  bool has_colour(ImU32 colour) const {
    const auto all = vertices();
    return std::ranges::any_of(all, [&](const ImDrawVert& v) { return v.col == colour; });
  }

  /// The vertices the commands drawn with `texture` index, lowest to highest.
  std::vector<ImDrawVert> vertices_of_texture(gui::TextureId texture) const {
    std::vector<ImDrawVert> out;
    for_texture(texture, [&](const ImDrawCmd& cmd, unsigned lo, unsigned hi) {
      for (unsigned i = lo; i <= hi; ++i) out.push_back(list_->VtxBuffer[int(cmd.VtxOffset + i)]);
    });
    return out;
  }
  /// The indices of the commands drawn with `texture`, each counted from the lowest vertex
  /// its command uses.
  std::vector<unsigned> indices_of_texture(gui::TextureId texture) const {
    std::vector<unsigned> out;
    unsigned base = 0;
    for_texture(texture, [&](const ImDrawCmd& cmd, unsigned lo, unsigned hi) {
      for (unsigned k = 0; k < cmd.ElemCount; ++k) {
        out.push_back(base + list_->IdxBuffer[int(cmd.IdxOffset + k)] - lo);
      }
      base += hi - lo + 1;
    });
    return out;
  }

 private:
  template <class Use>
  void for_texture(gui::TextureId texture, Use use) const {
    for (const ImDrawCmd& cmd : list_->CmdBuffer) {
      if (cmd.TextureId != gui::to_imgui(texture) || cmd.ElemCount == 0) continue;
      unsigned lo = std::numeric_limits<unsigned>::max(), hi = 0;
      for (unsigned k = 0; k < cmd.ElemCount; ++k) {
        const unsigned idx = list_->IdxBuffer[int(cmd.IdxOffset + k)];
        lo = std::min(lo, idx);
        hi = std::max(hi, idx);
      }
      use(cmd, lo, hi);
    }
  }

  gui::Toolkit ui_;
  ImDrawList* list_ = nullptr;
  int first_ = 0;
};

}  // namespace client::support
