// The fonts mods pushed: each is checked when it arrives and waits until the interface
// installs it beside the client's own font.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace client::fonts {

class Fonts {
 public:
  /// Keeps `bytes` under `id` waiting for installation (replacing a font of that id), and
  /// answers whether they are a font the client can draw with: an OpenType or TrueType
  /// file (or the first font of a collection) whose tables lie inside it, with a character
  /// map and glyph outlines.
  bool offer(std::string id, std::vector<std::uint8_t> bytes);
  /// Forgets every font pushed by the server, installed or waiting.
  void clear();

  /// Fonts waiting to be installed, by id.
  const std::map<std::string, std::vector<std::uint8_t>>& waiting() const { return waiting_; }

 private:
  std::map<std::string, std::vector<std::uint8_t>> waiting_;
};

/// Whether `bytes` hold a font with a character map and glyph outlines (see `offer`).
bool readable_font(std::span<const std::uint8_t> bytes);

}  // namespace client::fonts
