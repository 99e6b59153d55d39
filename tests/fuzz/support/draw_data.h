// What the interface painter relies on in a frame's draw data, checked by the targets that
// paint through the toolkit.
#pragma once

#include <imgui.h>

#include <cstdlib>

namespace orrvik_core::fuzzing {

/// Aborts unless every index of every command, counted from the command's vertex offset,
/// lies in its list, and every command's indices lie in the list's index buffer.
inline void check_draw_data(const ImDrawData& drawn) {
  for (int l = 0; l < drawn.CmdListsCount; ++l) {
    const ImDrawList& shapes = *drawn.CmdLists[l];
    for (const ImDrawCmd& cmd : shapes.CmdBuffer) {
      if (cmd.IdxOffset + cmd.ElemCount > static_cast<unsigned>(shapes.IdxBuffer.Size))
        std::abort();
      for (unsigned k = 0; k < cmd.ElemCount; ++k) {
        const unsigned vertex =
            cmd.VtxOffset + shapes.IdxBuffer[static_cast<int>(cmd.IdxOffset + k)];
        if (vertex >= static_cast<unsigned>(shapes.VtxBuffer.Size)) std::abort();
      }
    }
  }
}

}  // namespace orrvik_core::fuzzing
