// Model file ingest: the refusal texts, the accessor check, the skin, mesh and clip readers
// and `load`'s steps in their fixed order.
#include "core/model/ingest.h"

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/little_endian.h"
#include "core/base/utf8.h"
#include "core/model/json_reader.h"

namespace orrvik_core::model::ingest {

namespace model_error {
// The byte count comes first and the cap second, both as given by `load_with`, which makes this
// check before it looks at any byte of the file.
std::string TooLarge::message() const {
  return fmt::format("model is {} bytes, over the {}-byte limit", size, limit);
}
// Two checks in `load_with` share this text: a wrong magic word (or under 12 bytes), and a first
// chunk that is not JSON (or under 20 bytes).
std::string NotBinaryGltf::message() const {
  return "model is not a binary glTF";
}
std::string Unreadable::message() const {
  return fmt::format("model is not a readable .glb: {}", text);
}
// The text is bounded because `load_with` cuts the URI to 60 characters before it builds the
// error.
std::string ExternalReference::message() const {
  return fmt::format("model refers to `{}`; only self-contained .glb files are accepted", uri);
}
std::string EmbeddedImages::message() const {
  return "model carries embedded images; textures are pushed separately";
}
std::string NoBinaryChunk::message() const {
  return "model has no embedded binary chunk";
}
// For vertices and indices, `count` is the running total including the primitive that went over;
// for keyframes it is the keys of one channel.
std::string OverLimit::message() const {
  return fmt::format("model declares {} {}, over the limit of {}", count, what, limit);
}
// The upper bound printed is the list length and is itself not valid: with 5 joints, index 5 gives
// "joint index 5, outside 0..5", and 4 is the last one accepted.
std::string IndexOutOfRange::message() const {
  return fmt::format("model has {} index {}, outside 0..{}", what, index, length);
}
// When `expect` builds the error, `declared` is a kind such as "Vec2/F32" and `expected` is a
// phrase such as "3 floats".
std::string BadValue::message() const {
  return fmt::format("model's {} is declared {}, which is not {}", field, declared, expected);
}
std::string SparseAccessor::message() const {
  return fmt::format("model's {} is a sparse accessor, which is not accepted", what);
}
std::string Inconsistent::message() const {
  return fmt::format("model is inconsistent: {}", text);
}
// The text is fixed because `load_contained` catches with `...` and so has no detail of the fault
// to pass on.
std::string ParserPanicked::message() const {
  return "the model parser panicked";
}
}  // namespace model_error

namespace {

using gltf::ComponentType;
using gltf::ElementType;

// Names from a file keep their first 60 characters.
constexpr std::size_t kNameChars = 60;
// Joint indices are one byte.
constexpr std::size_t kMaxJoints = 255;

// A missing name becomes an empty string, so later code cannot tell it from a name that was empty
// in the file.
std::string cut_name(const std::optional<std::string>& name) {
  return name ? std::string(utf8_prefix_chars(*name, kNameChars)) : std::string();
}

}  // namespace

// The error keeps `what` and `expected` as string views, so both must outlive it; the callers here
// pass literals or entries of a static table.
ModelResult<void> expect(const gltf::Accessor& accessor, std::string_view what, ElementType type,
                         std::initializer_list<ComponentType> allowed, std::string_view expected) {
  // Sparseness is judged before the kind, so a sparse accessor of the wrong kind is reported as
  // sparse.
  if (accessor.sparse) return std::unexpected(ModelError::SparseAccessor{what});
  // Both halves must match: for NORMAL, Vec3 of F32 passes, while Vec3 of U8 and Vec4 of F32 are
  // both refused.
  if (accessor.type == type && std::ranges::find(allowed, accessor.component) != allowed.end())
    return {};
  return std::unexpected(
      ModelError::BadValue{what,
                           fmt::format("{}/{}", gltf::element_name(accessor.type),
                                       gltf::component_name(accessor.component)),
                           expected});
}

// Two numberings are in play: `p` is a joint's place in the file's list, `k` its place in the
// result. With joints [5, 3] and node 3 the parent of node 5, position 0 has parent position 1.
// The first pass places only position 1, the second places position 0, so `order` is [1, 0] and
// node 3 becomes joint 0, node 5 joint 1.
ModelResult<SkinRead> read_skin(const gltf::Document& document, std::span<const std::uint8_t> bin,
                                std::size_t joint_cap) {
  SkinRead out;
  // A file without a skin is no error. The empty result makes `read_mesh` ignore joint attributes
  // and `read_clips` drop its channels, since no node maps to a joint. Skins after the first are
  // not read.
  if (document.skins.empty()) return out;
  const gltf::Skin& skin = document.skins.front();
  const std::vector<std::size_t>& joints = skin.joints;  // a joint's position: its place here
  const std::size_t n = joints.size();
  if (n > joint_cap) return std::unexpected(ModelError::OverLimit{"joints", n, joint_cap});
  // This holds even when the caller's cap is higher, because `new_index` and `node_joints` store
  // joint indices in one byte.
  if (n > kMaxJoints) return std::unexpected(ModelError::OverLimit{"joints", n, kMaxJoints});

  std::map<std::size_t, std::size_t> position_of;  // node → position; a repeat keeps the later
  for (std::size_t p = 0; p < n; ++p) position_of[joints[p]] = p;

  // Only direct node links between two joints make a parent.
  std::map<std::size_t, std::size_t> parent_of;  // child position → parent position
  // Nodes are walked in file order, so if two joints list the same child, the later node becomes
  // its parent. A joint whose parent node is not in the skin gets no entry here and counts as a
  // root.
  for (std::size_t node = 0; node < document.nodes.size(); ++node) {
    const auto parent = position_of.find(node);
    if (parent == position_of.end()) continue;
    for (const std::size_t child : document.nodes[node].children) {
      if (const auto c = position_of.find(child); c != position_of.end())
        parent_of[c->second] = parent->second;
    }
  }

  std::vector<float> matrices;
  if (skin.inverse_bind_matrices) {
    const gltf::Accessor& accessor = document.accessors[*skin.inverse_bind_matrices];
    ORRVIK_TRY(expect(accessor, "inverseBindMatrices", ElementType::Mat4, {ComponentType::F32},
                      "16 floats"));
    // Matrices that cannot be read leave the list empty, which passes the size test below; the
    // joints then keep the default `inverse_bind` of `Joint`.
    if (auto read = gltf::read_floats(document, bin, accessor, 16)) matrices = std::move(*read);
    if (!matrices.empty() && matrices.size() != n * 16)
      return std::unexpected(ModelError::Inconsistent{
          "the skin has a different number of inverse bind matrices than joints"});
  }

  // Parents first: passes in file order place every joint whose parent is placed.
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> order;
  order.reserve(n);
  // Each pass must place at least one joint or the function returns, so the loop ends after at
  // most n passes. A joint listed as its own child also never gets placed and ends in the cycle
  // error.
  while (order.size() < n) {
    const std::size_t before = order.size();
    for (std::size_t p = 0; p < n; ++p) {
      if (placed[p]) continue;
      const auto parent = parent_of.find(p);
      if (parent != parent_of.end() && !placed[parent->second]) continue;
      placed[p] = true;
      order.push_back(p);
    }
    if (order.size() == before)
      return std::unexpected(
          ModelError::Inconsistent{"the skeleton has a cycle, so no joint can be evaluated first"});
  }
  // This inverts `order`: order [1, 0] gives new_index[1] = 0 and new_index[0] = 1. The cast
  // cannot lose bits, as n is at most 255.
  std::vector<std::uint8_t> new_index(n);
  for (std::size_t k = 0; k < n; ++k) new_index[order[k]] = static_cast<std::uint8_t>(k);

  out.skin.joints.reserve(n);
  for (const std::size_t p : order) {
    // Node and matrix are both looked up by the file position `p`, not by the new index, because
    // the file lists them in its own order.
    const gltf::Node& node = document.nodes[joints[p]];
    Joint joint;
    joint.name = cut_name(node.name);
    joint.rest = node.transform;
    if (!matrices.empty())
      std::copy_n(matrices.begin() + static_cast<std::ptrdiff_t>(p * 16), 16,
                  joint.inverse_bind.begin());
    // The parent was placed earlier, so its new index is smaller than this joint's; one forward
    // walk over the joints meets each parent before its children.
    if (const auto parent = parent_of.find(p); parent != parent_of.end())
      joint.parent = new_index[parent->second];
    out.skin.joints.push_back(std::move(joint));
  }
  // Channels name nodes, so `read_clips` needs this map to reach the new joint numbers. A node
  // listed twice maps to its later position.
  for (const auto& [node, position] : position_of) out.node_joints[node] = new_index[position];
  return out;
}

namespace {

// A primitive's optional attribute as floats, `components` a vertex; empty when absent or
// unreadable (its kind was checked before).
std::vector<float> attribute_floats(const gltf::Document& document,
                                    std::span<const std::uint8_t> bin,
                                    std::optional<std::size_t> accessor, std::size_t components) {
  // Absent and unreadable data look the same to the caller, which then falls back to per-vertex
  // defaults instead of refusing the file.
  if (!accessor) return {};
  return gltf::read_floats(document, bin, document.accessors[*accessor], components)
      .value_or(std::vector<float>{});
}

// The kind checks of one triangle primitive, attributes in a fixed order, then its indices.
ModelResult<void> check_primitive(const gltf::Document& document, const gltf::Primitive& p) {
  struct Wanted {
    std::string_view name;
    ElementType type;
    std::initializer_list<ComponentType> allowed;
    std::string_view expected;
  };
  static const Wanted kAttributes[] = {
      {"POSITION", ElementType::Vec3, {ComponentType::F32}, "3 floats"},
      {"NORMAL", ElementType::Vec3, {ComponentType::F32}, "3 floats"},
      {"TEXCOORD_0",
       ElementType::Vec2,
       {ComponentType::F32, ComponentType::U8, ComponentType::U16},
       "2 floats or normalised integers"},
      {"JOINTS_0",
       ElementType::Vec4,
       {ComponentType::U8, ComponentType::U16},
       "4 unsigned integers"},
      {"WEIGHTS_0",
       ElementType::Vec4,
       {ComponentType::F32, ComponentType::U8, ComponentType::U16},
       "4 floats or normalised integers"},
  };
  for (const Wanted& w : kAttributes) {
    // A missing attribute passes here, POSITION included; `read_mesh` refuses a primitive without
    // positions itself.
    if (const auto accessor = p.attribute(w.name))
      ORRVIK_TRY(expect(document.accessors[*accessor], w.name, w.type, w.allowed, w.expected));
  }
  if (p.indices)
    ORRVIK_TRY(expect(document.accessors[*p.indices], "indices", ElementType::Scalar,
                      {ComponentType::U8, ComponentType::U16, ComponentType::U32},
                      "one unsigned integer"));
  return {};
}

}  // namespace

ModelResult<MeshRead> read_mesh(const gltf::Document& document, std::span<const std::uint8_t> bin,
                                std::size_t vertex_cap, std::size_t index_cap,
                                std::size_t joint_count) {
  constexpr std::uint32_t kTriangles = 4;
  MeshRead out;
  for (const gltf::Mesh& mesh : document.meshes) {
    for (const gltf::Primitive& p : mesh.primitives) {
      // Other modes are skipped before any check, so points or lines neither cause a refusal nor
      // count against the caps.
      if (p.mode != kTriangles) continue;
      ORRVIK_TRY(check_primitive(document, p));
      const auto position = p.attribute("POSITION");
      if (!position || !gltf::readable(document, bin, document.accessors[*position]))
        return std::unexpected(ModelError::Inconsistent{"a primitive has no positions"});
      // The count alone refuses an oversized primitive, before any of its data is read.
      const std::size_t n = static_cast<std::size_t>(document.accessors[*position].count);
      const std::size_t v_before = out.vertices.size();
      // Testing `n` first keeps `vertex_cap - n` from wrapping below zero. With a cap of 65536,
      // 60000 vertices so far and 6000 more, 60000 exceeds 59536 and the error reports 66000.
      if (n > vertex_cap || v_before > vertex_cap - n)
        return std::unexpected(ModelError::OverLimit{"vertices", v_before + n, vertex_cap});
      // `base` below is a 32-bit cast of this value. The test matters only for caps above the
      // 32-bit range, since the line above already keeps `v_before` within the cap.
      if (v_before > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(ModelError::OverLimit{"vertices", v_before, vertex_cap});

      const auto positions = attribute_floats(document, bin, position, 3);
      const auto normals = attribute_floats(document, bin, p.attribute("NORMAL"), 3);
      const auto uvs = attribute_floats(document, bin, p.attribute("TEXCOORD_0"), 2);
      const auto weights = attribute_floats(document, bin, p.attribute("WEIGHTS_0"), 4);
      std::vector<std::uint32_t> joints;
      if (const auto a = p.attribute("JOINTS_0"))
        joints = gltf::read_uints(document, bin, document.accessors[*a]).value_or(joints);

      out.vertices.reserve(v_before + n);
      for (std::size_t k = 0; k < n; ++k) {
        Vertex v;
        // This copy has no length test of its own: it relies on the Vec3 float check and the
        // readable check above for n × 3 values.
        std::copy_n(positions.begin() + static_cast<std::ptrdiff_t>(k * 3), 3, v.position.begin());
        v.normal = {0, 1, 0};
        // An attribute shorter than the positions covers only the vertices it reaches. With 6
        // normal floats, vertex 1 needs 6 and is filled, vertex 2 needs 9 and keeps the upward
        // default.
        if ((k + 1) * 3 <= normals.size())
          std::copy_n(normals.begin() + static_cast<std::ptrdiff_t>(k * 3), 3, v.normal.begin());
        if ((k + 1) * 2 <= uvs.size())
          std::copy_n(uvs.begin() + static_cast<std::ptrdiff_t>(k * 2), 2, v.uv.begin());
        if ((k + 1) * 4 <= weights.size())
          std::copy_n(weights.begin() + static_cast<std::ptrdiff_t>(k * 4), 4, v.weights.begin());
        // Without a skin, joint indices are ignored rather than refused, and `v.joints` keeps its
        // defaults.
        if (joint_count > 0 && (k + 1) * 4 <= joints.size()) {
          for (std::size_t j = 0; j < 4; ++j) {
            const std::uint32_t value = joints[k * 4 + j];
            // All four values are tested, whatever their weights. Passing means the value is below
            // a joint count of at most 255, so the byte cast keeps it whole.
            if (value >= joint_count)
              return std::unexpected(ModelError::IndexOutOfRange{"joint", value, joint_count});
            v.joints[j] = static_cast<std::uint8_t>(value);
          }
        }
        out.vertices.push_back(v);
      }

      const std::size_t i_before = out.indices.size();
      // Indices in the file count from the primitive's own first vertex. If 24 vertices came
      // before, local index 3 becomes 27 in the merged list.
      const auto base = static_cast<std::uint32_t>(v_before);
      // An index accessor that cannot be read is treated like an absent one, so the primitive is
      // drawn from its vertices in order.
      const gltf::Accessor* indices =
          p.indices && gltf::readable(document, bin, document.accessors[*p.indices])
              ? &document.accessors[*p.indices]
              : nullptr;
      const std::size_t m = indices ? static_cast<std::size_t>(indices->count) : n;
      // Same wrap-proof form as the vertex cap; a primitive without indices is charged one index
      // per vertex.
      if (m > index_cap || i_before > index_cap - m)
        return std::unexpected(ModelError::OverLimit{"indices", i_before + m, index_cap});
      out.indices.reserve(i_before + m);
      if (indices == nullptr) {
        for (std::size_t k = 0; k < n; ++k)
          out.indices.push_back(base + static_cast<std::uint32_t>(k));
        continue;
      }
      const std::vector<std::uint32_t> read =
          gltf::read_uints(document, bin, *indices).value_or(std::vector<std::uint32_t>{});
      for (const std::uint32_t v : read) {
        // The test uses the local index, before `base` is added; afterwards a value past this
        // primitive's end could land on another primitive's vertices unnoticed.
        if (v >= n) return std::unexpected(ModelError::IndexOutOfRange{"vertex", v, n});
        out.indices.push_back(base + v);
      }
    }
  }
  // The test is on the merged list: 7 indices leave a remainder of 1 and are refused, while an
  // empty list passes.
  if (out.indices.size() % 3 != 0)
    return std::unexpected(ModelError::Inconsistent{
        "the index count is not a multiple of three, so the last triangle is partial"});
  return out;
}

ModelResult<std::vector<Clip>> read_clips(const gltf::Document& document,
                                          std::span<const std::uint8_t> bin,
                                          std::size_t channel_cap, std::size_t keyframe_cap,
                                          const std::map<std::size_t, std::uint8_t>& node_joints) {
  std::vector<Clip> clips;
  clips.reserve(document.animations.size());
  std::size_t counted = 0;  // channels of the whole file, skipped ones too
  for (const gltf::Animation& animation : document.animations) {
    Clip clip;
    clip.name = cut_name(animation.name);
    for (const gltf::AnimationChannel& c : animation.channels) {
      // The count rises before any skip, so channels that move no joint use up the cap too. With a
      // cap of 512 the 513th channel is refused and reported as 513, not as the file's full total.
      if (++counted > channel_cap)
        return std::unexpected(ModelError::OverLimit{"channels", counted, channel_cap});
      if (!c.node) continue;
      const auto joint = node_joints.find(*c.node);
      // Channels on nodes outside the skin are dropped before their accessors are looked at, so a
      // bad kind there does not refuse the file.
      if (joint == node_joints.end()) continue;
      ChannelPath path = ChannelPath::Translation;
      switch (c.path) {
        case gltf::TargetPath::Translation:
          path = ChannelPath::Translation;
          break;
        case gltf::TargetPath::Rotation:
          path = ChannelPath::Rotation;
          break;
        case gltf::TargetPath::Scale:
          path = ChannelPath::Scale;
          break;
        case gltf::TargetPath::Weights:
          // This `continue` belongs to the channel loop, not the switch, so morph weight channels
          // are skipped whole.
          continue;
      }
      const gltf::AnimationSampler& sampler = animation.samplers[c.sampler];
      const gltf::Accessor& input = document.accessors[sampler.input];
      const gltf::Accessor& output = document.accessors[sampler.output];
      ORRVIK_TRY(
          expect(input, "animation input", ElementType::Scalar, {ComponentType::F32}, "one float"));
      // The path sets both the accepted kinds and the width: rotations are four values and may be
      // normalised integers, translations and scales are three plain floats.
      const bool rotation = path == ChannelPath::Rotation;
      if (rotation) {
        ORRVIK_TRY(expect(output, "rotation output", ElementType::Vec4,
                          {ComponentType::F32, ComponentType::I8, ComponentType::U8,
                           ComponentType::I16, ComponentType::U16},
                          "4 floats or normalised integers"));
      } else {
        ORRVIK_TRY(expect(output, "translation or scale output", ElementType::Vec3,
                          {ComponentType::F32}, "3 floats"));
      }
      // Counts are judged from the accessors before their data is read, so a refused
      // channel sizes nothing. Both kinds were checked above: one float a key time,
      // `width` floats a key value.
      if (!gltf::readable(document, bin, input)) continue;
      const std::size_t keys = static_cast<std::size_t>(input.count);
      if (keys > keyframe_cap)
        return std::unexpected(ModelError::OverLimit{"keyframes", keys, keyframe_cap});
      if (!gltf::readable(document, bin, output)) continue;
      // The sampler's interpolation is not consulted here. Cubic spline data stores three values
      // per key, so 10 keys with 30 values fail this test and refuse the file.
      if (output.count != keys)
        return std::unexpected(
            ModelError::Inconsistent{"a channel has a different number of values than keyframes"});
      const std::size_t width = rotation ? 4 : 3;
      auto times = gltf::read_floats(document, bin, input, 1);
      auto values =
          gltf::read_floats(document, bin, output, width,
                            rotation ? gltf::Normalise::Rotation : gltf::Normalise::Attribute);
      if (!times || !values) continue;  // not met: both were found readable
      // The last key time as listed, not the largest; a NaN leaves the duration as it is.
      const float last = times->empty() ? 0.0f : times->back();
      // The clip lasts as long as its longest kept channel: last keys at 1.2 and 0.8 seconds give
      // 1.2. Skipped channels do not lengthen it.
      if (last > clip.duration) clip.duration = last;
      clip.channels.push_back(Channel{std::move(*times), std::move(*values), path, joint->second});
    }
    // A clip is added even if no channel was kept, so clip k still corresponds to animation k of
    // the file.
    clips.push_back(std::move(clip));
  }
  return clips;
}

// Raw byte checks come first, then the proofs on the JSON, then the reader, then the document-wide
// rules, and last the three readers. A file with several problems reports the earliest, so
// reordering steps changes which error callers see.
ModelResult<Model> load_with(std::span<const std::uint8_t> bytes, const ModelLimits& limits,
                             const Reader& reader) {
  const std::size_t size = bytes.size();
  if (size > limits.bytes) return std::unexpected(ModelError::TooLarge{size, limits.bytes});
  // The lambda does no bounds check, so each use must follow a size test: offsets 0 and 8 need 12
  // bytes, offsets 12 and 16 need 20.
  const auto word = [&](std::size_t at) { return load_le<std::uint32_t>(bytes.subspan(at, 4)); };
  constexpr std::uint32_t kMagic = 0x46546C67;      // "glTF"
  constexpr std::uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
  if (size < 12 || word(0) != kMagic) return std::unexpected(ModelError::NotBinaryGltf{});
  // The declared length must cover at least the 12-byte header and may not exceed the real size; a
  // smaller declaration than the real size passes.
  if (const std::uint32_t declared = word(8); declared < 12 || declared > size)
    return std::unexpected(ModelError::Unreadable{
        fmt::format("the container declares {} bytes, and the file is {}", declared, size)});
  if (size < 20 || word(16) != kJsonChunk) return std::unexpected(ModelError::NotBinaryGltf{});
  // Held in 64 bits so that adding 20 cannot wrap: a length of 0xFFFFFFFF would give 19 in 32 bits
  // and pass the test below.
  const std::uint64_t json_length = word(12);
  if (20 + json_length > size)
    return std::unexpected(ModelError::Unreadable{"the JSON chunk runs past the end of the file"});
  {
    // The raw tree lives only in this block and is freed before the reader runs. The readers below
    // index `accessors`, `nodes` and `samplers` without range checks, so both proofs must have
    // passed first.
    const auto root = parse_json(bytes.subspan(20, static_cast<std::size_t>(json_length)));
    if (!root) return std::unexpected(ModelError::Unreadable{root.error()});
    ORRVIK_TRY(verify_references(*root));
    ORRVIK_TRY(verify_enumerations(*root));
  }

  std::expected<gltf::Glb, std::string> parsed;
  try {
    // The reader can fail by returning an error or by throwing; either way the caller gets
    // `Unreadable`. This `try` covers the reader alone, so an exception from a later step leaves
    // this function.
    parsed = reader(bytes);
  } catch (...) {
    // Whatever the fault carried is dropped: the reader's state went with it.
    return std::unexpected(ModelError::Unreadable{"the container parser panicked"});
  }
  if (!parsed) return std::unexpected(ModelError::Unreadable{std::move(parsed.error())});
  // `document` refers into `parsed`, which must therefore stay alive and unmoved until the readers
  // are done.
  const gltf::Document& document = parsed->document;
  if (!parsed->bin) return std::unexpected(ModelError::NoBinaryChunk{});
  const std::span<const std::uint8_t> bin = *parsed->bin;

  for (const gltf::Buffer& buffer : document.buffers) {
    // Having a URI at all is enough for refusal, so a buffer with its data inlined as a data URI
    // is refused too.
    if (buffer.uri)
      return std::unexpected(
          ModelError::ExternalReference{std::string(utf8_prefix_chars(*buffer.uri, 60))});
  }
  if (document.images > 0) return std::unexpected(ModelError::EmbeddedImages{});
  if (document.nodes.size() > limits.nodes)
    return std::unexpected(ModelError::OverLimit{"nodes", document.nodes.size(), limits.nodes});
  if (document.animations.size() > limits.clips)
    return std::unexpected(
        ModelError::OverLimit{"clips", document.animations.size(), limits.clips});

  // The skin must be read first: its joint count is the bound for the vertices' joint indices, and
  // its node map decides which channels `read_clips` keeps.
  SkinRead skin = ORRVIK_TRY(read_skin(document, bin, limits.joints));
  MeshRead mesh = ORRVIK_TRY(
      read_mesh(document, bin, limits.vertices, limits.indices, skin.skin.joints.size()));
  std::vector<Clip> clips =
      ORRVIK_TRY(read_clips(document, bin, limits.channels, limits.keyframes, skin.node_joints));
  return Model{std::move(mesh.vertices), std::move(mesh.indices), std::move(skin.skin),
               std::move(clips)};
}

ModelResult<Model> load(std::span<const std::uint8_t> bytes, const ModelLimits& limits) {
  return load_with(bytes, limits, gltf::parse);
}

ModelResult<Model> load_contained(std::span<const std::uint8_t> bytes, const ModelLimits& limits) {
  try {
    // Ordinary refusals pass through unchanged. Only exceptions that leave `load`, such as a
    // failed allocation while building vertices, reach the handler below.
    return load(bytes, limits);
  } catch (...) {
    return std::unexpected(ModelError::ParserPanicked{});
  }
}

}  // namespace orrvik_core::model::ingest
