// Builds small binary glTF files for the model ingest's tests, seeds and benchmarks: a JSON
// document edited in place, data appended to one binary chunk, and the container around
// both. Helpers add the parts a figure has (accessors, a triangle primitive, a skin, a
// clip); a test then bends the document to break exactly one rule.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrvik_test {

/// The container around a JSON text and an optional binary chunk, as the format lays it
/// out (JSON padded with spaces, binary with zeros, both to four bytes).
inline std::vector<std::uint8_t> glb_container(std::string json,
                                               const std::optional<std::vector<std::uint8_t>>& bin,
                                               std::uint32_t version = 2) {
  while (json.size() % 4 != 0) json.push_back(' ');
  std::vector<std::uint8_t> out;
  const auto word = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> data = bin.value_or(std::vector<std::uint8_t>{});
  while (data.size() % 4 != 0) data.push_back(0);
  const std::size_t total = 12 + 8 + json.size() + (bin ? 8 + data.size() : 0);
  word(0x46546C67);
  word(version);
  word(static_cast<std::uint32_t>(total));
  word(static_cast<std::uint32_t>(json.size()));
  word(0x4E4F534A);
  out.insert(out.end(), json.begin(), json.end());
  if (bin) {
    word(static_cast<std::uint32_t>(data.size()));
    word(0x004E4942);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

/// Sets the little-endian word at `at`.
inline void set_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// A document and its binary chunk under construction.
struct GlbBuilder {
  using json = nlohmann::json;

  json doc = {{"asset", {{"version", "2.0"}}}};
  std::vector<std::uint8_t> bin;
  bool with_bin = true;  // false: the file has no binary chunk

  /// Appends raw bytes (4-aligned) as a new buffer view; returns its index.
  std::size_t view(const std::vector<std::uint8_t>& bytes) {
    while (bin.size() % 4 != 0) bin.push_back(0);
    if (!doc.contains("buffers")) doc["buffers"] = json::array({json::object()});
    const std::size_t offset = bin.size();
    bin.insert(bin.end(), bytes.begin(), bytes.end());
    doc["buffers"][0]["byteLength"] = bin.size();
    doc["bufferViews"].push_back(
        {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes.size()}});
    return doc["bufferViews"].size() - 1;
  }

  /// An accessor of `count` elements over a new view of `bytes`; returns its index.
  std::size_t accessor(const std::vector<std::uint8_t>& bytes, int component, const char* type,
                       std::size_t count) {
    const std::size_t v = view(bytes);
    doc["accessors"].push_back(
        {{"bufferView", v}, {"componentType", component}, {"type", type}, {"count", count}});
    return doc["accessors"].size() - 1;
  }

  template <class T>
  static std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }

  /// Floats, `per` a element of `type`.
  std::size_t floats(const std::vector<float>& values, const char* type, std::size_t per) {
    return accessor(bytes_of(values), 5126, type, values.size() / per);
  }
  std::size_t u8s(const std::vector<std::uint8_t>& values, const char* type, std::size_t per) {
    return accessor(values, 5121, type, values.size() / per);
  }
  std::size_t u16s(const std::vector<std::uint16_t>& values, const char* type, std::size_t per) {
    return accessor(bytes_of(values), 5123, type, values.size() / per);
  }
  std::size_t u32s(const std::vector<std::uint32_t>& values, const char* type, std::size_t per) {
    return accessor(bytes_of(values), 5125, type, values.size() / per);
  }

  /// `n` positions along x, (k, 0, 0).
  std::size_t positions(std::size_t n) {
    std::vector<float> p;
    for (std::size_t k = 0; k < n; ++k) p.insert(p.end(), {static_cast<float>(k), 0, 0});
    return floats(p, "VEC3", 3);
  }

  /// Adds a mesh of one primitive with these attributes (and indices); returns the
  /// primitive's JSON for further edits.
  json& primitive(const json& attributes, std::optional<std::size_t> indices = std::nullopt) {
    json p = {{"attributes", attributes}};
    if (indices) p["indices"] = *indices;
    doc["meshes"].push_back({{"primitives", json::array({p})}});
    return doc["meshes"].back()["primitives"][0];
  }

  /// Adds a node; returns its index.
  std::size_t node(json node = json::object()) {
    doc["nodes"].push_back(std::move(node));
    return doc["nodes"].size() - 1;
  }

  /// Adds a skin over these joint nodes; returns its JSON.
  json& skin(const std::vector<std::size_t>& joints) {
    doc["skins"].push_back({{"joints", joints}});
    return doc["skins"].back();
  }

  /// Adds an animation of one channel per (node, path, times, values).
  struct Track {
    std::size_t node;
    const char* path;
    std::vector<float> times;
    std::vector<float> values;
  };
  json& animation(const std::vector<Track>& tracks, std::optional<std::string> name = {}) {
    json a = {{"channels", json::array()}, {"samplers", json::array()}};
    if (name) a["name"] = *name;
    for (const Track& t : tracks) {
      const std::size_t per = std::string(t.path) == "rotation" ? 4 : 3;
      const std::size_t input = floats(t.times, "SCALAR", 1);
      const std::size_t output = floats(t.values, per == 4 ? "VEC4" : "VEC3", per);
      a["samplers"].push_back({{"input", input}, {"output", output}});
      a["channels"].push_back({{"sampler", a["samplers"].size() - 1},
                               {"target", {{"node", t.node}, {"path", t.path}}}});
    }
    doc["animations"].push_back(std::move(a));
    return doc["animations"].back();
  }

  /// The whole file.
  std::vector<std::uint8_t> bytes() const {
    return glb_container(doc.dump(), with_bin ? std::optional(bin) : std::nullopt);
  }
};

}  // namespace orrvik_test
