// Model file ingest: a binary glTF file from a server becomes a `Model`, or the first rule it
// breaks. The bytes come from whatever server the player joined, so only a narrow,
// self-contained subset is accepted, everything is counted against the caller's caps, and
// the document's indices and enumerations are proved before the glTF reader walks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/model/gltf.h"
#include "core/model/model.h"

namespace orrvik_core::model::ingest {

/// Caps on what one model file may hold; every cap is inclusive.
struct ModelLimits {
  std::size_t bytes = 0;      // size of the whole file
  std::size_t vertices = 0;   // vertices of all primitives together
  std::size_t indices = 0;    // triangle-list indices of all primitives together
  std::size_t joints = 0;     // joints of the skin (never above 255 either way)
  std::size_t nodes = 0;      // entries of the node list
  std::size_t clips = 0;      // entries of the animation list
  std::size_t channels = 0;   // channels of all animations, skipped ones included
  std::size_t keyframes = 0;  // keys of one channel
};

/// The caps the client reads models from servers with.
inline constexpr ModelLimits kClientModelLimits{
    .bytes = 2'097'152,
    .vertices = 65'536,
    .indices = 196'608,
    .joints = 64,
    .nodes = 1'024,
    .clips = 32,
    .channels = 512,
    .keyframes = 4'096,
};

namespace model_error {
/// The file is larger than the byte cap.
struct TooLarge {
  std::size_t size;
  std::size_t limit;
  std::string message() const;
};
/// No binary glTF magic, or no JSON chunk first.
struct NotBinaryGltf {
  std::string message() const;
};
/// The container, the JSON or the document is broken; `text` says how.
struct Unreadable {
  std::string text;
  std::string message() const;
};
/// A buffer names data outside the file (its URI, cut to 60 characters).
struct ExternalReference {
  std::string uri;
  std::string message() const;
};
/// The document lists images.
struct EmbeddedImages {
  std::string message() const;
};
/// The file has no binary chunk.
struct NoBinaryChunk {
  std::string message() const;
};
/// A count is over its cap.
struct OverLimit {
  std::string_view what;  // "nodes", "vertices", …
  std::size_t count;
  std::size_t limit;
  std::string message() const;
};
/// An index is outside the list it points into.
struct IndexOutOfRange {
  std::string_view what;  // "nodes[].mesh", "joint", "vertex", …
  std::size_t index;
  std::size_t length;
  std::string message() const;
};
/// A field holds a kind or value that is not accepted.
struct BadValue {
  std::string_view field;
  std::string declared;
  std::string_view expected;
  std::string message() const;
};
/// An accessor a reader needs is sparse.
struct SparseAccessor {
  std::string_view what;
  std::string message() const;
};
/// The file contradicts itself.
struct Inconsistent {
  std::string_view text;
  std::string message() const;
};
/// A fault inside ingest, contained by the caller.
struct ParserPanicked {
  std::string message() const;
};
}  // namespace model_error

struct ModelError
    : ErrorOf<model_error::TooLarge, model_error::NotBinaryGltf, model_error::Unreadable,
              model_error::ExternalReference, model_error::EmbeddedImages,
              model_error::NoBinaryChunk, model_error::OverLimit, model_error::IndexOutOfRange,
              model_error::BadValue, model_error::SparseAccessor, model_error::Inconsistent,
              model_error::ParserPanicked> {
  using ErrorOf::ErrorOf;
  using TooLarge = model_error::TooLarge;
  using NotBinaryGltf = model_error::NotBinaryGltf;
  using Unreadable = model_error::Unreadable;
  using ExternalReference = model_error::ExternalReference;
  using EmbeddedImages = model_error::EmbeddedImages;
  using NoBinaryChunk = model_error::NoBinaryChunk;
  using OverLimit = model_error::OverLimit;
  using IndexOutOfRange = model_error::IndexOutOfRange;
  using BadValue = model_error::BadValue;
  using SparseAccessor = model_error::SparseAccessor;
  using Inconsistent = model_error::Inconsistent;
  using ParserPanicked = model_error::ParserPanicked;
};

template <class T>
using ModelResult = std::expected<T, ModelError>;

/// Checks that an accessor is dense, of element type `type` and of one of the `allowed`
/// component types. Errors: `SparseAccessor` (what); `BadValue` (what, the declared
/// "Vec2/F32" kind, expected).
[[nodiscard]] ModelResult<void> expect(const gltf::Accessor& accessor, std::string_view what,
                                       gltf::ElementType type,
                                       std::initializer_list<gltf::ComponentType> allowed,
                                       std::string_view expected);

/// Proves every index of the raw document inside its list. Errors: `IndexOutOfRange`,
/// `Inconsistent` (an accessor of no elements).
[[nodiscard]] ModelResult<void> verify_references(const nlohmann::json& root);

/// Proves every enumerated field of the raw document one the format defines. Errors:
/// `BadValue`.
[[nodiscard]] ModelResult<void> verify_enumerations(const nlohmann::json& root);

/// The skin and the map from glTF node index to joint index.
struct SkinRead {
  Skin skin;
  std::map<std::size_t, std::uint8_t> node_joints;
};

/// The first skin, ordered parents first. Errors: `OverLimit` "joints", `SparseAccessor`,
/// `BadValue` (inverse bind matrices), `Inconsistent` (matrix count, a cycle).
[[nodiscard]] ModelResult<SkinRead> read_skin(const gltf::Document& document,
                                              std::span<const std::uint8_t> bin,
                                              std::size_t joint_cap);

/// The vertex list and triangle index list of a model.
struct MeshRead {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;
};

/// Every triangle primitive of every mesh, merged. Errors: `OverLimit` "vertices" or
/// "indices", `IndexOutOfRange` "joint" or "vertex", `SparseAccessor`, `BadValue`,
/// `Inconsistent` (no positions, a partial last triangle).
[[nodiscard]] ModelResult<MeshRead> read_mesh(const gltf::Document& document,
                                              std::span<const std::uint8_t> bin,
                                              std::size_t vertex_cap, std::size_t index_cap,
                                              std::size_t joint_count);

/// One clip per animation, keeping the channels that move joints. Errors: `OverLimit`
/// "channels" or "keyframes", `SparseAccessor`, `BadValue`, `Inconsistent` (value count).
[[nodiscard]] ModelResult<std::vector<Clip>> read_clips(
    const gltf::Document& document, std::span<const std::uint8_t> bin, std::size_t channel_cap,
    std::size_t keyframe_cap, const std::map<std::size_t, std::uint8_t>& node_joints);

/// The binary glTF reader `load` hands the file to (a seam: tests give a failing one).
using Reader = std::function<std::expected<gltf::Glb, std::string>(std::span<const std::uint8_t>)>;

/// Reads a model file. Errors: every `ModelError` but `ParserPanicked`, the first rule the
/// file breaks in a fixed order; a fault inside the reader's parse is `Unreadable`.
[[nodiscard]] ModelResult<Model> load(std::span<const std::uint8_t> bytes,
                                      const ModelLimits& limits);
/// `load` with the given glTF reader.
[[nodiscard]] ModelResult<Model> load_with(std::span<const std::uint8_t> bytes,
                                           const ModelLimits& limits, const Reader& reader);

/// `load` under fault containment, as the client runs it on its pool for blocking work: a
/// fault anywhere in it (running out of memory included) is `ParserPanicked`.
[[nodiscard]] ModelResult<Model> load_contained(std::span<const std::uint8_t> bytes,
                                                const ModelLimits& limits);

}  // namespace orrvik_core::model::ingest
