// Our own reader of binary glTF 2.0 files: the container, a document of the lists the model
// readers use, and typed reads of accessor data. It takes the file's bytes and nothing else:
// no path, no callback, no file or network access; a buffer's "uri" is only kept as text.
//
// Container (every number an unsigned 32-bit little-endian word):
//
//   offset  size  field
//   0       4     magic "glTF"
//   4       4     version, 2
//   8       4     length L of the whole container (bytes past L are ignored)
//   12      4     JSON chunk length J
//   16      4     chunk type "JSON"
//   20      J     the JSON document, padded with spaces
//   20+J    4     binary chunk length B (optional chunk)
//   24+J    4     chunk type "BIN\0"
//   28+J    B     the binary chunk: every buffer of the document reads from it
//
// Accessor data lies in a buffer view clipped to the binary chunk: data that does not fit
// there (or an accessor without a buffer view) is absent, not an error, and an element count
// is checked against the bytes behind it before anything is sized from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/model.h"

namespace orrvik_core::model::gltf {

/// Component types of accessor data ("componentType" 5120 … 5126, without 5124).
enum class ComponentType : std::uint8_t { I8, U8, I16, U16, U32, F32 };
/// Element types ("type").
enum class ElementType : std::uint8_t { Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

/// "I8", "U8", "I16", "U16", "U32", "F32".
std::string_view component_name(ComponentType type);
/// "Scalar", "Vec2", "Vec3", "Vec4", "Mat2", "Mat3", "Mat4".
std::string_view element_name(ElementType type);
/// Components an element holds: 1 to 4, 4, 9 or 16.
std::size_t element_components(ElementType type);

struct Buffer {
  std::optional<std::string> uri;  // read only as text
};

struct BufferView {
  std::uint64_t byte_offset = 0;  // into the binary chunk
  std::uint64_t byte_length = 0;
  std::optional<std::uint64_t> byte_stride;  // bytes from one element to the next
};

struct Accessor {
  std::optional<std::size_t> buffer_view;  // none: no data to read
  std::uint64_t byte_offset = 0;           // into the buffer view
  ComponentType component = ComponentType::F32;
  ElementType type = ElementType::Scalar;
  std::uint64_t count = 0;  // elements declared, at least 1
  bool sparse = false;
};

struct Primitive {
  std::vector<std::pair<std::string, std::size_t>> attributes;  // name → accessor, by name
  std::optional<std::size_t> indices;                           // accessor
  std::uint32_t mode = 4;                                       // 4: triangles

  /// The accessor of the attribute `name`, or none.
  std::optional<std::size_t> attribute(std::string_view name) const;
};

struct Mesh {
  std::vector<Primitive> primitives;
};

struct Node {
  std::optional<std::string> name;
  std::vector<std::size_t> children;  // node indices
  LocalTransform transform;           // a stored matrix comes decomposed
};

struct Skin {
  std::vector<std::size_t> joints;                   // node indices
  std::optional<std::size_t> inverse_bind_matrices;  // accessor
};

enum class TargetPath : std::uint8_t { Translation, Rotation, Scale, Weights };

struct AnimationChannel {
  std::size_t sampler = 0;          // into the animation's samplers
  std::optional<std::size_t> node;  // none: the channel drives nothing here
  TargetPath path = TargetPath::Translation;
};

struct AnimationSampler {
  std::size_t input = 0;   // accessor of key times
  std::size_t output = 0;  // accessor of key values
};

struct Animation {
  std::optional<std::string> name;
  std::vector<AnimationChannel> channels;
  std::vector<AnimationSampler> samplers;
};

/// The lists of a document the model readers use.
struct Document {
  std::vector<Accessor> accessors;
  std::vector<Animation> animations;
  std::vector<Buffer> buffers;
  std::vector<BufferView> buffer_views;
  std::size_t images = 0;  // entries of the image list
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<Skin> skins;
};

/// A parsed file: the document and, when the file has one, its binary chunk (a view into
/// the bytes that were parsed).
struct Glb {
  Document document;
  std::optional<std::span<const std::uint8_t>> bin;
};

/// Parses a whole binary glTF 2.0 file. Errors: a description of the first fault met (the
/// container's header and chunks, the JSON text, a list or field of the wrong kind, a
/// missing required field, an index outside its list).
[[nodiscard]] std::expected<Glb, std::string> parse(std::span<const std::uint8_t> bytes);

/// How integer components become floats.
enum class Normalise : std::uint8_t {
  /// Vertex attributes: unsigned 8 and 16 bit multiplied by 1/255 and 1/65535 (as floats),
  /// whatever "normalized" says.
  Attribute,
  /// Rotations: signed 8 bit c / 127 and signed 16 bit c / 32767, neither below −1;
  /// unsigned 8 bit c / 255, unsigned 16 bit c / 65535.
  Rotation,
};

/// The accessor's elements as floats, `components` a element, flattened; none when its
/// data cannot be read or its element does not hold `components` values.
std::optional<std::vector<float>> read_floats(const Document& document,
                                              std::span<const std::uint8_t> bin,
                                              const Accessor& accessor, std::size_t components,
                                              Normalise normalise = Normalise::Attribute);

/// The accessor's components as unsigned 32-bit integers (8 and 16 bit widened), flattened;
/// none when its data cannot be read or is not of unsigned integers.
std::optional<std::vector<std::uint32_t>> read_uints(const Document& document,
                                                     std::span<const std::uint8_t> bin,
                                                     const Accessor& accessor);

/// True when the accessor's data can be read: it has a buffer view inside the binary chunk
/// and all its elements fit inside that view.
bool readable(const Document& document, std::span<const std::uint8_t> bin,
              const Accessor& accessor);

/// Splits an affine matrix (column-major) into translation, unit rotation and per-axis
/// scale; a mirroring matrix gets a negative x scale. Shear is lost.
LocalTransform decompose(const Mat4& matrix);

}  // namespace orrvik_core::model::gltf
