// The binary glTF reader: container, document lists with their kinds checked, accessor reads.
#include "core/model/gltf.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/error.h"
#include "core/base/little_endian.h"
#include "core/model/json_reader.h"

namespace orrvik_core::model::gltf {

namespace {

using nlohmann::json;
// What each reader returns: the value, or a sentence saying which member was refused and why. The
// `where` arguments carry the path of the enclosing entry, such as "meshes[2].primitives[0]", into
// that sentence.
template <class T>
using Read = std::expected<T, std::string>;

// These tags are compared with words loaded little-endian, so the first letter sits in the lowest
// byte: 'g' is the 0x67 at the end.
constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

// The caller must know that `at + 4` lies inside `bytes`, since subspan does not check it. In
// parse the 20-byte minimum covers the offsets up to 16.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return load_le<std::uint32_t>(bytes.subspan(at, 4));
}

// Gives an error that converts to a Read of any value type, so every reader can return it
// directly.
std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// One list of the document: the root member's elements, each of which must be an object.
Read<const json*> root_list(const json& root, const char* name) {
  const auto found = root.find(name);
  // An absent list is a null pointer, not an error. list_length counts it as 0, so the readers'
  // loops never dereference it.
  if (found == root.end()) return nullptr;
  if (!found->is_array()) return refuse(fmt::format("\"{}\" is not a list", name));
  for (const json& entry : *found) {
    if (!entry.is_object()) return refuse(fmt::format("an entry of \"{}\" is not an object", name));
  }
  // The pointer leads into `root`, which must therefore outlive its use.
  return &*found;
}

std::size_t list_length(const json* list) {
  return list == nullptr ? 0 : list->size();
}

// A non-negative integer member: none when absent.
Read<std::optional<std::uint64_t>> count_member(const json& object, const char* name,
                                                std::string_view where) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  // The test is on the stored number kind, so -1 is refused and so is a floating-point 4.0.
  if (!found->is_number_unsigned())
    return refuse(fmt::format("{}.{} is not a non-negative integer", where, name));
  return found->get<std::uint64_t>();
}

// Builds on count_member, which tells an absent member from a malformed one; here both end in a
// refusal, each with its own text.
Read<std::uint64_t> required_count(const json& object, const char* name, std::string_view where) {
  const auto value = ORRVIK_TRY(count_member(object, name, where));
  if (!value) return refuse(fmt::format("{} has no {}", where, name));
  return *value;
}

Read<std::size_t> check_index(const json& value, std::size_t length, std::string_view what) {
  if (!value.is_number_unsigned()) return refuse(fmt::format("{} is not an index", what));
  const std::uint64_t index = value.get<std::uint64_t>();
  // Compared in 64 bits before the narrowing cast, so a huge index cannot wrap into range. Index 3
  // into a list of 3 is refused, and a list of length 0 refuses every index.
  if (index >= length)
    return refuse(fmt::format("{} is {}, outside a list of {}", what, index, length));
  return static_cast<std::size_t>(index);
}

// An index member into a list of `length`: none when absent.
Read<std::optional<std::size_t>> index_member(const json& object, const char* name,
                                              std::size_t length, std::string_view where) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return ORRVIK_TRY(check_index(*found, length, fmt::format("{}.{}", where, name)));
}

Read<std::size_t> required_index(const json& object, const char* name, std::size_t length,
                                 std::string_view where) {
  const auto index = ORRVIK_TRY(index_member(object, name, length, where));
  if (!index) return refuse(fmt::format("{} has no {}", where, name));
  return *index;
}

Read<std::vector<std::size_t>> index_list(const json& object, const char* name, std::size_t length,
                                          std::string_view where) {
  std::vector<std::size_t> out;
  const auto found = object.find(name);
  // An absent member gives the same empty result as an empty list. A caller that needs the member
  // to exist has to test for it first, as read_skins does.
  if (found == object.end()) return out;
  if (!found->is_array()) return refuse(fmt::format("{}.{} is not a list", where, name));
  out.reserve(found->size());
  for (const json& value : *found)
    out.push_back(ORRVIK_TRY(check_index(value, length, fmt::format("{}.{}[]", where, name))));
  return out;
}

Read<std::optional<std::string>> text_member(const json& object, const char* name,
                                             std::string_view where) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (!found->is_string()) return refuse(fmt::format("{}.{} is not a string", where, name));
  return found->get<std::string>();
}

// Returns whether the member was present. When it is absent, `out` keeps what the caller put
// there, which is how read_nodes leaves a node's default transform alone. Integers and fractions
// are both accepted, and each is read as a double and then narrowed to float.
template <std::size_t N>
Read<bool> numbers_member(const json& object, const char* name, std::string_view where,
                          std::array<float, N>& out) {
  const auto found = object.find(name);
  if (found == object.end()) return false;
  if (!found->is_array() || found->size() != N)
    return refuse(fmt::format("{}.{} is not a list of {} numbers", where, name, N));
  for (std::size_t i = 0; i < N; ++i) {
    const json& v = (*found)[i];
    if (!v.is_number())
      return refuse(fmt::format("{}.{} is not a list of {} numbers", where, name, N));
    out[i] = static_cast<float>(v.get<double>());
  }
  return true;
}

Read<ComponentType> component_of(const json& accessor, std::string_view where) {
  // The cases are glTF's numeric component codes. Any other number, 5124 included, is refused, so
  // later code only meets the six types listed here.
  switch (ORRVIK_TRY(required_count(accessor, "componentType", where))) {
    case 5120:
      return ComponentType::I8;
    case 5121:
      return ComponentType::U8;
    case 5122:
      return ComponentType::I16;
    case 5123:
      return ComponentType::U16;
    case 5125:
      return ComponentType::U32;
    case 5126:
      return ComponentType::F32;
    default:
      return refuse(fmt::format("{}.componentType is not a component type", where));
  }
}

Read<ElementType> element_of(const json& accessor, std::string_view where) {
  const auto text = ORRVIK_TRY(text_member(accessor, "type", where));
  static constexpr std::pair<std::string_view, ElementType> kNames[] = {
      {"SCALAR", ElementType::Scalar}, {"VEC2", ElementType::Vec2}, {"VEC3", ElementType::Vec3},
      {"VEC4", ElementType::Vec4},     {"MAT2", ElementType::Mat2}, {"MAT3", ElementType::Mat3},
      {"MAT4", ElementType::Mat4}};
  // An absent "type" matches no name and ends in the same refusal as an unknown one.
  for (const auto& [name, type] : kNames) {
    if (text && *text == name) return type;
  }
  return refuse(fmt::format("{}.type is not an element type", where));
}

// The lengths of the lists that indices point into, read before any list is built.
struct Lengths {
  // read_document fills these by position. All four have the same type, so a changed order here
  // would still compile while indices were checked against the wrong lists.
  std::size_t accessors, buffer_views, buffers, nodes;
};

// Checks only what each accessor declares. Whether its elements lie inside the binary chunk is
// decided later, by place, when a caller asks for the data.
Read<std::vector<Accessor>> read_accessors(const json* list, const Lengths& n) {
  std::vector<Accessor> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& a = (*list)[i];
    const std::string where = fmt::format("accessors[{}]", i);
    Accessor accessor;
    // An accessor without a view is accepted here, but place finds no position for it, so reading
    // it gives nothing.
    accessor.buffer_view = ORRVIK_TRY(index_member(a, "bufferView", n.buffer_views, where));
    accessor.byte_offset = ORRVIK_TRY(count_member(a, "byteOffset", where)).value_or(0);
    accessor.component = ORRVIK_TRY(component_of(a, where));
    accessor.type = ORRVIK_TRY(element_of(a, where));
    accessor.count = ORRVIK_TRY(required_count(a, "count", where));
    // place computes `count - 1` on unsigned numbers; a count of 0 would wrap there to the largest
    // value.
    if (accessor.count == 0) return refuse(fmt::format("{}.count is 0", where));
    // Only the presence of the member is recorded. The reads further down do not consult the flag.
    if (const auto sparse = a.find("sparse"); sparse != a.end()) {
      if (!sparse->is_object()) return refuse(fmt::format("{}.sparse is not an object", where));
      accessor.sparse = true;
    }
    out.push_back(accessor);
  }
  return out;
}

Read<std::vector<BufferView>> read_buffer_views(const json* list, const Lengths& n) {
  std::vector<BufferView> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& v = (*list)[i];
    const std::string where = fmt::format("bufferViews[{}]", i);
    // The index is checked for range but not stored: place measures every view against the single
    // binary span it is given.
    ORRVIK_TRY(required_index(v, "buffer", n.buffers, where));
    BufferView view;
    view.byte_offset = ORRVIK_TRY(count_member(v, "byteOffset", where)).value_or(0);
    view.byte_length = ORRVIK_TRY(required_count(v, "byteLength", where));
    // Left empty when absent, because the default is the element size, which depends on the
    // accessor and is known only in place.
    view.byte_stride = ORRVIK_TRY(count_member(v, "byteStride", where));
    out.push_back(view);
  }
  return out;
}

Read<std::vector<Buffer>> read_buffers(const json* list) {
  std::vector<Buffer> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    out.push_back({ORRVIK_TRY(text_member((*list)[i], "uri", fmt::format("buffers[{}]", i)))});
  }
  return out;
}

Read<std::vector<Mesh>> read_meshes(const json* list, const Lengths& n) {
  std::vector<Mesh> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& m = (*list)[i];
    const std::string where = fmt::format("meshes[{}]", i);
    const auto primitives = m.find("primitives");
    if (primitives == m.end() || !primitives->is_array())
      return refuse(fmt::format("{}.primitives is not a list", where));
    Mesh mesh;
    for (std::size_t k = 0; k < primitives->size(); ++k) {
      const json& p = (*primitives)[k];
      const std::string at = fmt::format("{}.primitives[{}]", where, k);
      if (!p.is_object()) return refuse(fmt::format("{} is not an object", at));
      const auto attributes = p.find("attributes");
      if (attributes == p.end() || !attributes->is_object())
        return refuse(fmt::format("{}.attributes is not an object", at));
      Primitive primitive;
      for (const auto& [name, value] : attributes->items()) {
        // The attribute's value is an accessor index. Names are kept as written and are not
        // checked against a list of known ones.
        primitive.attributes.emplace_back(
            name, ORRVIK_TRY(check_index(value, n.accessors, fmt::format("{}.{}", at, name))));
      }
      primitive.indices = ORRVIK_TRY(index_member(p, "indices", n.accessors, at));
      // An absent mode counts as 4, glTF's default of separate triangles. The limit is tested on
      // the 64-bit value before the cast, as 4294967300 would otherwise narrow to 4 and pass.
      const auto mode = ORRVIK_TRY(count_member(p, "mode", at)).value_or(4);
      if (mode > 6) return refuse(fmt::format("{}.mode is not a primitive mode", at));
      primitive.mode = static_cast<std::uint32_t>(mode);
      mesh.primitives.push_back(std::move(primitive));
    }
    out.push_back(std::move(mesh));
  }
  return out;
}

Read<std::vector<Node>> read_nodes(const json* list, const Lengths& n) {
  std::vector<Node> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& v = (*list)[i];
    const std::string where = fmt::format("nodes[{}]", i);
    Node node;
    node.name = ORRVIK_TRY(text_member(v, "name", where));
    // Children may come later in the list than their parent, since they are checked against the
    // full node count and not against the nodes read so far. Only the range is checked, not the
    // shape of the tree.
    node.children = ORRVIK_TRY(index_list(v, "children", n.nodes, where));
    Mat4 matrix{};
    // A matrix takes precedence: when it is present the translation, rotation and scale members
    // are not even looked at.
    if (ORRVIK_TRY(numbers_member(v, "matrix", where, matrix))) {
      node.transform = decompose(matrix);
    } else {
      // The three results are ignored on purpose: each absent member leaves its part of the
      // transform at the default, and a malformed one still ends the read.
      ORRVIK_TRY(numbers_member(v, "translation", where, node.transform.translation));
      ORRVIK_TRY(numbers_member(v, "rotation", where, node.transform.rotation));
      ORRVIK_TRY(numbers_member(v, "scale", where, node.transform.scale));
    }
    out.push_back(std::move(node));
  }
  return out;
}

Read<std::vector<Skin>> read_skins(const json* list, const Lengths& n) {
  std::vector<Skin> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& s = (*list)[i];
    const std::string where = fmt::format("skins[{}]", i);
    // index_list would turn a missing "joints" into an empty list, so absence has to be caught
    // here. An empty list that is present passes.
    if (!s.contains("joints")) return refuse(fmt::format("{} has no joints", where));
    Skin skin;
    skin.joints = ORRVIK_TRY(index_list(s, "joints", n.nodes, where));
    skin.inverse_bind_matrices =
        ORRVIK_TRY(index_member(s, "inverseBindMatrices", n.accessors, where));
    out.push_back(std::move(skin));
  }
  return out;
}

Read<TargetPath> path_of(const json& target, std::string_view where) {
  const auto text = ORRVIK_TRY(text_member(target, "path", where));
  // Comparing an empty optional with text gives false, so an absent path falls through to the
  // refusal below.
  if (text == "translation") return TargetPath::Translation;
  if (text == "rotation") return TargetPath::Rotation;
  if (text == "scale") return TargetPath::Scale;
  if (text == "weights") return TargetPath::Weights;
  return refuse(fmt::format("{}.path is not a target path", where));
}

Read<std::vector<Animation>> read_animations(const json* list, const Lengths& n) {
  std::vector<Animation> out;
  for (std::size_t i = 0; i < list_length(list); ++i) {
    const json& a = (*list)[i];
    const std::string where = fmt::format("animations[{}]", i);
    const auto channels = a.find("channels");
    const auto samplers = a.find("samplers");
    if (channels == a.end() || !channels->is_array() || samplers == a.end() ||
        !samplers->is_array())
      return refuse(fmt::format("{} lacks its list of channels or of samplers", where));
    Animation animation;
    animation.name = ORRVIK_TRY(text_member(a, "name", where));
    // The samplers are read before the channels because each channel's sampler index is checked
    // against the number of samplers collected here. That index is local to this animation, not to
    // the document.
    for (std::size_t k = 0; k < samplers->size(); ++k) {
      const json& s = (*samplers)[k];
      const std::string at = fmt::format("{}.samplers[{}]", where, k);
      if (!s.is_object()) return refuse(fmt::format("{} is not an object", at));
      // Checks only that the member, if present, is a string; the value itself is dropped.
      ORRVIK_TRY(text_member(s, "interpolation", at));
      animation.samplers.push_back({ORRVIK_TRY(required_index(s, "input", n.accessors, at)),
                                    ORRVIK_TRY(required_index(s, "output", n.accessors, at))});
    }
    for (std::size_t k = 0; k < channels->size(); ++k) {
      const json& c = (*channels)[k];
      const std::string at = fmt::format("{}.channels[{}]", where, k);
      if (!c.is_object()) return refuse(fmt::format("{} is not an object", at));
      AnimationChannel channel;
      channel.sampler = ORRVIK_TRY(required_index(c, "sampler", animation.samplers.size(), at));
      const auto target = c.find("target");
      if (target == c.end() || !target->is_object())
        return refuse(fmt::format("{}.target is not an object", at));
      // A channel may name no node and is then kept with an empty one, so whoever uses the
      // channels must handle that.
      channel.node = ORRVIK_TRY(index_member(*target, "node", n.nodes, at + ".target"));
      channel.path = ORRVIK_TRY(path_of(*target, at + ".target"));
      animation.channels.push_back(channel);
    }
    out.push_back(std::move(animation));
  }
  return out;
}

Read<Document> read_document(const json& root) {
  if (!root.is_object()) return refuse("the document is not a JSON object");
  const auto asset = root.find("asset");
  if (asset == root.end() || !asset->is_object()) return refuse("the document has no asset");
  const auto version = ORRVIK_TRY(text_member(*asset, "version", "asset"));
  // The dot matters: "2.0" and "2.1" are accepted, and so is a bare "2", but "20" is not.
  if (!version || !(version->starts_with("2.") || *version == "2"))
    return refuse("the document is not glTF 2");

  // Every list is located before any is read, because they refer to one another in both
  // directions: the animations read second name nodes that are read near the end.
  const json* accessors = ORRVIK_TRY(root_list(root, "accessors"));
  const json* animations = ORRVIK_TRY(root_list(root, "animations"));
  const json* buffers = ORRVIK_TRY(root_list(root, "buffers"));
  const json* views = ORRVIK_TRY(root_list(root, "bufferViews"));
  const json* images = ORRVIK_TRY(root_list(root, "images"));
  const json* meshes = ORRVIK_TRY(root_list(root, "meshes"));
  const json* nodes = ORRVIK_TRY(root_list(root, "nodes"));
  const json* skins = ORRVIK_TRY(root_list(root, "skins"));
  const Lengths n{list_length(accessors), list_length(views), list_length(buffers),
                  list_length(nodes)};

  Document doc;
  doc.accessors = ORRVIK_TRY(read_accessors(accessors, n));
  doc.animations = ORRVIK_TRY(read_animations(animations, n));
  doc.buffers = ORRVIK_TRY(read_buffers(buffers));
  doc.buffer_views = ORRVIK_TRY(read_buffer_views(views, n));
  // Only the number of images is kept; their entries have been checked to be objects and nothing
  // more.
  doc.images = list_length(images);
  doc.meshes = ORRVIK_TRY(read_meshes(meshes, n));
  doc.nodes = ORRVIK_TRY(read_nodes(nodes, n));
  doc.skins = ORRVIK_TRY(read_skins(skins, n));
  return doc;
}

std::size_t component_size(ComponentType type) {
  switch (type) {
    case ComponentType::I8:
    case ComponentType::U8:
      return 1;
    case ComponentType::I16:
    case ComponentType::U16:
      return 2;
    case ComponentType::U32:
    case ComponentType::F32:
      return 4;
  }
  // Reached only for a value that none of the cases names.
  return 4;
}

// Where the accessor's elements lie in the binary chunk: the first element's offset and
// the stride; none when any element falls outside its view or the view outside the chunk.
struct Placement {
  // Counted from the start of the binary chunk, with the offsets of the view and of the accessor
  // already added.
  std::size_t first = 0;
  std::size_t stride = 0;
};

std::optional<Placement> place(const Document& doc, std::span<const std::uint8_t> bin,
                               const Accessor& a) {
  if (!a.buffer_view) return std::nullopt;
  const BufferView& view = doc.buffer_views[*a.buffer_view];
  // The length is compared with what remains after the offset, since adding the two could
  // overflow: an offset of 2^64 - 4 and a length of 8 would sum to 4.
  if (view.byte_offset > bin.size() || view.byte_length > bin.size() - view.byte_offset)
    return std::nullopt;
  // The tightly packed size of one element, 12 bytes for a Vec3 of F32. It also serves as the
  // stride when the view declares none.
  const std::uint64_t element = component_size(a.component) * element_components(a.type);
  const std::uint64_t stride = view.byte_stride.value_or(element);
  // Refusing a stride below the element size also rules out a stride of 0, by which the count
  // check below would divide.
  if (stride < element || a.byte_offset > view.byte_length) return std::nullopt;
  // The last element must end inside the view; the count is checked by division first so
  // that a huge declared count cannot overflow (or size anything).
  const std::uint64_t room = view.byte_length - a.byte_offset;
  // The first test keeps `room - element` from wrapping. With 100 bytes of room, 12-byte elements
  // and a stride of 16, (100 - 12) / 16 is 5, so at most 6 elements fit; the sixth ends at 5 * 16
  // + 12 = 92. The last element needs no padding after it.
  if (room < element || (a.count - 1) > (room - element) / stride) return std::nullopt;
  return Placement{static_cast<std::size_t>(view.byte_offset + a.byte_offset),
                   static_cast<std::size_t>(stride)};
}

// One component as stored, read from its little-endian bytes.
template <class T>
T load_component(const std::uint8_t* at) {
  // Values are put together from bytes, so `at` needs no alignment. bit_cast keeps the bit
  // pattern, which turns the byte 0xFF into -1 for a signed type.
  if constexpr (sizeof(T) == 1) {
    return std::bit_cast<T>(*at);
  } else if constexpr (sizeof(T) == 2) {
    return std::bit_cast<T>(load_le<std::uint16_t>({at, 2}));
  } else {
    return std::bit_cast<T>(load_le<std::uint32_t>({at, 4}));
  }
}

// Calls `convert` with the address of each component, all of one element before the next, skipping
// any gap the stride leaves. Nothing is bounds-checked here: `p` must come from place for this
// same accessor and chunk.
template <class Convert>
void for_each_component(std::span<const std::uint8_t> bin, const Accessor& a, Placement p,
                        Convert&& convert) {
  const std::size_t per = element_components(a.type);
  const std::size_t size = component_size(a.component);
  for (std::uint64_t e = 0; e < a.count; ++e) {
    const std::uint8_t* base = bin.data() + p.first + e * p.stride;
    for (std::size_t c = 0; c < per; ++c) convert(base + c * size);
  }
}

}  // namespace

std::string_view component_name(ComponentType type) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the enumerators.
  // The two tables below depend on ElementType in the same way.
  static constexpr std::string_view kNames[] = {"I8", "U8", "I16", "U16", "U32", "F32"};
  return kNames[static_cast<std::size_t>(type)];
}

std::string_view element_name(ElementType type) {
  static constexpr std::string_view kNames[] = {"Scalar", "Vec2", "Vec3", "Vec4",
                                                "Mat2",   "Mat3", "Mat4"};
  return kNames[static_cast<std::size_t>(type)];
}

std::size_t element_components(ElementType type) {
  static constexpr std::size_t kCounts[] = {1, 2, 3, 4, 4, 9, 16};
  return kCounts[static_cast<std::size_t>(type)];
}

// A linear search by exact name that returns the accessor's index, or nothing when the primitive
// lacks the attribute.
std::optional<std::size_t> Primitive::attribute(std::string_view name) const {
  for (const auto& [key, accessor] : attributes) {
    if (key == name) return accessor;
  }
  return std::nullopt;
}

std::expected<Glb, std::string> parse(std::span<const std::uint8_t> bytes) {
  // The minimum is a 12-byte container header plus the 8-byte header of the first chunk. All the
  // fixed offsets read below, up to the word at 16, rely on it.
  if (bytes.size() < 20) return refuse("the file is shorter than a container header");
  if (word_at(bytes, 0) != kMagic) return refuse("the file does not start with \"glTF\"");
  if (const std::uint32_t version = word_at(bytes, 4); version != 2)
    return refuse(fmt::format("the container's version is {}, not 2", version));
  // The declared length, not the file's size, bounds everything after this. Extra bytes behind the
  // container are ignored, while a container longer than the file is refused.
  const std::uint64_t length = word_at(bytes, 8);
  if (length < 20 || length > bytes.size())
    return refuse(
        fmt::format("the container declares {} bytes, and the file is {}", length, bytes.size()));
  const auto container = bytes.first(static_cast<std::size_t>(length));
  const std::uint64_t json_length = word_at(container, 12);
  if (word_at(container, 16) != kJsonChunk) return refuse("the first chunk is not the JSON chunk");
  // Cannot wrap, because the container was just found to hold at least 20 bytes.
  if (json_length > container.size() - 20)
    return refuse("the JSON chunk runs past the end of the container");
  const auto root = parse_json(container.subspan(20, static_cast<std::size_t>(json_length)));
  if (!root) return refuse(root.error());

  Glb glb;
  glb.document = ORRVIK_TRY(read_document(*root));
  // An optional binary chunk follows; anything else after the JSON chunk is ignored.
  const std::size_t next = 20 + static_cast<std::size_t>(json_length);
  // `next` is at most the container's size by the check on the JSON chunk, so the subtraction
  // cannot wrap. A chunk header is 8 bytes, the length first and the type 4 bytes later; with
  // fewer bytes left there is no chunk to look at.
  if (container.size() - next >= 8 && word_at(container, next + 4) == kBinChunk) {
    const std::uint64_t bin_length = word_at(container, next);
    if (bin_length > container.size() - next - 8)
      return refuse("the binary chunk runs past the end of the container");
    // The subspan points into the caller's bytes and copies nothing, so those bytes must stay
    // alive for as long as `bin` is used.
    glb.bin = container.subspan(next + 8, static_cast<std::size_t>(bin_length));
  }
  return glb;
}

// Answers only whether the elements lie inside the chunk. read_floats can still give nothing for a
// readable accessor with another component count, and read_uints for one with signed or float
// components.
bool readable(const Document& document, std::span<const std::uint8_t> bin,
              const Accessor& accessor) {
  return place(document, bin, accessor).has_value();
}

std::optional<std::vector<float>> read_floats(const Document& document,
                                              std::span<const std::uint8_t> bin, const Accessor& a,
                                              std::size_t components, Normalise normalise) {
  // Only the number of components is compared, so asking for 4 accepts both a Vec4 and a Mat2.
  if (element_components(a.type) != components) return std::nullopt;
  const auto placement = place(document, bin, a);
  if (!placement) return std::nullopt;
  std::vector<float> out;
  // A huge declared count cannot size this allocation: place has already shown that all elements
  // fit in the view.
  out.reserve(static_cast<std::size_t>(a.count) * components);
  // Picks between dividing and multiplying by a rounded reciprocal for the unsigned types. The two
  // can differ in the last bit, so they are not interchangeable where exact results matter.
  const bool rotation = normalise == Normalise::Rotation;
  for_each_component(bin, a, *placement, [&](const std::uint8_t* at) {
    float v = 0;
    switch (a.component) {
      case ComponentType::F32:
        v = load_component<float>(at);
        break;
      case ComponentType::U32:
        // Converted by value and not scaled, unlike the 8-bit and 16-bit types. Above 2^24 a float
        // cannot hold every integer, so 16777217 becomes 16777216.
        v = static_cast<float>(load_component<std::uint32_t>(at));
        break;
      case ComponentType::U8: {
        const float c = load_component<std::uint8_t>(at);
        v = rotation ? c / 255.0f : c * (1.0f / 255.0f);
        break;
      }
      case ComponentType::U16: {
        const float c = load_component<std::uint16_t>(at);
        v = rotation ? c / 65535.0f : c * (1.0f / 65535.0f);
        break;
      }
      case ComponentType::I8:
        // The signed range has one more value below zero than above: -128 / 127 is about -1.008,
        // which is raised to -1. The 16-bit case does the same for -32768.
        v = std::max(load_component<std::int8_t>(at) / 127.0f, -1.0f);
        break;
      case ComponentType::I16:
        v = std::max(load_component<std::int16_t>(at) / 32767.0f, -1.0f);
        break;
    }
    out.push_back(v);
  });
  return out;
}

std::optional<std::vector<std::uint32_t>> read_uints(const Document& document,
                                                     std::span<const std::uint8_t> bin,
                                                     const Accessor& a) {
  // Signed and float components are refused and not converted, which leaves U32 as the only type
  // the default case below can meet.
  if (a.component != ComponentType::U8 && a.component != ComponentType::U16 &&
      a.component != ComponentType::U32)
    return std::nullopt;
  const auto placement = place(document, bin, a);
  if (!placement) return std::nullopt;
  std::vector<std::uint32_t> out;
  // The result is flat: two Vec4 elements give 8 numbers in a row, and the caller has to group
  // them again.
  out.reserve(static_cast<std::size_t>(a.count) * element_components(a.type));
  for_each_component(bin, a, *placement, [&](const std::uint8_t* at) {
    switch (a.component) {
      case ComponentType::U8:
        out.push_back(load_component<std::uint8_t>(at));
        break;
      case ComponentType::U16:
        out.push_back(load_component<std::uint16_t>(at));
        break;
      default:
        out.push_back(load_component<std::uint32_t>(at));
        break;
    }
  });
  return out;
}

LocalTransform decompose(const Mat4& m) {
  LocalTransform t;
  // The matrix is column-major, so the translation is the fourth column, elements 12 to 14.
  t.translation = {m[12], m[13], m[14]};
  std::array<std::array<float, 3>, 3> axis{};
  for (std::size_t c = 0; c < 3; ++c) {
    axis[c] = {m[c * 4], m[c * 4 + 1], m[c * 4 + 2]};
    // Each of the first three columns is a rotated axis times its scale, so its length gives the
    // scale without the sign.
    t.scale[c] = std::hypot(axis[c][0], axis[c][1], axis[c][2]);
  }
  const float det = axis[0][0] * (axis[1][1] * axis[2][2] - axis[2][1] * axis[1][2]) -
                    axis[1][0] * (axis[0][1] * axis[2][2] - axis[2][1] * axis[0][2]) +
                    axis[2][0] * (axis[0][1] * axis[1][2] - axis[1][1] * axis[0][2]);
  // A negative determinant means the matrix mirrors, which no rotation can express. The sign goes
  // to the x scale, and the division below then flips that axis back into a proper rotation. A
  // diagonal of 2, 3, -4 gives scale (-2, 3, 4) and a half turn about y.
  if (det < 0) t.scale[0] = -t.scale[0];
  for (std::size_t c = 0; c < 3; ++c) {
    // A column of length 0 has no direction; dividing by its scale would fill the axis with NaN.
    if (t.scale[c] == 0) continue;
    for (float& v : axis[c]) v /= t.scale[c];
  }
  // The rotation matrix r(row, column) = axis[column][row] as a quaternion, taking the
  // largest of the four candidate terms for accuracy.
  const auto r = [&](int row, int col) { return axis[col][row]; };
  const float trace = r(0, 0) + r(1, 1) + r(2, 2);
  std::array<float, 4> q{};
  if (trace > 0) {
    // `s` is four times the w component. For the identity the trace is 3, so `s` is 4 and the
    // quaternion is (0, 0, 0, 1). In the other branches `s` is four times x, y or z instead.
    const float s = std::sqrt(trace + 1.0f) * 2;
    q = {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, 0.25f * s};
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const float s = std::sqrt(1.0f + r(0, 0) - r(1, 1) - r(2, 2)) * 2;
    q = {0.25f * s, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
  } else if (r(1, 1) > r(2, 2)) {
    const float s = std::sqrt(1.0f + r(1, 1) - r(0, 0) - r(2, 2)) * 2;
    q = {(r(0, 1) + r(1, 0)) / s, 0.25f * s, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
  } else {
    const float s = std::sqrt(1.0f + r(2, 2) - r(0, 0) - r(1, 1)) * 2;
    q = {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, 0.25f * s, (r(1, 0) - r(0, 1)) / s};
  }
  const float length = std::hypot(std::hypot(q[0], q[1]), std::hypot(q[2], q[3]));
  // Written as a negated comparison so that a NaN length, for which every comparison is false,
  // also ends in the identity rotation.
  if (!(length > 0) || !std::isfinite(length)) {
    t.rotation = {0, 0, 0, 1};
  } else {
    for (float& v : q) v /= length;
    t.rotation = q;
  }
  return t;
}

}  // namespace orrvik_core::model::gltf
