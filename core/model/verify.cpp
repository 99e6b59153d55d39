// The checks on a model's raw JSON before the glTF reader sees it: every index inside its
// list, every enumerated field a value the format defines. A field of an unexpected kind
// is skipped here; the reader refuses it in its own parse.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/base/utf8.h"
#include "core/model/ingest.h"
#include "core/model/json_reader.h"

namespace orrvik_core::model::ingest {

namespace {

using nlohmann::json;
using Check = ModelResult<void>;

// The member `name` of `value` when `value` is an object that has it.
const json* member(const json& value, std::string_view name) {
  // A non-object counts as having no members, so callers can ask without checking the kind first.
  // The returned pointer refers into the document itself and lasts only while that document is
  // unchanged.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// A path of member names from `value` ("/indices/bufferView" as {"indices", "bufferView"}).
const json* member_path(const json& value, std::initializer_list<std::string_view> names) {
  // `at` is never null when a step begins: the first missing name, or a non-object on the way,
  // ends the walk with null.
  const json* at = &value;
  for (const std::string_view name : names) {
    at = member(*at, name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The elements of `value` when it is an array, else none.
std::span<const json> elements(const json* value) {
  // Null is accepted so that the result of `member` can be passed straight in. The kind is tested
  // before `get_ref`, which throws on a mismatch.
  if (value == nullptr || !value->is_array()) return {};
  const auto& array = value->get_ref<const json::array_t&>();
  return {array.data(), array.size()};
}

// Calls `visit` with each element of the list that is a non-empty object.
template <class Visit>
Check each_object(const json* list, Visit&& visit) {
  for (const json& entry : elements(list)) {
    // Skipped entries still hold their place in the list: `root_length` counts them, so the
    // indices of later entries do not shift.
    if (!entry.is_object() || entry.empty()) continue;
    ORRVIK_TRY(visit(entry));
  }
  return {};
}

// Refuses `value` when it is a non-negative integer not below `length`.
Check index_in(const json* value, std::size_t length, std::string_view what) {
  // The library's parser stores a whole number without a minus sign as unsigned, so 3 is checked
  // here, while -1, 3.0 and "3" pass through, as does a missing field.
  if (value == nullptr || !value->is_number_unsigned()) return {};
  const std::uint64_t index = value->get<std::uint64_t>();
  // With a length of 3, indices 0 to 2 pass and 3 is refused. With a length of 0 every index is
  // refused, which is how a reference into a missing list is caught.
  if (index < length) return {};
  // The cast only fills in the report; the comparison above was made on the full 64-bit value.
  return std::unexpected(
      ModelError::IndexOutOfRange{what, static_cast<std::size_t>(index), length});
}

// Applies `index_in` to each element and stops at the first refusal. A missing list passes, and
// repeated indices are not looked for.
Check each_index_in(const json* list, std::size_t length, std::string_view what) {
  for (const json& value : elements(list)) ORRVIK_TRY(index_in(&value, length, what));
  return {};
}

// Refuses every member value of an object that is an index outside `length`; members in
// ascending byte order of their names, as the object keeps them.
Check member_indices_in(const json* object, std::size_t length, std::string_view what) {
  // Null and non-objects pass, so callers can hand over an optional member or a raw array element
  // directly.
  if (object == nullptr || !object->is_object()) return {};
  for (const auto& [name, value] : object->items()) ORRVIK_TRY(index_in(&value, length, what));
  return {};
}

// Counts all elements, even those `each_object` passes over, because an index means a position in
// the raw array. A missing or non-array member has length 0.
std::size_t root_length(const json& root, std::string_view name) {
  return elements(member(root, name)).size();
}

// Shared by `number_in` and `text_in` as the expectation they report beside the rejected value.
constexpr std::string_view kDefined = "a value the glTF format defines";

// Looks the number up in the accepted list. As in `index_in`, a missing, negative or fractional
// value passes.
Check number_in(const json* value, std::initializer_list<std::uint64_t> accepted,
                std::string_view field) {
  if (value == nullptr || !value->is_number_unsigned()) return {};
  const std::uint64_t v = value->get<std::uint64_t>();
  if (std::ranges::find(accepted, v) != accepted.end()) return {};
  return std::unexpected(ModelError::BadValue{field, std::to_string(v), kDefined});
}

// The match is exact and case-sensitive: "VEC3" passes and "vec3" is refused. Only a prefix of the
// rejected text goes into the error, since the file decides how long that text is.
Check text_in(const json* value, std::initializer_list<std::string_view> accepted,
              std::string_view field) {
  if (value == nullptr || !value->is_string()) return {};
  const auto& text = value->get_ref<const std::string&>();
  if (std::ranges::find(accepted, text) != accepted.end()) return {};
  return std::unexpected(
      ModelError::BadValue{field, std::string(utf8_prefix_chars(text, 32)), kDefined});
}

// "POSITION", "NORMAL", "TANGENT", or a set prefix followed by one or more ASCII digits.
bool defined_semantic(std::string_view name) {
  if (name == "POSITION" || name == "NORMAL" || name == "TANGENT") return true;
  for (const std::string_view prefix : {"TEXCOORD_", "COLOR_", "JOINTS_", "WEIGHTS_"}) {
    if (!name.starts_with(prefix)) continue;
    // No prefix begins another, so the first match settles the answer: "JOINTS_0" leaves "0" and
    // is accepted, while "JOINTS_" leaves nothing and "JOINTS_x" leaves a letter, and both are
    // refused.
    const std::string_view digits = name.substr(prefix.size());
    return !digits.empty() &&
           std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

// Measures every list that can be referred to, then walks the lists that hold references and tests
// each index against the length of its target. The first fault found in this fixed order is the
// one reported, so moving a block can change the error given for a file with several faults.
ModelResult<void> verify_references(const json& root) {
  if (!root.is_object()) return {};
  const std::size_t accessors = root_length(root, "accessors");
  const std::size_t views = root_length(root, "bufferViews");
  const std::size_t buffers = root_length(root, "buffers");
  const std::size_t nodes = root_length(root, "nodes");
  const std::size_t meshes = root_length(root, "meshes");
  const std::size_t skins = root_length(root, "skins");
  const std::size_t materials = root_length(root, "materials");
  const std::size_t images = root_length(root, "images");
  const std::size_t textures = root_length(root, "textures");
  const std::size_t samplers = root_length(root, "samplers");
  const std::size_t cameras = root_length(root, "cameras");

  ORRVIK_TRY(each_object(member(root, "bufferViews"), [&](const json& v) {
    return index_in(member(v, "buffer"), buffers, "bufferViews[].buffer");
  }));
  ORRVIK_TRY(each_object(member(root, "accessors"), [&](const json& a) -> Check {
    const json* count = member(a, "count");
    // Only an explicit 0 is refused here; a missing or negative count passes this check.
    if (count != nullptr && count->is_number_unsigned() && count->get<std::uint64_t>() == 0)
      return std::unexpected(ModelError::Inconsistent{
          "an accessor declares no elements, which the format does not allow"});
    ORRVIK_TRY(index_in(member(a, "bufferView"), views, "accessors[].bufferView"));
    // A `sparse` member of any kind enters this branch; `member_path` yields null when it is not
    // an object, and the index check then passes.
    if (const json* sparse = member(a, "sparse")) {
      ORRVIK_TRY(index_in(member_path(*sparse, {"indices", "bufferView"}), views,
                          "sparse indices bufferView"));
      ORRVIK_TRY(index_in(member_path(*sparse, {"values", "bufferView"}), views,
                          "sparse values bufferView"));
    }
    return {};
  }));
  ORRVIK_TRY(each_object(member(root, "images"), [&](const json& i) {
    return index_in(member(i, "bufferView"), views, "images[].bufferView");
  }));
  ORRVIK_TRY(each_object(member(root, "textures"), [&](const json& t) -> Check {
    ORRVIK_TRY(index_in(member(t, "sampler"), samplers, "textures[].sampler"));
    return index_in(member(t, "source"), images, "textures[].source");
  }));
  ORRVIK_TRY(each_object(member(root, "nodes"), [&](const json& n) -> Check {
    ORRVIK_TRY(index_in(member(n, "mesh"), meshes, "nodes[].mesh"));
    ORRVIK_TRY(index_in(member(n, "skin"), skins, "nodes[].skin"));
    ORRVIK_TRY(index_in(member(n, "camera"), cameras, "nodes[].camera"));
    return each_index_in(member(n, "children"), nodes, "nodes[].children");
  }));
  ORRVIK_TRY(each_object(member(root, "scenes"), [&](const json& s) {
    return each_index_in(member(s, "nodes"), nodes, "scenes[].nodes");
  }));
  ORRVIK_TRY(each_object(member(root, "skins"), [&](const json& s) -> Check {
    // The three fields point into different lists: the matrices are an accessor, while the
    // skeleton and the joints are nodes.
    ORRVIK_TRY(
        index_in(member(s, "inverseBindMatrices"), accessors, "skins[].inverseBindMatrices"));
    ORRVIK_TRY(index_in(member(s, "skeleton"), nodes, "skins[].skeleton"));
    return each_index_in(member(s, "joints"), nodes, "skins[].joints");
  }));
  ORRVIK_TRY(each_object(member(root, "meshes"), [&](const json& m) {
    return each_object(member(m, "primitives"), [&](const json& p) -> Check {
      // The names in `attributes` are free, so every member value is taken as an accessor index;
      // `verify_enumerations` checks the names.
      ORRVIK_TRY(member_indices_in(member(p, "attributes"), accessors, "primitive attribute"));
      ORRVIK_TRY(index_in(member(p, "indices"), accessors, "primitive indices"));
      ORRVIK_TRY(index_in(member(p, "material"), materials, "primitive material"));
      // Each target is an object of the same shape as `attributes`. `member_indices_in` tests the
      // kind itself, so `each_object` is not needed.
      for (const json& target : elements(member(p, "targets")))
        ORRVIK_TRY(member_indices_in(&target, accessors, "morph target attribute"));
      return {};
    });
  }));
  ORRVIK_TRY(each_object(member(root, "materials"), [&](const json& m) -> Check {
    // Each row is the path from a material to one texture index; the two `pbrMetallicRoughness`
    // textures lie one level deeper than the others.
    static constexpr std::array<std::array<std::string_view, 3>, 5> kTextures{{
        {"pbrMetallicRoughness", "baseColorTexture", "index"},
        {"pbrMetallicRoughness", "metallicRoughnessTexture", "index"},
        {"normalTexture", "index", ""},
        {"occlusionTexture", "index", ""},
        {"emissiveTexture", "index", ""},
    }};
    for (const auto& path : kTextures) {
      // Two-name rows need the shorter path: their index is already reached, and a further step
      // into a number would find no member, so the check would pass without testing anything.
      const json* at = path[2].empty() ? member_path(m, {path[0], path[1]})
                                       : member_path(m, {path[0], path[1], path[2]});
      ORRVIK_TRY(index_in(at, textures, "material texture"));
    }
    return {};
  }));
  return each_object(member(root, "animations"), [&](const json& a) -> Check {
    // These samplers belong to the one animation and are unrelated to the root `samplers` list
    // that textures refer to.
    const json* own_samplers = member(a, "samplers");
    ORRVIK_TRY(each_object(own_samplers, [&](const json& s) -> Check {
      ORRVIK_TRY(index_in(member(s, "input"), accessors, "animation sampler input"));
      return index_in(member(s, "output"), accessors, "animation sampler output");
    }));
    // The count is taken per animation: if this one has a single sampler, a channel naming sampler
    // 1 is refused even when another animation has two.
    const std::size_t sampler_count = elements(own_samplers).size();
    return each_object(member(a, "channels"), [&](const json& c) -> Check {
      ORRVIK_TRY(index_in(member(c, "sampler"), sampler_count, "animation channel sampler"));
      return index_in(member_path(c, {"target", "node"}), nodes, "channel target node");
    });
  });
}

// Makes its own walk over the document, testing values against fixed lists instead of list
// lengths. It uses nothing from `verify_references`, and an absent field passes.
ModelResult<void> verify_enumerations(const json& root) {
  if (!root.is_object()) return {};
  ORRVIK_TRY(each_object(member(root, "accessors"), [&](const json& a) -> Check {
    // The accepted values are not one continuous range: 5124 falls between them and is refused, so
    // a comparison of bounds could not replace the list.
    ORRVIK_TRY(number_in(member(a, "componentType"), {5120, 5121, 5122, 5123, 5125, 5126},
                         "accessor componentType"));
    return text_in(member(a, "type"), {"SCALAR", "VEC2", "VEC3", "VEC4", "MAT2", "MAT3", "MAT4"},
                   "accessor type");
  }));
  ORRVIK_TRY(each_object(member(root, "bufferViews"), [&](const json& v) {
    return number_in(member(v, "target"), {34962, 34963}, "bufferView target");
  }));
  ORRVIK_TRY(each_object(member(root, "meshes"), [&](const json& m) {
    return each_object(member(m, "primitives"), [&](const json& p) -> Check {
      ORRVIK_TRY(number_in(member(p, "mode"), {0, 1, 2, 3, 4, 5, 6}, "primitive mode"));
      const json* attributes = member(p, "attributes");
      if (attributes == nullptr || !attributes->is_object()) return {};
      // Here the member names are what is checked, not their values. The first undefined name in
      // the object's order ends the check, and an absent or non-object `attributes` has already
      // passed.
      for (const auto& [name, value] : attributes->items()) {
        if (defined_semantic(name)) continue;
        return std::unexpected(ModelError::BadValue{"primitive attribute",
                                                    std::string(utf8_prefix_chars(name, 32)),
                                                    "a semantic the glTF format defines"});
      }
      return {};
    });
  }));
  ORRVIK_TRY(each_object(member(root, "animations"), [&](const json& a) -> Check {
    ORRVIK_TRY(each_object(member(a, "channels"), [&](const json& c) {
      // The path sits inside the channel's `target` object; a channel without a target or without
      // a path passes.
      return text_in(member_path(c, {"target", "path"}),
                     {"translation", "rotation", "scale", "weights"}, "animation target path");
    }));
    return each_object(member(a, "samplers"), [&](const json& s) {
      return text_in(member(s, "interpolation"), {"LINEAR", "STEP", "CUBICSPLINE"},
                     "animation interpolation");
    });
  }));
  ORRVIK_TRY(each_object(member(root, "materials"), [&](const json& m) {
    return text_in(member(m, "alphaMode"), {"OPAQUE", "MASK", "BLEND"}, "material alphaMode");
  }));
  ORRVIK_TRY(each_object(member(root, "images"), [&](const json& i) {
    return text_in(member(i, "mimeType"), {"image/jpeg", "image/png"}, "image mimeType");
  }));
  ORRVIK_TRY(each_object(member(root, "cameras"), [&](const json& c) {
    return text_in(member(c, "type"), {"perspective", "orthographic"}, "camera type");
  }));
  // This is the root list used by textures; the samplers of animations were checked with their
  // animation above.
  return each_object(member(root, "samplers"), [&](const json& s) -> Check {
    ORRVIK_TRY(number_in(member(s, "magFilter"), {9728, 9729}, "sampler magFilter"));
    // Minification accepts more values than magnification: 9984 passes here but would be refused
    // as a `magFilter`.
    ORRVIK_TRY(number_in(member(s, "minFilter"), {9728, 9729, 9984, 9985, 9986, 9987},
                         "sampler minFilter"));
    // Both wrap fields report under the same name, so the error gives the rejected value but not
    // which of the two held it.
    ORRVIK_TRY(number_in(member(s, "wrapS"), {10497, 33071, 33648}, "sampler wrap"));
    return number_in(member(s, "wrapT"), {10497, 33071, 33648}, "sampler wrap");
  });
}

}  // namespace orrvik_core::model::ingest
