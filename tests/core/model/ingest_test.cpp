// Model file ingest: one built file per refusal with its exact text, in the order the rules
// are checked; then what valid files read as.
#include "core/model/ingest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/json_reader.h"
#include "tests/core/support/glb_builder.h"

namespace model_ingest_test {

using orrvik_core::model::Model;
using orrvik_core::model::ingest::kClientModelLimits;
using orrvik_core::model::ingest::load;
using orrvik_core::model::ingest::ModelError;
using orrvik_core::model::ingest::ModelLimits;
using orrvik_test::glb_container;
using orrvik_test::GlbBuilder;
using orrvik_test::set_word;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A skinned triangle: three positions, joints and weights, a skin of `joints` chained nodes.
GlbBuilder skinned_triangle(std::size_t joints) {
  // The joint indices are all zero, which is valid for one joint or more, so callers can vary the
  // joint count without causing another fault. The nodes have no children, so each joint is a
  // root.
  GlbBuilder b;
  std::vector<std::size_t> nodes;
  for (std::size_t i = 0; i < joints; ++i) nodes.push_back(b.node({{"name", "j"}}));
  b.skin(nodes);
  const auto pos = b.positions(3);
  const auto jnt = b.u8s(std::vector<std::uint8_t>(12, 0), "VEC4", 4);
  b.primitive({{"POSITION", pos}, {"JOINTS_0", jnt}});
  return b;
}

// Success returns a marker instead of a message, so a file that loads by mistake shows up as a
// plain text mismatch.
std::string refusal(const Bytes& bytes, const ModelLimits& limits = kClientModelLimits) {
  const auto model = load(bytes, limits);
  if (model) return "(loaded)";
  return model.error().message();
}

// The error is read only when the expectation fails, because the streamed part is not evaluated
// otherwise. After a failure the caller gets an empty model.
Model loaded(const Bytes& bytes) {
  auto model = load(bytes, kClientModelLimits);
  EXPECT_TRUE(model) << model.error().message();
  return model ? std::move(*model) : Model{};
}

// One row of the refusal table. The file is a function, so a large one is built only when its row
// runs, not when the table is made.
struct Refusal {
  const char* name;
  std::function<Bytes()> file;
  std::string text;
  // The row with 256 joints overrides this. It raises the joint cap to 300 and is still refused at
  // 255, since vertices and parents hold joint indices in bytes.
  ModelLimits limits = kClientModelLimits;
};

// Some rows carry two faults at once. Their expected text names the one that is checked first, so
// reordering the checks in the loader breaks them.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"one byte over the size cap",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         // The added bytes are zeros. 2,097,153 is 2 × 1024 × 1024 + 1, one over the cap.
         b.resize(2'097'153);
         return b;
       },
       "model is 2097153 bytes, over the 2097152-byte limit"},
      {"empty file", [] { return Bytes{}; }, "model is not a binary glTF"},
      {"eleven bytes", [] { return Bytes(11, 'g'); }, "model is not a binary glTF"},
      {"wrong magic",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         // The magic is compared by exact bytes, so a change of case is enough to refuse the file.
         b[0] = 'G';
         return b;
       },
       "model is not a binary glTF"},
      {"sixteen bytes that declare twelve",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         b.resize(16);
         // Offset 8 is the container's declared length. Twelve covers the file header, but 16
         // bytes end before the first chunk's type field, so the file does not even count as a
         // glTF container.
         set_word(b, 8, 12);
         return b;
       },
       "model is not a binary glTF"},
      {"first chunk not JSON",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         // Offset 16 is the type field of the first chunk, which has to be JSON.
         set_word(b, 16, 0x004E4942);
         return b;
       },
       "model is not a binary glTF"},
      {"declares eleven bytes",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         // The size is fixed at 60 so the message can be written out. The file is long enough to
         // be recognised as a container, so the declared length, shorter than the 12-byte header,
         // is what gets refused.
         b.resize(60);
         set_word(b, 8, 11);
         return b;
       },
       "model is not a readable .glb: the container declares 11 bytes, and the file is 60"},
      {"declares more than the file",
       [] {
         Bytes b = GlbBuilder{}.bytes();
         b.resize(60);
         // One more than the file holds, the smallest length that overshoots.
         set_word(b, 8, 61);
         return b;
       },
       "model is not a readable .glb: the container declares 61 bytes, and the file is 60"},
      {"JSON chunk one byte past the end",
       [] {
         Bytes b = glb_container(GlbBuilder{}.doc.dump(), std::nullopt);
         // Offset 12 is the JSON chunk's length and its content starts at offset 20. So size − 20
         // fits exactly, and one more runs past the end; a 100-byte file would declare 81 where 80
         // fit.
         set_word(b, 12, static_cast<std::uint32_t>(b.size() - 20 + 1));
         return b;
       },
       "model is not a readable .glb: the JSON chunk runs past the end of the file"},
      {"reference failure before enumeration failure",
       [] {
         GlbBuilder b;
         // Three meshes make 0..3 the range in the message. The upper end is excluded, so 2 is the
         // last valid index.
         b.doc["meshes"] = json::array({{{"primitives", json::array()}},
                                        {{"primitives", json::array()}},
                                        {{"primitives", json::array()}}});
         b.doc["nodes"] = json::array({{{"mesh", 7}}});
         // A second fault, an undefined component type. It must stay unreported here, because
         // references are checked across the document before enumerations.
         b.doc["accessors"] =
             json::array({{{"componentType", 5124}, {"count", 1}, {"type", "SCALAR"}}});
         return b.bytes();
       },
       "model has nodes[].mesh index 7, outside 0..3"},
      {"enumeration failure",
       [] {
         GlbBuilder b;
         // The same accessor as in the row above, now the sole fault, which shows that it is
         // refused once the references are in order.
         b.doc["accessors"] =
             json::array({{{"componentType", 5124}, {"count", 1}, {"type", "SCALAR"}}});
         return b.bytes();
       },
       "model's accessor componentType is declared 5124, which is not a value the glTF "
       "format defines"},
      {"reader refuses a header version other than 2",
       [] { return glb_container(GlbBuilder{}.doc.dump(), Bytes{}, 1); },
       "model is not a readable .glb: the container's version is 1, not 2"},
      {"reader fails on a negative index",
       [] {
         GlbBuilder b;
         // A negative number is left to the container reader, whose own text then follows the
         // usual prefix.
         b.doc["nodes"] = json::array({{{"children", json::array({-1})}}});
         return b.bytes();
       },
       "model is not a readable .glb: nodes[0].children[] is not an index"},
      {"no binary chunk",
       [] {
         GlbBuilder b;
         b.with_bin = false;
         return b.bytes();
       },
       "model has no embedded binary chunk"},
      {"external buffer cut to 60 characters, before images",
       [] {
         GlbBuilder b;
         // The URI has 62 characters and the message keeps the first 60, so the accented letter at
         // the end never appears.
         b.doc["buffers"] = json::array({{{"byteLength", 4}, {"uri", std::string(61, 'u') + "é"}}});
         // Images are refused too, but later, so the external buffer is the one reported.
         b.doc["images"] = json::array({{{"uri", "x.png"}}});
         return b.bytes();
       },
       "model refers to `" + std::string(60, 'u') +
           "`; only self-contained .glb files are accepted"},
      {"data URI is external too",
       [] {
         GlbBuilder b;
         // The two-byte letter must come through whole, as the URI is under the 60-character cut.
         b.doc["buffers"] = json::array({{{"byteLength", 4}, {"uri", "data:,é"}}});
         return b.bytes();
       },
       "model refers to `data:,é`; only self-contained .glb files are accepted"},
      {"embedded images",
       [] {
         GlbBuilder b;
         b.doc["images"] = json::array({{{"uri", "x.png"}}});
         return b.bytes();
       },
       "model carries embedded images; textures are pushed separately"},
      {"1025 nodes",
       [] {
         GlbBuilder b;
         b.doc["nodes"] = json::array();
         for (int i = 0; i < 1025; ++i) b.doc["nodes"].push_back(json::object());
         // 33 animations also break a limit. The node count is checked first and decides the text.
         b.doc["animations"] = json::array();
         for (int i = 0; i < 33; ++i)
           b.doc["animations"].push_back(
               {{"channels", json::array()}, {"samplers", json::array()}});
         return b.bytes();
       },
       "model declares 1025 nodes, over the limit of 1024"},
      {"33 animations",
       [] {
         GlbBuilder b;
         b.doc["animations"] = json::array();
         for (int i = 0; i < 33; ++i)
           b.doc["animations"].push_back(
               {{"channels", json::array()}, {"samplers", json::array()}});
         return b.bytes();
       },
       "model declares 33 clips, over the limit of 32"},
      {"65 joints", [] { return skinned_triangle(65).bytes(); },
       "model declares 65 joints, over the limit of 64"},
      {"256 joints under a cap of 300", [] { return skinned_triangle(256).bytes(); },
       "model declares 256 joints, over the limit of 255",
       ModelLimits{kClientModelLimits.bytes, 65536, 196608, 300, 1024, 32, 512, 4096}},
      {"inverse bind matrices of bytes",
       [] {
         GlbBuilder b = skinned_triangle(1);
         // Sixteen bytes form one matrix, which matches the single joint, so the component type is
         // the sole fault.
         b.doc["skins"][0]["inverseBindMatrices"] = b.u8s(Bytes(16, 1), "MAT4", 16);
         return b.bytes();
       },
       "model's inverseBindMatrices is declared Mat4/U8, which is not 16 floats"},
      {"two inverse bind matrices for one joint",
       [] {
         GlbBuilder b = skinned_triangle(1);
         // 32 floats make two matrices for one joint. The type is right and the count is wrong.
         b.doc["skins"][0]["inverseBindMatrices"] = b.floats(std::vector<float>(32, 1), "MAT4", 16);
         return b.bytes();
       },
       "model is inconsistent: the skin has a different number of inverse bind matrices than "
       "joints"},
      {"joints each other's child",
       [] {
         GlbBuilder b;
         // Each node names the other as its child, so neither joint is a root and no parents-first
         // order exists.
         b.node({{"children", {1}}});
         b.node({{"children", {0}}});
         b.skin({0, 1});
         return b.bytes();
       },
       "model is inconsistent: the skeleton has a cycle, so no joint can be evaluated first"},
      {"joint index 64 of 64 joints",
       [] {
         GlbBuilder b = skinned_triangle(64);
         // Four indices per vertex: the third vertex holds 8, 63, 64 and 0. 63 is the last valid
         // index of 64 joints and passes just before 64 is refused.
         const auto jnt = b.u8s({0, 1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 0}, "VEC4", 4);
         b.doc["meshes"][0]["primitives"][0]["attributes"]["JOINTS_0"] = jnt;
         return b.bytes();
       },
       "model has joint index 64, outside 0..64"},
      {"POSITION of 2-vectors",
       [] {
         GlbBuilder b;
         // Six floats give three 2-vectors, a count that suits a triangle, so only the shape is
         // wrong.
         b.primitive({{"POSITION", b.floats({0, 0, 1, 0, 0, 1}, "VEC2", 2)}});
         return b.bytes();
       },
       "model's POSITION is declared Vec2/F32, which is not 3 floats"},
      {"POSITION of 16-bit integers",
       [] {
         GlbBuilder b;
         b.primitive({{"POSITION", b.accessor(Bytes(18, 0), 5122, "VEC3", 3)}});
         return b.bytes();
       },
       "model's POSITION is declared Vec3/I16, which is not 3 floats"},
      {"sparse POSITION",
       [] {
         GlbBuilder b;
         const auto pos = b.positions(3);
         // The accessor stays readable as it was; the added key alone gets it refused once a
         // primitive uses it.
         b.doc["accessors"][pos]["sparse"] = {{"count", 1}};
         b.primitive({{"POSITION", pos}});
         return b.bytes();
       },
       "model's POSITION is a sparse accessor, which is not accepted"},
      {"primitive without positions",
       [] {
         GlbBuilder b;
         b.primitive({{"NORMAL", b.floats({0, 1, 0}, "VEC3", 3)}});
         return b.bytes();
       },
       "model is inconsistent: a primitive has no positions"},
      {"4,000,000,000 positions in a small file",
       [] {
         GlbBuilder b;
         const auto pos = b.positions(3);
         // Such a count would need 48 GB and cannot fit its view. The data then reads as absent,
         // which gives the same text as a primitive that never names POSITION.
         b.doc["accessors"][pos]["count"] = 4'000'000'000u;
         b.primitive({{"POSITION", pos}});
         return b.bytes();
       },
       "model is inconsistent: a primitive has no positions"},
      {"65,537 vertices",
       [] {
         GlbBuilder b;
         // Vertices are summed over the primitives: 65,536 is within the limit alone, and the
         // single vertex of the second primitive makes 65,537. Both have explicit indices so that
         // the index count stays a valid 6.
         const auto big = b.floats(std::vector<float>(65'536 * 3, 0), "VEC3", 3);
         b.primitive({{"POSITION", big}}, b.u8s({0, 0, 0}, "SCALAR", 1));
         b.primitive({{"POSITION", b.positions(1)}}, b.u8s({0, 0, 0}, "SCALAR", 1));
         return b.bytes();
       },
       "model declares 65537 vertices, over the limit of 65536"},
      {"196,611 indices",
       [] {
         GlbBuilder b;
         // 196,611 is one whole triangle over 196,608, so the multiple-of-three rule is met and
         // the limit is what fails.
         b.primitive({{"POSITION", b.positions(3)}}, b.u8s(Bytes(196'611, 0), "SCALAR", 1));
         return b.bytes();
       },
       "model declares 196611 indices, over the limit of 196608"},
      {"index equal to the primitive's vertex count",
       [] {
         GlbBuilder b;
         b.primitive({{"POSITION", b.positions(3)}}, b.u8s({0, 1, 2}, "SCALAR", 1));
         // Each index is checked against its own primitive's three vertices. In the merged mesh of
         // six vertices a 3 would look valid, so the check has to come before primitives are
         // joined.
         b.primitive({{"POSITION", b.positions(3)}}, b.u8s({0, 1, 3}, "SCALAR", 1));
         return b.bytes();
       },
       "model has vertex index 3, outside 0..3"},
      {"partial last triangle",
       [] {
         GlbBuilder b;
         b.primitive({{"POSITION", b.positions(3)}});
         // Without index accessors each vertex counts as one index, so 3 + 4 gives 7, which leaves
         // one over after two triangles.
         b.primitive({{"POSITION", b.positions(4)}});
         return b.bytes();
       },
       "model is inconsistent: the index count is not a multiple of three, so the last "
       "triangle is partial"},
      {"513 channels over two animations",
       [] {
         GlbBuilder b;
         b.skin({b.node()});
         const auto t = b.floats({0}, "SCALAR", 1);
         const auto v = b.floats({0, 0, 0}, "VEC3", 3);
         // Two animations of 300 channels make 600, yet the message says 513. Channels are counted
         // across animations and loading stops at the first one over the limit.
         for (int a = 0; a < 2; ++a) {
           json anim = {{"samplers", {{{"input", t}, {"output", v}}}}, {"channels", json::array()}};
           for (int c = 0; c < 300; ++c)
             anim["channels"].push_back(
                 {{"sampler", 0}, {"target", {{"node", 0}, {"path", "scale"}}}});
           b.doc["animations"].push_back(anim);
         }
         return b.bytes();
       },
       "model declares 513 channels, over the limit of 512"},
      {"4,097 keyframes",
       [] {
         GlbBuilder b;
         b.skin({b.node()});
         // One key too many, with three floats for each key, so the counts of keys and values
         // agree.
         b.animation(
             {{0, "translation", std::vector<float>(4097, 0), std::vector<float>(3 * 4097, 0)}});
         return b.bytes();
       },
       "model declares 4097 keyframes, over the limit of 4096"},
      {"cubic spline channel of 4 keys and 12 outputs",
       [] {
         GlbBuilder b;
         b.skin({b.node()});
         // 36 floats are twelve 3-vectors, three for each of the four keys as a cubic spline
         // stores them. The loader wants one value per key, so 12 against 4 is refused.
         auto& a = b.animation({{0, "translation", {0, 1, 2, 3}, std::vector<float>(36, 0)}});
         a["samplers"][0]["interpolation"] = "CUBICSPLINE";
         return b.bytes();
       },
       "model is inconsistent: a channel has a different number of values than keyframes"},
      {"rotation output of 3-vectors",
       [] {
         GlbBuilder b;
         b.skin({b.node()});
         auto& a = b.animation({{0, "translation", {0}, {0, 0, 0}}});
         // The path is changed after the animation is built, which leaves 3-vectors where a
         // rotation needs four components.
         a["channels"][0]["target"]["path"] = "rotation";
         return b.bytes();
       },
       "model's rotation output is declared Vec3/F32, which is not 4 floats or normalised "
       "integers"},
      {"translation output of 16-bit integers",
       [] {
         GlbBuilder b;
         b.skin({b.node()});
         auto& a = b.animation({{0, "translation", {0}, {0, 0, 0}}});
         // One 3-vector for one key keeps the counts equal, so the component type decides.
         // Integers are accepted for rotations but not for translation or scale.
         a["samplers"][0]["output"] = b.u16s({1, 2, 3}, "VEC3", 3);
         return b.bytes();
       },
       "model's translation or scale output is declared Vec3/U16, which is not 3 floats"},
  };
  return cases;
}

TEST(ModelIngest, EachRefusalGivesItsExactText) {
  for (const Refusal& c : refusals()) {
    // All rows share one expectation line, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.file(), c.limits), c.text);
  }
}

TEST(ModelIngest, CapsAreInclusive) {
  // Exactly the byte cap: a valid file padded past its declared length still loads.
  Bytes at_cap = skinned_triangle(64).bytes();
  // The header still declares the original length, so the added zeros lie outside the container
  // and only the file size reaches the cap. The joint cap of 64 is met by the same file.
  at_cap.resize(kClientModelLimits.bytes);
  EXPECT_EQ(loaded(at_cap).skin.joints.size(), 64u);

  GlbBuilder many;
  // Nodes and animations reach their caps together. The animations have no channels but still
  // count as clips.
  for (int i = 0; i < 1024; ++i) many.node();
  for (int i = 0; i < 32; ++i)
    many.doc["animations"].push_back({{"channels", json::array()}, {"samplers", json::array()}});
  const Model m = loaded(many.bytes());
  EXPECT_EQ(m.clips.size(), 32u);

  GlbBuilder keys;
  keys.skin({keys.node()});
  // 4096 keys is the last accepted count; the refusal table covers 4097.
  keys.animation(
      {{0, "translation", std::vector<float>(4096, 0), std::vector<float>(3 * 4096, 0)}});
  EXPECT_EQ(loaded(keys.bytes()).clips[0].channels[0].times.size(), 4096u);

  GlbBuilder full;
  // Both totals land on their caps over two primitives: 65,535 + 1 = 65,536 vertices and 196,605 +
  // 3 = 196,608 indices.
  full.primitive({{"POSITION", full.floats(std::vector<float>(65'535 * 3, 0), "VEC3", 3)}},
                 full.u32s(std::vector<std::uint32_t>(196'605, 0), "SCALAR", 1));
  full.primitive({{"POSITION", full.positions(1)}}, full.u8s({0, 0, 0}, "SCALAR", 1));
  const Model f = loaded(full.bytes());
  EXPECT_EQ(f.vertices.size(), 65'536u);
  EXPECT_EQ(f.indices.size(), 196'608u);
}

// A header check is shown to pass by the refusal that comes from a later step, such as the missing
// binary chunk.
TEST(ModelIngest, HeaderEdgesPassTheirSteps) {
  // A JSON chunk reaching exactly to the end of the file passes; trailing padding passes.
  EXPECT_EQ(refusal(glb_container(GlbBuilder{}.doc.dump() + "   ", std::nullopt)),
            "model has no embedded binary chunk");
  // Declaring less than the file holds is left to the reader.
  Bytes shorter = GlbBuilder{}.bytes();
  // 40 is less than the file holds, which the length check lets through. Only the prefix is
  // compared, since the rest of the text belongs to the reader.
  set_word(shorter, 8, 40);
  EXPECT_TRUE(refusal(shorter).starts_with("model is not a readable .glb: ")) << refusal(shorter);
}

TEST(ModelIngest, JsonFaultsAreUnreadable) {
  const std::string prefix = "model is not a readable .glb: ";
  // The container itself is well formed and has a binary chunk, so what fails is the JSON text.
  const auto text_of = [](std::string json) {
    Bytes b = glb_container(json, Bytes{});
    return refusal(b);
  };
  EXPECT_TRUE(text_of("").starts_with(prefix + "parse error at line 1, column 1")) << text_of("");
  // A complete value followed by more text is a parse error as well.
  EXPECT_TRUE(text_of("{} x").starts_with(prefix + "parse error")) << text_of("{} x");
  // 128 levels are read; 129 are refused before anything deeper is built.
  const std::string deep = std::string(127, '[') + "{}" + std::string(127, ']');
  // 127 arrays around one object make exactly 128 levels. The parse succeeds, and the document is
  // then refused because its outermost value is an array.
  EXPECT_EQ(text_of(deep), prefix + "the document is not a JSON object");
  // One more bracket gives 129 levels, so the depth rule answers before the type of the outermost
  // value matters.
  const std::string deeper = std::string(128, '[') + "{}" + std::string(128, ']');
  EXPECT_EQ(text_of(deeper), prefix + "the JSON nests deeper than 128 levels");
  // Hostile: a million open brackets never recurse or build a million levels.
  EXPECT_EQ(text_of(std::string(1'000'000, '[')), prefix + "the JSON nests deeper than 128 levels");
}

TEST(ModelIngest, ThrowingReaderIsContained) {
  // The reader is passed in, so a test can make it throw. The bytes are a valid file because the
  // header checks run first and must let them reach the reader.
  const auto model = orrvik_core::model::ingest::load_with(
      GlbBuilder{}.bytes(), kClientModelLimits,
      [](std::span<const std::uint8_t>)
          -> std::expected<orrvik_core::model::gltf::Glb, std::string> {
        // The exception must come back as an error value. Its own text is not carried into the
        // message.
        throw std::runtime_error("boom");
      });
  // Fatal on purpose: reading the error of a result that holds a value is undefined.
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "model is not a readable .glb: the container parser panicked");
}

TEST(ModelIngest, ContainedLoadTurnsAFaultIntoParserPanicked) {
  // The caller's containment covers all of load; a valid file passes through unchanged.
  EXPECT_TRUE(orrvik_core::model::ingest::load_contained(GlbBuilder{}.bytes(), kClientModelLimits));
  // The message is checked on an error built by hand. It differs from the text for a throwing
  // reader, so the two levels of containment can be told apart.
  EXPECT_EQ(ModelError(ModelError::ParserPanicked{}).message(), "the model parser panicked");
}

// The checks on the raw JSON, one document per rule.
TEST(ModelChecks, ReferencesAndEnumerationsReportTheFirstFault) {
  using orrvik_core::model::ingest::verify_enumerations;
  using orrvik_core::model::ingest::verify_references;
  // References run before enumerations, as in a full load, and the first error ends the check.
  // Working on parsed JSON directly lets a row be an otherwise incomplete document.
  const auto first = [](const char* text) -> std::string {
    const json root = json::parse(text);
    if (auto r = verify_references(root); !r) return r.error().message();
    if (auto e = verify_enumerations(root); !e) return e.error().message();
    return "(passed)";
  };
  // Pairs a JSON document with the message it must give, or the pass marker.
  struct Row {
    const char* doc;
    const char* text;
  };
  // A range of 0..0 means the list is empty or missing. Values of the wrong kind, such as 0.0, -1,
  // 1.5 or the string "5126", pass here. In the row with POSITION 5 and NORMAL 6 the message names
  // 6, because the JSON library keeps object keys sorted and NORMAL comes first. The 40-character
  // attribute name is cut to 32 in its message.
  const Row rows[] = {
      {"[1]", "(passed)"},
      {"\"x\"", "(passed)"},
      {R"({"meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}]})",
       "model has primitive attribute index 0, outside 0..0"},
      {R"({"accessors": [{"count": 0, "bufferView": 9}]})",
       "model is inconsistent: an accessor declares no elements, which the format does not allow"},
      {R"({"accessors": [{"count": 0.0}]})", "(passed)"},
      {R"({"nodes": [{"mesh": -1}, {"mesh": 1.5}]})", "(passed)"},
      {R"({"accessors": [{"count": 1}], "meshes": [{"primitives": [{"attributes": {"POSITION": 5, "NORMAL": 6}}]}]})",
       "model has primitive attribute index 6, outside 0..1"},
      {R"({"nodes": [{}], "animations": [{"channels": [{"sampler": 0, "target": {"node": 0}}]}]})",
       "model has animation channel sampler index 0, outside 0..0"},
      {R"({"accessors": [{"count": 1, "sparse": {"indices": {"bufferView": 0}}}]})",
       "model has sparse indices bufferView index 0, outside 0..0"},
      {R"({"materials": [{"normalTexture": {"index": 2}}]})",
       "model has material texture index 2, outside 0..0"},
      {R"({"images": [{"bufferView": 1, "mimeType": "image/gif"}]})",
       "model has images[].bufferView index 1, outside 0..0"},
      {R"({"images": [{"mimeType": "image/gif"}]})",
       "model's image mimeType is declared image/gif, which is not a value the glTF "
       "format defines"},
      {R"({"accessors": [{"componentType": "5126"}]})", "(passed)"},
      {R"({"meshes": [{"primitives": [{"mode": 6}]}]})", "(passed)"},
      {R"({"meshes": [{"primitives": [{"mode": 7}]}]})",
       "model's primitive mode is declared 7, which is not a value the glTF format "
       "defines"},
      {R"({"meshes": [{"primitives": [{"attributes": {"TEXCOORD_12": 0}}]}], "accessors": [{"count": 1}]})",
       "(passed)"},
      {R"({"meshes": [{"primitives": [{"attributes": {"TEXCOORD_": 0}}]}], "accessors": [{"count": 1}]})",
       "model's primitive attribute is declared TEXCOORD_, which is not a semantic the glTF "
       "format defines"},
      {R"({"meshes": [{"primitives": [{"attributes": {"_CUSTOM": 0}}]}], "accessors": [{"count": 1}]})",
       "model's primitive attribute is declared _CUSTOM, which is not a semantic the glTF "
       "format defines"},
      {R"({"meshes": [{"primitives": [{"attributes": {"POSITIONPOSITIONPOSITIONPOSITIONPOSITION": 0}}]}], "accessors": [{"count": 1}]})",
       "model's primitive attribute is declared POSITIONPOSITIONPOSITIONPOSITION, which is not "
       "a semantic the glTF format defines"},
      {R"({"animations": [{"channels": [{"target": {"path": "weight"}}], "samplers": [{"interpolation": "cubic"}]}]})",
       "model's animation target path is declared weight, which is not a value the glTF "
       "format defines"},
      {R"({"samplers": [{"wrapT": 1}]})",
       "model's sampler wrap is declared 1, which is not a value the glTF format defines"},
  };
  // The document is printed on a mismatch, as the rows have no names.
  for (const Row& row : rows) EXPECT_EQ(first(row.doc), row.text) << row.doc;
}

TEST(ModelIngest, EmptyModelWithBinaryChunk) {
  const Model m = loaded(GlbBuilder{}.bytes());
  // An empty document with a binary chunk is valid and gives a model equal to a default one. The
  // same document without the chunk is refused.
  EXPECT_EQ(m, Model{});
}

TEST(ModelIngest, PrimitivesMergeIntoOneMesh) {
  GlbBuilder b;
  // The fourth vertex is used by no index but is kept. The next primitive's indices are therefore
  // shifted by 4, not 3, and 0, 1, 2 become 4, 5, 6.
  b.primitive({{"POSITION", b.positions(4)}}, b.u8s({0, 1, 2}, "SCALAR", 1));
  b.primitive({{"POSITION", b.positions(3)}}, b.u16s({0, 1, 2}, "SCALAR", 1));
  // A line strip beside them is skipped unchecked, integer positions and all.
  b.primitive({{"POSITION", b.u8s({1, 2, 3}, "VEC3", 3)}})["mode"] = 3;
  const Model m = loaded(b.bytes());
  EXPECT_EQ(m.vertices.size(), 7u);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6}));
  EXPECT_EQ(m.vertices[6].position, (std::array<float, 3>{2, 0, 0}));
}

TEST(ModelIngest, AttributesConvertAndDefault) {
  GlbBuilder b;
  const auto pos = b.positions(3);
  // The attribute is shorter than the positions, so the last vertex takes the default normal (0,
  // 1, 0) and the file is not refused.
  const auto normal = b.floats({1, 0, 0, 0, 0, 1}, "VEC3", 3);  // two of three
  const auto uv = b.u8s({255, 0, 51, 255, 0, 0}, "VEC2", 2);
  const auto weights = b.u16s({65535, 0, 0, 0, 0, 65535, 0, 0, 1, 2, 3, 4}, "VEC4", 4);
  // Indices of 200 and more would fail the range check against a skin. Without a skin that check
  // does not apply.
  const auto joints = b.u8s({200, 201, 202, 203, 0, 0, 0, 0, 9, 9, 9, 9}, "VEC4", 4);
  b.primitive({{"POSITION", pos},
               {"NORMAL", normal},
               {"TEXCOORD_0", uv},
               {"WEIGHTS_0", weights},
               {"JOINTS_0", joints}});
  const Model m = loaded(b.bytes());
  ASSERT_EQ(m.vertices.size(), 3u);
  EXPECT_EQ(m.vertices[1].normal, (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(m.vertices[2].normal, (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ(m.vertices[0].uv[0], 1.0f);
  // Texture coordinates and weights are scaled by a rounded reciprocal. The expected value repeats
  // that multiplication, since 51 / 255 may differ in the last bit and the comparison is exact.
  EXPECT_EQ(m.vertices[1].uv[0], 51 * (1.0f / 255.0f));
  EXPECT_EQ(m.vertices[0].weights, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_EQ(m.vertices[2].weights[3], 4 * (1.0f / 65535.0f));
  // No skin: every joint index is 0 whatever the file says.
  for (const auto& v : m.vertices) EXPECT_EQ(v.joints, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Without an index accessor the vertices are taken in order.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ModelIngest, ChildFirstJointsAreOrderedParentsFirst) {
  GlbBuilder b;
  const auto forearm = b.node({{"name", "forearm"}, {"translation", {0, -1, 0}}});
  // The name has 70 characters and the joint keeps 60. This node is the parent but is created
  // second and listed second in the skin.
  const auto upper = b.node({{"name", std::string(70, 'a')}, {"children", {forearm}}});
  b.skin({forearm, upper});
  b.animation({{forearm, "scale", {0, 2}, {1, 1, 1, 2, 2, 2}}}, "grow");

  const auto parsed = orrvik_core::model::gltf::parse(b.bytes());
  ASSERT_TRUE(parsed) << parsed.error();
  // The skin is read directly because the map from nodes to joints does not appear in the finished
  // model.
  const auto skin = orrvik_core::model::ingest::read_skin(parsed->document, *parsed->bin, 64);
  ASSERT_TRUE(skin);
  const auto& joints = skin->skin.joints;
  ASSERT_EQ(joints.size(), 2u);
  EXPECT_EQ(joints[0].name, std::string(60, 'a'));
  EXPECT_FALSE(joints[0].parent);
  EXPECT_EQ(joints[1].name, "forearm");
  EXPECT_EQ(joints[1].parent, std::optional<std::uint8_t>(0));
  EXPECT_EQ(joints[1].rest.translation, (std::array<float, 3>{0, -1, 0}));
  // The file gives no inverse bind matrices, so each joint gets the identity.
  EXPECT_EQ(joints[1].inverse_bind, orrvik_core::model::kIdentity);
  // The reordering swaps the two: the forearm, first in the file's list, becomes joint 1, and its
  // parent becomes joint 0.
  EXPECT_EQ(skin->node_joints, (std::map<std::size_t, std::uint8_t>{{forearm, 1}, {upper, 0}}));

  const Model m = loaded(b.bytes());
  ASSERT_EQ(m.clips.size(), 1u);
  EXPECT_EQ(m.clips[0].name, "grow");
  // The animation names the forearm's node, so the channel must go through the map. Using its
  // place in the skin's list would give 0.
  EXPECT_EQ(m.clips[0].channels[0].joint, 1);
  EXPECT_EQ(m.clips[0].duration, 2.0f);
}

TEST(ModelIngest, OnlyDirectLinksBetweenJointsMakeParents) {
  // upper -> group (not a joint) -> hand: the hand is a root; a second skin is ignored.
  GlbBuilder b;
  const auto hand = b.node({{"name", "hand"}});
  const auto group = b.node({{"children", {hand}}});
  const auto upper = b.node({{"name", "upper"}, {"children", {group}}});
  const auto other = b.node();
  // The group between the two joints is left out of the skin, which breaks the link from upper to
  // hand.
  b.skin({upper, hand});
  b.skin({other});
  const auto parsed = orrvik_core::model::gltf::parse(b.bytes());
  ASSERT_TRUE(parsed) << parsed.error();
  const auto skin = orrvik_core::model::ingest::read_skin(parsed->document, *parsed->bin, 64);
  ASSERT_TRUE(skin);
  ASSERT_EQ(skin->skin.joints.size(), 2u);
  // With no parents to sort by, the hand keeps its second place from the skin's list.
  EXPECT_FALSE(skin->skin.joints[1].parent);
  EXPECT_FALSE(skin->node_joints.contains(other));
}

TEST(ModelIngest, NodeListedTwiceMapsToItsLaterJoint) {
  GlbBuilder b;
  const auto n0 = b.node({{"name", "a"}});
  const auto n1 = b.node({{"name", "b"}});
  // The repeated node still yields a joint for each entry, three in all. The map can hold one
  // joint per node, and the later entry, index 2, replaces index 0.
  b.skin({n0, n1, n0});
  const auto parsed = orrvik_core::model::gltf::parse(b.bytes());
  ASSERT_TRUE(parsed);
  const auto skin = orrvik_core::model::ingest::read_skin(parsed->document, *parsed->bin, 64);
  ASSERT_TRUE(skin);
  EXPECT_EQ(skin->skin.joints.size(), 3u);
  EXPECT_EQ(skin->node_joints.at(n0), 2);
}

TEST(ModelIngest, NodeMatrixIsDecomposed) {
  GlbBuilder b;
  // Translation (1, 2, 3) × a quarter turn about +Y × scale (2, 2, 2).
  const float h = std::sqrt(0.5f);
  // The sixteen values are four columns. The first, (0, 0, -2), is where the turn sends the X
  // axis, and its length 2 is the scale. The last column carries the translation.
  b.node({{"matrix", {0, 0, -2, 0, 0, 2, 0, 0, 2, 0, 0, 0, 1, 2, 3, 1}}});
  b.skin({0});
  const Model m = loaded(b.bytes());
  const auto& rest = m.skin.joints[0].rest;
  EXPECT_EQ(rest.translation, (std::array<float, 3>{1, 2, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rest.scale[i], 2.0f, 1e-6f);
  // A quarter turn about Y has the half angle 45°, so y and w are both the square root of one
  // half.
  const std::array<float, 4> want{0, h, 0, h};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(rest.rotation[i], want[i], 1e-6f);
}

TEST(ModelIngest, ClipDurationsAndRotations) {
  GlbBuilder b;
  b.skin({b.node(), b.node()});
  b.node();  // not a joint
  // The unsorted times show that a channel's length is its last key, not its largest. The clip
  // takes the longest of its channels: max(1, 0.5) is 1, and the 9 seconds on the third node do
  // not count.
  b.animation({{0, "translation", {0, 3, 1}, std::vector<float>(9, 0)},
               {1, "translation", {0, 0.5f}, std::vector<float>(6, 0)},
               {2, "translation", {0, 9}, std::vector<float>(6, 0)}},
              "walk");
  // The last key is at -1, yet the duration stays at 0. This clip also has no name, which reads as
  // an empty string.
  b.animation({{0, "translation", {-2, -1}, std::vector<float>(6, 0)}});
  auto& rot = b.animation({{1, "rotation", {0}, {0, 0, 0, 1}}});
  // The float output is replaced by one 16-bit quaternion. It is scaled by dividing by 65535, and
  // the result is not normalised to unit length.
  rot["samplers"][0]["output"] = b.u16s({65535, 32768, 1, 0}, "VEC4", 4);
  auto& morph = b.animation({{0, "translation", {0, 5}, std::vector<float>(6, 0)}});
  // A morph weight channel has no joint property to drive, so it is dropped and its 5 seconds do
  // not count.
  morph["channels"][0]["target"]["path"] = "weights";
  const Model m = loaded(b.bytes());
  // The clip whose only channel was dropped is still in the list, so clip positions match the
  // file's animations.
  ASSERT_EQ(m.clips.size(), 4u);
  // Last times [0, 3, 1] contribute 1, not 3; the channel on a non-joint is dropped.
  EXPECT_EQ(m.clips[0].duration, 1.0f);
  EXPECT_EQ(m.clips[0].channels.size(), 2u);
  EXPECT_EQ(m.clips[1].duration, 0.0f);
  EXPECT_EQ(m.clips[1].name, "");
  EXPECT_EQ(m.clips[2].channels[0].values,
            (std::vector<float>{1.0f, 32768 / 65535.0f, 1 / 65535.0f, 0}));
  EXPECT_EQ(m.clips[2].channels[0].path, orrvik_core::model::ChannelPath::Rotation);
  EXPECT_TRUE(m.clips[3].channels.empty());
  EXPECT_EQ(m.clips[3].duration, 0.0f);
}

TEST(ModelIngest, UnreadableDataIsAbsent) {
  GlbBuilder b;
  b.skin({b.node()});
  const auto pos = b.positions(3);
  // Normals whose view lies past the binary chunk read as absent, so the default stands.
  const auto normal = b.floats({1, 0, 0, 1, 0, 0, 1, 0, 0}, "VEC3", 3);
  // The offset is 1,073,741,824, far past the end of the small binary chunk. An optional attribute
  // falls back to its default, while unreadable positions are refused.
  b.doc["bufferViews"][b.doc["accessors"][normal]["bufferView"].get<int>()]["byteOffset"] = 1u
                                                                                            << 30;
  // An inverse bind accessor without a buffer view: identity matrices.
  b.doc["accessors"].push_back({{"componentType", 5126}, {"type", "MAT4"}, {"count", 1}});
  // Points the skin at the accessor just added, the last one in the list.
  b.doc["skins"][0]["inverseBindMatrices"] = b.doc["accessors"].size() - 1;
  // Indices that do not fit in their view: the primitive is read without them.
  const auto indices = b.u8s({0, 1, 2}, "SCALAR", 1);
  // Three billion one-byte indices cannot fit in a view made for three. The primitive is then
  // taken as unindexed, which yields 0, 1, 2 from its vertex order.
  b.doc["accessors"][indices]["count"] = 3'000'000'000u;
  b.primitive({{"POSITION", pos}, {"NORMAL", normal}}, indices);
  const Model m = loaded(b.bytes());
  EXPECT_EQ(m.vertices[0].normal, (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ(m.skin.joints[0].inverse_bind, orrvik_core::model::kIdentity);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ModelIngest, UnusedSparseAccessorIsNotRefused) {
  GlbBuilder b;
  const auto pos = b.positions(3);
  // The second set of positions is marked sparse, but no primitive refers to it. The sparse rule
  // applies to accessors that are read, not to everything the file declares.
  b.doc["accessors"][b.positions(3)]["sparse"] = {{"count", 1}};
  b.primitive({{"POSITION", pos}});
  EXPECT_EQ(loaded(b.bytes()).vertices.size(), 3u);
}

}  // namespace model_ingest_test
