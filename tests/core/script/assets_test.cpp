// Models, sounds, fonts and pictures: fields, limits and refusals, the content hash of a
// mod file (checked against an independently computed BLAKE3), and the rule that only a
// regular file inside the mod's directory is read, by its size first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

namespace fs = std::filesystem;
using testing::RegistrationFixture;

// BLAKE3 of "orrvik:content:v1" followed by "picture bytes", computed apart from this
// code base.
constexpr std::string_view kPictureHash =
    "edd17373bb90df146fa0d9343e1bfc8e3b08b79af5be3c45853e25ab1a20b0ad";

// Mod `m` owns three real files and `n` owns none. The text of `pic.png` must stay byte for byte
// what `kPictureHash` was computed from, and `notes.txt` is there for its extension, which the
// hash function refuses. `dir_` lets a test put further files beside them.
class AssetsTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", "", {{"pic.png", "picture bytes"}, {"a.ogg", "sound"},
                               {"notes.txt", "text"}}));
    ASSERT_TRUE(load("n", ""));
    dir_ = root_ / "m";
  }

  fs::path dir_;
};

TEST_F(AssetsTest, ModelsReplaceByIdAndClampTheScale) {
  // The key `[1]` is let through, while an unknown name such as `colour` is refused further down,
  // so the check for unknown fields concerns string keys.
  EXPECT_EQ(run("m", "game.register_model{id = 'cow', file = 'cow.glb', scale = 2, "
                     "texture = 'cow.png', [1] = 'x'}"),
            "ok: nil");
  EXPECT_EQ(run("m", "game.register_model{id = 'pig', file = 'pig.glb'}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_model{id = 'cow', file = 'cow2.glb'}"), "ok: nil");
  // Another mod re-registering keeps the id's owner and place but brings its own files.
  EXPECT_EQ(run("n", "game.register_model{id = 'm:pig', file = 'p.glb', texture = 'p.ogg'}"),
            "ok: nil");
  auto models = vm_->registered_models();
  ASSERT_EQ(models.size(), 2u);
  // The second `cow` replaced the whole record: scale 2 and the texture of the first call are
  // gone, back to 1.0 and no texture. It also kept its place before `pig`.
  EXPECT_EQ(models[0], (vm::ModelFile{"m:cow", "m", "cow2.glb", 1.0f, std::nullopt, "m"}));
  EXPECT_EQ(models[1], (vm::ModelFile{"m:pig", "m", "p.glb", 1.0f, "p.ogg", "n"}));

  // Finite scales are held to 0.01 to 64, so 0 and -3 both give 0.01 and 100 gives 64. NaN and
  // infinity are not clamped but fall back to 1.0, the same value as a missing scale.
  const std::pair<const char*, float> scales[] = {
      {"0", 0.01f}, {"-3", 0.01f}, {"100", 64.0f}, {"0/0", 1.0f}, {"1/0", 1.0f}, {"nil", 1.0f}};
  for (const auto& [scale, want] : scales) {
    ASSERT_EQ(run("m", std::string("game.register_model{id = 'cow', file = 'c.glb', scale = ") +
                           scale + "}"),
              "ok: nil");
    EXPECT_EQ(vm_->registered_models()[0].scale, want) << scale;
  }

  // The row `{colour = 1}` also lacks `id` and `file`, yet the unknown field is what gets
  // reported, which fixes the order of the checks.
  const std::pair<const char*, const char*> refusals[] = {
      {"{id = 'x', file = 'x.glb', colour = 1}", "register_model: unknown field `colour`"},
      {"{colour = 1}", "register_model: unknown field `colour`"},
      {"{file = 'x.glb'}", "register_model: missing required field `id`"},
      {"{id = 'x'}", "register_model: missing required field `file`"},
      {"{id = 'cow', file = 'x.glb', texture = 'x.txt'}",
       "register_model: `texture` is an image file beside your mod, got `x.txt`. The client "
       "decodes PNG."},
      {"{id = 'x', file = '../x.glb'}",
       "register_model: path `../x.glb` escapes the mod directory. Paths are relative to your "
       "mod's own directory."},
      {"{id = 'x', file = 'x.glb', texture = '/t.png'}",
       "register_model: path `/t.png` is absolute. Paths are relative to your mod's own "
       "directory."},
  };
  for (const auto& [spec, want] : refusals)
    EXPECT_EQ(run("m", std::string("game.register_model") + spec), want) << spec;

  // `cow` and `pig` already count, so the 62 ids from `k2` to `k63` bring the total to exactly 64.
  for (int i = 2; i < 64; ++i)
    ASSERT_EQ(run("n", "game.register_model{id = 'k" + std::to_string(i) + "', file = 'k.glb'}"),
              "ok: nil");
  EXPECT_EQ(run("n", "game.register_model{id = 'one_more', file = 'k.glb'}"),
            "register_model: a server may push at most 64 models");
  // At the limit a known id can still be registered again, because replacing `n:k9` adds no model.
  EXPECT_EQ(run("n", "game.register_model{id = 'k9', file = 'k2.glb'}"), "ok: nil");
  EXPECT_EQ(vm_->registered_models().size(), 64u);
}

TEST_F(AssetsTest, SoundsAndFonts) {
  // `volume` is not a known field and is ignored, so the gain stays at 1.0. Models refuse such a
  // field; sounds do not.
  EXPECT_EQ(run("m", "game.register_sound{id = 'ding', file = 'a.ogg', volume = 3}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_sound{id = 'ding', file = 'b.ogg', gain = '0.5', "
                     "pitch_variance = 0.25}"),
            "ok: nil");
  // Two sounds under one id are both kept, in call order, where a model would have been replaced.
  // The string '0.5' was read as a number.
  EXPECT_EQ(vm_->registered_sounds(),
            (std::vector<vm::Sound>{{"m:ding", "m", "a.ogg", 1.0f, 0.0f},
                                    {"m:ding", "m", "b.ogg", 0.5f, 0.25f}}));
  EXPECT_EQ(run("m", "game.register_sound{id = 'x', file = '../../etc/passwd'}"),
            "register_sound: path `../../etc/passwd` escapes the mod directory. Paths are "
            "relative to your mod's own directory.");
  EXPECT_NE(run("m", "game.register_sound{id = 'x', file = 'a.ogg', gain = {}}"), "ok: nil");
  EXPECT_NE(run("m", "game.register_sound{file = 'a.ogg'}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_sound{id = 'other:x', file = 'a.ogg'}"),
            "mod `m` may not register into namespace `other`: a mod owns only its own id as a "
            "namespace");

  // The limit of 8 fonts is shared by the whole server: `m` uses it up, and the very first font of
  // `n` is refused.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(run("m", "game.register_font{id = 'f" + std::to_string(i) + "', file = 'f.ttf'}"),
              "ok: nil");
  EXPECT_EQ(run("n", "game.register_font{id = 'f', file = 'f.ttf'}"),
            "mod `n`: a server may push at most 8 fonts");
  // The limit is already reached here, so getting the path error shows that the path is checked
  // before the count.
  EXPECT_EQ(run("m", "game.register_font{id = 'g', file = '/f.ttf'}"),
            "register_font: path `/f.ttf` is absolute. Paths are relative to your mod's own "
            "directory.");
  EXPECT_EQ(vm_->registered_fonts().size(), 8u);
  EXPECT_TRUE(vm_->registered_bindings().empty());
  close_registration();
  for (const char* call : {"game.register_sound{id = 'a', file = 'a.ogg'}",
                           "game.register_font{id = 'a', file = 'a.ttf'}",
                           "game.register_model{id = 'a', file = 'a.glb'}",
                           "game.register_picture{file = 'pic.png'}"})
    EXPECT_EQ(run("m", call), "mod `m`: registration is closed") << call;
}

// Registering a picture returns the same hash that `content_hash` computes on demand. Only
// registering lists the picture: hashing `a.ogg` leaves no entry behind. The hash is 64 characters
// long, and it can still be asked for once registration is closed.
TEST_F(AssetsTest, PicturesAnswerTheContentHash) {
  EXPECT_EQ(run("m", "game.register_picture{file = 'pic.png'}"),
            "ok: " + std::string(kPictureHash));
  EXPECT_EQ(eval("m", "game.content_hash('pic.png')"), kPictureHash);
  EXPECT_EQ(eval("m", "#game.content_hash('a.ogg')"), "64");
  EXPECT_EQ(vm_->registered_pictures(),
            (std::vector<vm::Picture>{{"m:pic.png", "m", "pic.png"}}));
  close_registration();
  EXPECT_EQ(eval("m", "game.content_hash('pic.png')"), kPictureHash);
}

TEST_F(AssetsTest, OnlyRegularFilesInsideTheModAreRead) {
  // `link.png` leads to an ordinary, readable file, so its refusal can only come from where it
  // lies.
  fs::create_directories(root_ / "outside");
  temp_.write("outside/secret.png", "secret");
  fs::create_symlink(root_ / "outside" / "secret.png", dir_ / "link.png");
  // `/dev/zero` never ends, so reading it to the end would not return.
  fs::create_symlink("/dev/zero", dir_ / "zero.png");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The kind of
  // file must therefore be known before it is opened.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  {
    // Each stream is a temporary that closes at the end of its statement, so the byte is on disk
    // before the file is resized. 16777216 is 16 * 1024 * 1024, which makes `max.png` exactly the
    // limit and `huge.png` one byte more.
    std::ofstream(dir_ / "huge.png").put('x');
    fs::resize_file(dir_ / "huge.png", 16'777'217);  // sparse: nothing to read quickly
    std::ofstream(dir_ / "max.png").put('x');
    fs::resize_file(dir_ / "max.png", 16'777'216);
  }
  std::string outside = "is not a file in mod `m`'s directory: it lies outside the mod's "
                        "directory";
  const std::pair<const char*, std::string> cases[] = {
      {"link.png", "content_hash: `link.png` " + outside},
      {"../outside/secret.png",
       "content_hash: path `../outside/secret.png` escapes the mod directory. Paths are "
       "relative to your mod's own directory."},
      {"zero.png", "content_hash: `zero.png` " + outside},
      {"fifo.png", "content_hash: `fifo.png` is not a file in mod `m`'s directory: not a "
                   "regular file"},
      {"huge.png", "content_hash: `huge.png` is 16777217 bytes, and a client takes at most "
                   "16777216"},
      {"notes.txt", "content_hash: `notes.txt` is not a file clients are sent — a picture is a "
                    ".png or .jpg"},
      {"", "content_hash: path `` is empty. Paths are relative to your mod's own directory."},
  };
  // The limit of two seconds covers the refusals only. `max.png`, which really is read and hashed,
  // comes after the measurement so that a slow disk cannot fail it.
  auto started = std::chrono::steady_clock::now();
  for (const auto& [file, want] : cases)
    EXPECT_EQ(run("m", std::string("game.content_hash('") + file + "')"), want) << file;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(run("m", "game.register_picture{file = 'huge.png'}"),
            "register_picture: `huge.png` is 16777217 bytes, and a client takes at most "
            "16777216");
  // Only the start of the message is compared; the reason after the colon is left open.
  auto missing = run("m", "game.content_hash('none.png')");
  EXPECT_TRUE(missing.starts_with("content_hash: `none.png` is not a file in mod `m`'s "
                                  "directory: "))
      << missing;
  EXPECT_EQ(eval("m", "#game.content_hash('max.png')"), "64");
  // Neither the refused `register_picture` nor any of the `content_hash` calls may have listed a
  // picture.
  EXPECT_TRUE(vm_->registered_pictures().empty());
}

}  // namespace
}  // namespace orrvik_core::script
