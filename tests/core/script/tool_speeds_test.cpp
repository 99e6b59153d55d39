// Resolving tools' speed tables into speeds per material: tag maxima, names overriding
// tags, keys naming nothing, and the warning for a tag no block carries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/script/lua_vm/records.h"

namespace orrvik_core::script::vm {
namespace {

// Sets only the id and the tags; the other rules keep their defaults.
BlockRules block(std::string id, std::vector<std::string> tags) {
  BlockRules rules;
  rules.id = std::move(id);
  rules.tags = std::move(tags);
  return rules;
}

// The speeds are a vector of pairs, so the order of the keys is the order written in the test.
Tool tool(std::string id, std::vector<std::pair<std::string, float>> speeds) {
  Tool t;
  t.id = std::move(id);
  t.speeds = std::move(speeds);
  return t;
}

class ToolSpeeds : public ::testing::Test {
 protected:
  // The ids follow the order of registration, and the tests below hard-code them as 2, 3 and 4.
  // Adding or moving a name here changes the expected maps.
  void SetUp() override {
    for (const char* name : {"m:granite", "m:marble", "m:dirt"})
      ASSERT_TRUE(materials_.register_name(name));
  }
  material::Registry materials_;  // granite 2, marble 3, dirt 4
  // `m:ghost` makes `spooky` a tag that some block carries, so using it raises no warning, though
  // it has no material to give a speed to.
  std::vector<BlockRules> rules_ = {block("m:granite", {"stone", "hard"}),
                                    block("m:marble", {"stone"}), block("m:dirt", {"soil"}),
                                    block("m:ghost", {"spooky"})};  // no material id
};

TEST_F(ToolSpeeds, NamesOverrideTagsAndTheFastestTagWins) {
  std::vector<Tool> tools = {
      tool("m:pick", {{"m:granite", 0.5f}, {"#stone", 2.0f}}),
      tool("m:drill", {{"#hard", 3.0f}, {"#stone", 1.0f}}),
      tool("m:drill2", {{"#stone", 1.0f}, {"#hard", 3.0f}}),
      tool("m:odd", {{"#stone", std::numeric_limits<float>::quiet_NaN()},
                     {"#hard", 5.0f},
                     {"m:nothing", 9.0f},
                     {"", 7.0f},
                     {"#spooky", 4.0f}}),
      tool("m:bare", {}),
  };
  log::Capture capture;
  auto speeds = resolve_tool_speeds(tools, rules_, materials_);
  using Speeds = std::map<MaterialId, float>;
  // Granite carries `stone` as well, but its own name gives 0.5 and that wins over the faster 2.0
  // of the tag. Marble has only the tag.
  EXPECT_EQ(speeds.at("m:pick"), (Speeds{{2, 0.5f}, {3, 2.0f}}));
  // The two drills list the same tags in opposite order and must agree: granite takes the larger
  // of 3.0 and 1.0 either way.
  EXPECT_EQ(speeds.at("m:drill"), (Speeds{{2, 3.0f}, {3, 1.0f}}));
  EXPECT_EQ(speeds.at("m:drill2"), (Speeds{{2, 3.0f}, {3, 1.0f}}));
  const auto& odd = speeds.at("m:odd");
  EXPECT_EQ(odd.at(2), 5.0f);  // a speed that is not a number yields to the other
  EXPECT_TRUE(std::isnan(odd.at(3)));
  // The unknown name, the empty key and the tag of the block without a material add no entries and
  // no warnings.
  EXPECT_EQ(odd.size(), 2u);
  // A tool without speeds still gets an entry, an empty one; at() would throw if it were missing.
  EXPECT_TRUE(speeds.at("m:bare").empty());
  EXPECT_EQ(capture.count("register_tool: speeds names a tag no block carries"), 0u);
}

TEST_F(ToolSpeeds, ATagNoBlockCarriesIsWarnedAboutAndSkipped) {
  std::vector<Tool> tools = {tool("m:pick", {{"#metal", 9.0f}, {"m:dirt", 2.0f}})};
  log::Capture capture;
  auto speeds = resolve_tool_speeds(tools, rules_, materials_);
  EXPECT_EQ(speeds.at("m:pick"), (std::map<MaterialId, float>{{4, 2.0f}}));
  // The tag is logged without its `#`, and the mod id is the part of the tool's id before the
  // colon. The other key of the tool still resolves.
  EXPECT_EQ(capture.count("register_tool: speeds names a tag no block carries; ignored "
                          "mod_id=m tool=m:pick tag=metal"),
            1u);
}

}  // namespace
}  // namespace orrvik_core::script::vm
