// The sound attribution list: grouping by mod, and what a headless toolkit frame draws.
#include "client/audio/attribution.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace client::audio {
namespace {

using orrvik_core::proto::SoundDef;

// An engaged `hash` is what counts as having a file. With `with_file` false it stays unset, and
// the list then flags the sound as "file missing".
SoundDef sound(std::string id, std::string mod, bool with_file = true) {
  SoundDef def;
  def.sound_id = std::move(id);
  def.sound_mod_id = std::move(mod);
  if (with_file) def.hash = orrvik_core::proto::Bytes32{};
  return def;
}

TEST(SoundAttribution, GroupsByModInOrderOfFirstAppearance) {
  const std::vector<SoundDef> table{sound("a:1", "a"), sound("b:1", "b"), sound("a:2", "a")};
  const auto groups = by_mod(table);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].mod_id, "a");
  // Groups hold pointers into `table`, not copies, so the table must outlive them. "a:2" joins the
  // first group although "b:1" stands between the two.
  EXPECT_EQ(groups[0].sounds, (std::vector<const SoundDef*>{&table[0], &table[2]}));
  EXPECT_EQ(groups[1].mod_id, "b");
  EXPECT_EQ(groups[1].sounds, (std::vector<const SoundDef*>{&table[1]}));
  // Mod ids compare as bytes.
  EXPECT_EQ(by_mod(std::vector{sound("x", "A"), sound("y", "a")}).size(), 2u);
  EXPECT_TRUE(by_mod({}).empty());
}

// One toolkit frame with no GPU: what the list logs as text, and the colours it paints.
class HeadlessFrame : public ::testing::Test {
 protected:
  // With no platform or renderer backend, the fixture supplies what a frame needs: a display size
  // and a built font atlas, which the texture call produces as a side effect. A null `IniFilename`
  // keeps window state from being read from or saved to disk.
  HeadlessFrame() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {1024, 768};
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessFrame() override { ImGui::DestroyContext(); }

  // The text the frame drew, and whether any vertex had `colour`.
  struct Drawn {
    std::string text;
    bool light_red = false;
  };
  // The open flag lives in the current window's storage, so it is set after `Begin` and before the
  // list is drawn. The "###" makes the ID ignore the text before it, so a changing count in the
  // title doesn't matter. Passing `open` as false leaves the stored flag alone, so a closed frame
  // has to come before an opened one in the same test.
  Drawn draw(std::span<const SoundDef> sounds, bool open) {
    ImGui::NewFrame();
    ImGui::SetNextWindowSize({800, 600});
    ImGui::Begin("settings");
    if (open) ImGui::GetStateStorage()->SetInt(ImGui::GetID("###sound-attribution"), 1);
    ImGui::LogToBuffer();
    client::draw_sound_attribution(sounds);
    // Copied here because `LogFinish` clears the buffer.
    Drawn drawn{GImGui->LogBuffer.c_str()};
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    for (const ImDrawList* list :
         std::span(ImGui::GetDrawData()->CmdLists, ImGui::GetDrawData()->CmdListsCount)) {
      for (const ImDrawVert& v : list->VtxBuffer) {
        // All four channels must match exactly; one such vertex in any draw list is enough.
        drawn.light_red = drawn.light_red || v.col == IM_COL32(255, 128, 128, 255);
      }
    }
    return drawn;
  }
};

TEST_F(HeadlessFrame, TheTitleCountsSoundsAndTheHeaderStartsClosed) {
  const std::vector<SoundDef> table{sound("m:a", "m"), sound("m:b", "m"), sound("m:c", "m")};
  const Drawn closed = draw(table, false);
  EXPECT_NE(closed.text.find("sounds (3)"), std::string::npos) << closed.text;
  EXPECT_EQ(closed.text.find("m:a"), std::string::npos);
  const Drawn none = draw({}, true);
  EXPECT_NE(none.text.find("sounds \u2014 none; this server's mods make no noise"),
            std::string::npos)
      << none.text;
}

TEST_F(HeadlessFrame, OpenedItListsEachModsSoundsAndFlagsMissingFiles) {
  const std::vector<SoundDef> table{sound("a:hum", "a"), sound("b:ping", "b", false),
                                    sound("a:buzz", "a")};
  const Drawn drawn = draw(table, true);
  const auto at = [&](std::string_view s) { return drawn.text.find(s); };
  ASSERT_NE(at("a:hum"), std::string::npos) << drawn.text;
  // "a:buzz" is last in the table but is drawn before "b:ping", since mod a's group comes first.
  EXPECT_LT(at("a:hum"), at("a:buzz"));
  EXPECT_LT(at("a:buzz"), at("b:ping"));
  EXPECT_LT(at("b:ping"), at("file missing"));
  // Searching from one past the first match shows that the flag appears once, for "b:ping" alone.
  EXPECT_EQ(drawn.text.find("file missing", at("file missing") + 1), std::string::npos);
  EXPECT_TRUE(drawn.light_red);
  // Every sound with its file: nothing in light red.
  const Drawn complete = draw(std::vector{sound("a:hum", "a")}, true);
  EXPECT_EQ(complete.text.find("file missing"), std::string::npos);
  EXPECT_FALSE(complete.light_red);
}

}  // namespace
}  // namespace client::audio
