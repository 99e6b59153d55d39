// `game.register_model`, `register_sound`, `register_font`, `register_picture` and
// `content_hash`: the asset files clients receive, checked to lie inside the registering
// mod's directory, with the readers that turn their registries into records.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/modload/content.h"
#include "core/base/fileio.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

namespace fs = std::filesystem;

// Takes the asset declarations mods make from Lua, checks them and keeps them as plain tables in
// registry lists, which the `LuaVm` readers at the end later walk into C++ records. A registrar
// reads and checks its fields first and touches its list last, so a refused field or path leaves
// the list as it was. Models are updated in place when their id is already listed, while sounds,
// fonts and pictures are appended. Pictures and `content_hash` also go through `hash_mod_file`,
// which opens the file on disk and hashes its bytes. Field names written by the registrars must
// match the name arrays in the readers, since those strings are the link between the two halves.
constexpr std::size_t kMaxModels = 64;
constexpr std::size_t kMaxFonts = 8;
constexpr std::size_t kMaxPictures = 512;
constexpr float kMinScale = 0.01f;
constexpr float kMaxScale = 64.0f;

// `register_model` refuses a spec holding a key outside this list, so a new model field has to be
// added here as well as read below.
constexpr std::string_view kModelFields[] = {"id", "file", "scale", "texture"};

// spec[key] as text; `missing` when absent or not text. Errors: `missing`.
lua::Result<std::string> required_text(lua_State* L, int spec, std::string_view key,
                                       std::string_view missing) {
  ORRVIK_TRY(field(L, spec, key));
  auto text = lua::to_text(L, -1);
  // The text has been copied out by now, so popping before the test leaves the stack level on both
  // the good and the failing return.
  lua_pop(L, 1);
  if (!text) return lua::fail(std::string(missing));
  return std::move(*text);
}

// spec[key] as text, the conversion's error when absent or not text.
lua::Result<std::string> text_field(lua_State* L, int spec, std::string_view key) {
  ORRVIK_TRY(field(L, spec, key));
  std::string text = ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  return text;
}

// spec[key] as a 32-bit float, `absent` when nil. Errors: the conversion's.
lua::Result<float> number_field(lua_State* L, int spec, std::string_view key, float absent) {
  ORRVIK_TRY(field(L, spec, key));
  float value = absent;
  // Nil is tested before converting, so a missing key gives `absent` while a value of the wrong
  // kind is still an error. The Lua number is narrowed to 32 bits here, and limits are left to the
  // caller.
  if (!lua_isnil(L, -1)) value = static_cast<float>(ORRVIK_TRY(lua::to_number(L, -1)));
  lua_pop(L, 1);
  return value;
}

// The asset path rule with the registrar's name as context.
lua::Result<void> check_path(std::string_view context, std::string_view file) {
  // Only the verdict is passed on. The path the rule returns is dropped, so registrars store the
  // file text as the mod wrote it, whereas `hash_mod_file` uses the returned path.
  if (auto path = validate_mod_path(context, file); !path) return lua::fail(std::move(path).error());
  return {};
}

// Appends a new table of the text pairs to the registry list at `list`.
lua::Result<void> append_entry(
    lua_State* L, int list,
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  // The size is a hint of the texts plus two more fields: a sound passes three texts and then adds
  // gain and pitch variance, making five. A table that ends up with more fields, as a model does,
  // simply grows.
  ORRVIK_TRY(lua::new_table(L, 0, static_cast<int>(texts.size()) + 2));
  int entry = lua_gettop(L);
  for (const auto& [key, value] : texts) {
    ORRVIK_TRY(lua::push_text(L, value));
    ORRVIK_TRY(lua::set_field(L, entry, key));
  }
  // The list receives a second reference to the same table, so fields the caller sets on the entry
  // after this call also show in the list.
  lua_pushvalue(L, entry);
  ORRVIK_TRY(lua::append(L, list));
  return {};  // the entry stays on top for further fields
}

// The first entry of the list at `list` whose `id` is `id`; 0 when none. Pushes nothing.
lua::Result<int> find_entry(lua_State* L, int list, std::string_view id) {
  // The key string is pushed once and copied for each lookup, which saves making it again for all
  // entries. It stays below the loop's values and is popped on both ways out.
  ORRVIK_TRY(lua::push_text(L, "id"));
  int key = lua_gettop(L);
  auto count = static_cast<lua_Integer>(lua_rawlen(L, list));
  for (lua_Integer i = 1; i <= count; ++i) {
    lua_rawgeti(L, list, i);
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, key);
      // A raw get replaces the key copy with the value and runs no metamethod. Entry and value are
      // then on top, hence the pop of two below.
      lua_rawget(L, -2);
      auto other = lua::to_text(L, -1);
      lua_pop(L, 2);
      if (other && *other == id) {
        lua_pop(L, 1);
        return static_cast<int>(i);
      }
    } else {
      // An element that is not a table had no lookup done on it, so there is just the element
      // itself to pop.
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  // Lua lists count from 1, so 0 can never be a real position.
  return 0;
}

// Adds a model or overwrites the one with the same id. An overwritten entry keeps its place in the
// list, its `id` and the `mod_id` of the mod that first named it, while file, scale, texture and
// `file_mod` are taken from the new call.
lua::Result<int> register_model(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_model"));
  // Extra arguments are dropped so that the spec is the sole value, at index 1, and the pushes
  // below start from a known height.
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  if (auto key = unknown_key(L, 1, kModelFields))
    return lua::fail(fmt::format("register_model: unknown field `{}`", *key));
  std::string id = ORRVIK_TRY(required_text(L, 1, "id", "register_model: missing required field `id`"));
  // An id that already holds a colon is kept as written, which is what lets one mod name and
  // replace a model of another. A bare id is qualified with the calling mod.
  if (id.find(':') == std::string::npos) id = ORRVIK_TRY(qualify(mod_id, id));
  std::string file =
      ORRVIK_TRY(required_text(L, 1, "file", "register_model: missing required field `file`"));
  ORRVIK_TRY(check_path("register_model", file));
  float scale = ORRVIK_TRY(number_field(L, 1, "scale", 1.0f));
  // The finite test has to come first, because `std::clamp` hands a NaN straight back. So 0 and -3
  // become 0.01, 100 becomes 64, and infinity or NaN becomes 1.
  scale = std::isfinite(scale) ? std::clamp(scale, kMinScale, kMaxScale) : 1.0f;
  ORRVIK_TRY(field(L, 1, "texture"));
  // An empty optional means the spec gave no texture. It skips the checks below and later clears
  // the field in the entry.
  std::optional<std::string> texture;
  if (!lua_isnil(L, -1)) texture = ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  if (texture) {
    ORRVIK_TRY(check_path("register_model", *texture));
    if (!content::is_distributable(fs::path(*texture)))
      return lua::fail(fmt::format(
          "register_model: `texture` is an image file beside your mod, got `{}`. The client "
          "decodes PNG.",
          *texture));
  }

  ORRVIK_TRY(registry_table(L, vm::kModelsKey));
  int models = lua_gettop(L);
  int at = ORRVIK_TRY(find_entry(L, models, id));
  int entry = 0;
  if (at != 0) {
    lua_rawgeti(L, models, at);
    entry = lua_gettop(L);
  } else {
    // The limit is tested for new ids alone: with 64 models listed, a 65th id is refused, yet
    // registering one of the 64 again still works.
    if (lua_rawlen(L, models) >= kMaxModels)
      return lua::fail(fmt::format("register_model: a server may push at most {} models",
                                   kMaxModels));
    // Just the two fields that must survive a later overwrite are set here. The rest are written
    // below, in the code both branches share.
    ORRVIK_TRY(append_entry(L, models, {{"id", id}, {"mod_id", mod_id}}));
    entry = lua_gettop(L);
  }
  // The files are the writer's: a model another mod re-registers is read from its
  // directory, not from the directory of the mod that first named the id.
  ORRVIK_TRY(lua::push_text(L, mod_id));
  ORRVIK_TRY(lua::set_field(L, entry, "file_mod"));
  ORRVIK_TRY(lua::push_text(L, file));
  ORRVIK_TRY(lua::set_field(L, entry, "file"));
  lua_pushnumber(L, scale);
  ORRVIK_TRY(lua::set_field(L, entry, "scale"));
  // Setting nil removes the field, so registering a model again without `texture` drops the one it
  // had before instead of keeping it.
  if (texture)
    ORRVIK_TRY(lua::push_text(L, *texture));
  else
    lua_pushnil(L);
  ORRVIK_TRY(lua::set_field(L, entry, "texture"));
  return 0;
}

// Appends a sound without looking for an earlier one of the same id, so two calls with one id give
// two records, in call order.
lua::Result<int> register_sound(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_sound"));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  std::string id = ORRVIK_TRY(qualify(mod_id, ORRVIK_TRY(text_field(L, 1, "id"))));
  std::string file = ORRVIK_TRY(text_field(L, 1, "file"));
  ORRVIK_TRY(check_path("register_sound", file));
  float gain = ORRVIK_TRY(number_field(L, 1, "gain", 1.0f));
  float pitch_variance = ORRVIK_TRY(number_field(L, 1, "pitch_variance", 0.0f));
  ORRVIK_TRY(registry_table(L, vm::kSoundsKey));
  int sounds = lua_gettop(L);
  ORRVIK_TRY(append_entry(L, sounds, {{"id", id}, {"mod_id", mod_id}, {"file", file}}));
  int entry = lua_gettop(L);
  // `append_entry` takes text pairs only, so the two numbers are set afterwards on the entry it
  // left on top.
  lua_pushnumber(L, gain);
  ORRVIK_TRY(lua::set_field(L, entry, "gain"));
  lua_pushnumber(L, pitch_variance);
  ORRVIK_TRY(lua::set_field(L, entry, "pitch_variance"));
  return 0;
}

// Appends a font up to the limit. Ids are not compared, so the same id registered twice uses two
// of the eight places.
lua::Result<int> register_font(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_font"));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  std::string id = ORRVIK_TRY(qualify(mod_id, ORRVIK_TRY(text_field(L, 1, "id"))));
  std::string file = ORRVIK_TRY(text_field(L, 1, "file"));
  ORRVIK_TRY(check_path("register_font", file));
  ORRVIK_TRY(registry_table(L, vm::kFontsKey));
  int fonts = lua_gettop(L);
  if (lua_rawlen(L, fonts) >= kMaxFonts)
    return lua::fail(
        fmt::format("mod `{}`: a server may push at most {} fonts", mod_id, kMaxFonts));
  ORRVIK_TRY(append_entry(L, fonts, {{"id", id}, {"mod_id", mod_id}, {"file", file}}));
  return 0;
}

// Registers a picture and returns its content hash to the script as hex text. Unlike the other
// registrars it reads the file during the call, so a picture that is missing, too large or outside
// the mod fails here and is not listed.
lua::Result<int> register_picture(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_picture"));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  std::string file = ORRVIK_TRY(text_field(L, 1, "file"));
  auto hash = hash_mod_file(L, mod_id, "register_picture", file);
  if (!hash) return lua::fail(std::move(hash).error());
  ORRVIK_TRY(field(L, 1, "id"));
  // Without an `id` the file text serves as one, and either goes through `qualify`.
  std::string id = lua_isnil(L, -1) ? file : ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  id = ORRVIK_TRY(qualify(mod_id, id));
  ORRVIK_TRY(registry_table(L, vm::kPicturesKey));
  int pictures = lua_gettop(L);
  if (lua_rawlen(L, pictures) >= kMaxPictures)
    return lua::fail(
        fmt::format("mod `{}`: a server may push at most {} pictures", mod_id, kMaxPictures));
  ORRVIK_TRY(append_entry(L, pictures, {{"id", id}, {"mod_id", mod_id}, {"file", file}}));
  // The hash is pushed last because returning 1 hands the script the value on top of the stack.
  ORRVIK_TRY(lua::push_text(L, lua_vm::hex_bytes(*hash)));
  return 1;
}

// Gives a script the hash of one of its files, with the same checks as a picture. It takes the
// path as a plain first argument, adds nothing to a registry and does not call `check_open`.
lua::Result<int> content_hash(lua_State* L, const std::string& mod_id) {
  std::string file = ORRVIK_TRY(lua::to_text(L, 1));
  auto hash = hash_mod_file(L, mod_id, "content_hash", file);
  if (!hash) return lua::fail(std::move(hash).error());
  ORRVIK_TRY(lua::push_text(L, lua_vm::hex_bytes(*hash)));
  return 1;
}

// The mod's directory as `load_mod` recorded it; none when it cannot be read.
std::optional<std::string> mod_dir(lua_State* L, std::string_view mod_id) {
  // The condition below can stop after one, two or three pushes, so the height is saved and
  // restored rather than popped by count.
  int top = lua_gettop(L);
  std::optional<std::string> dir;
  if (lua::get_registry(L, vm::kModDirsKey) && lua_istable(L, -1) && lua::push_text(L, mod_id)) {
    lua_rawget(L, -2);
    dir = pop_text(L);
  }
  lua_settop(L, top);
  return dir;
}

// Compares whole path components, not text prefixes. With root `/m/a`, the path `/m/a/t/x.png`
// gives `t/x.png` and passes, `/m/ab/x.png` gives `../ab/x.png` and fails, and the root itself
// gives `.` and fails. The comparison never looks at the disk, so both paths must have their links
// resolved beforehand.
bool lies_inside(const fs::path& root, const fs::path& path) {
  auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

// Runs its checks from cheap to costly: the path text, the kind of file, the real location, then
// status and size, and reads the bytes last. Failures come back as text that starts with
// `context`, so the script sees which call was at fault.
std::expected<content::ContentHash, std::string> hash_mod_file(lua_State* L,
                                                               std::string_view mod_id,
                                                               std::string_view context,
                                                               std::string_view file) {
  auto relative = validate_mod_path(context, file);
  if (!relative) return std::unexpected(std::move(relative).error());
  auto dir = mod_dir(L, mod_id);
  if (!dir)
    return std::unexpected(
        fmt::format("{}: mod `{}` has no directory to read from", context, mod_id));
  fs::path joined = fs::path(*dir) / fs::path(*relative);
  if (!content::is_distributable(joined))
    return std::unexpected(fmt::format(
        "{}: `{}` is not a file clients are sent — a picture is a .png or .jpg", context, file));
  auto unreadable = [&](std::string_view reason) {
    return std::unexpected(fmt::format("{}: `{}` is not a file in mod `{}`'s directory: {}",
                                       context, file, mod_id, reason));
  };
  // A link may point anywhere: only a file whose real place is inside the mod is read.
  std::error_code ec;
  // The root is resolved too: if the mod's directory is itself reached through a link, comparing
  // its unresolved name with the file's real path would reject the mod's own files. The
  // `error_code` form reports a missing path instead of throwing.
  fs::path root = fs::canonical(fs::path(*dir), ec);
  if (ec) return unreadable(ec.message());
  fs::path real = fs::canonical(joined, ec);
  if (ec) return unreadable(ec.message());
  if (!lies_inside(root, real)) return unreadable("it lies outside the mod's directory");
  // Opens the resolved path that was just compared with the root, not the joined name the mod
  // gave.
  auto opened = fileio::InputFile::open(real);
  if (!opened) return unreadable(opened.error().message());
  // The size from the status decides before any byte is read, so a huge or endless file
  // (a device, a FIFO) costs nothing.
  if (!opened->regular()) return unreadable("not a regular file");
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(fmt::format("{}: `{}` is {} bytes, and a client takes at most {}",
                                       context, file, size, content::kMaxFileBytes));
  };
  if (opened->size() > content::kMaxFileBytes) return too_large(opened->size());
  // The file may grow after its size was taken, so the read is bounded as well. The one extra byte
  // tells a file of exactly the limit, which passes, from a longer one.
  auto bytes = opened->read_up_to(content::kMaxFileBytes + 1);
  if (!bytes) return unreadable(bytes.error().message());
  // The reported size is the larger of the current size and what was read, so the message never
  // names a number within the limit.
  if (bytes->size() > content::kMaxFileBytes)
    return too_large(std::max<std::uint64_t>(opened->current_size(), bytes->size()));
  return content::hash_bytes(*bytes);
}

lua::Result<void> install_model(lua_State* L, int game, std::string_view mod_id) {
  return install(L, game, mod_id, "register_model", &register_model);
}

// Installs the calls in turn and stops at the first failure. Only `install_play_sound` and
// `install_cues` receive the sound slot.
lua::Result<void> install_sound(lua_State* L, int game, std::string_view mod_id,
                                const ServiceSlot<sound::Access>& slot) {
  ORRVIK_TRY(install(L, game, mod_id, "register_sound", &register_sound));
  ORRVIK_TRY(install(L, game, mod_id, "register_font", &register_font));
  ORRVIK_TRY(install(L, game, mod_id, "register_picture", &register_picture));
  ORRVIK_TRY(install(L, game, mod_id, "content_hash", &content_hash));
  ORRVIK_TRY(lua_vm::install_play_sound(L, game, mod_id, slot));
  ORRVIK_TRY(install_hud_script(L, game, mod_id));
  return lua_vm::install_cues(L, game, mod_id, slot);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {
namespace {

using registration::RawKeys;

// Walks `registry` reading the three texts `names[0..3]` of each entry; `visit(texts,
// entry, keys)` for every entry that has all three; stops after `limit` records.
template <class F>
void walk_texts(lua_State* L, std::string_view registry, std::span<const std::string_view> names,
                std::size_t limit, F visit) {
  std::size_t taken = 0;
  registration::walk_sequence(L, registry, names, [&](int entry, const RawKeys& keys) {
    // The walk has no early stop here, so once the limit is reached the remaining entries are
    // passed over.
    if (taken >= limit) return;
    std::array<std::string, 3> texts;
    for (int i = 0; i < 3; ++i) {
      keys.get(L, entry, i);
      auto text = registration::pop_text(L);
      // An entry lacking one of the texts is dropped before `taken` rises, so it uses up none of
      // the limit.
      if (!text) return;
      texts[static_cast<std::size_t>(i)] = std::move(*text);
    }
    ++taken;
    // `texts` is made anew for each entry, so a visitor is free to move the strings out.
    visit(texts, entry, keys);
  });
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

}  // namespace

// The numbers 3, 4 and 5 below are positions in `kNames`, whose first three must stay the required
// texts because `walk_texts` reads those itself.
std::vector<vm::ModelFile> LuaVm::registered_models() const {
  lua_State* L = state();
  std::vector<vm::ModelFile> models;
  constexpr std::string_view kNames[] = {"id", "mod_id", "file", "scale", "texture", "file_mod"};
  walk_texts(L, vm::kModelsKey, kNames, kNoLimit,
             [&](auto& texts, int entry, const RawKeys& keys) {
               vm::ModelFile model{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                   1.0f, std::nullopt, {}};
               keys.get(L, entry, 3);
               model.scale = registration::pop_f32(L).value_or(1.0f);
               keys.get(L, entry, 4);
               model.texture = registration::pop_text(L);
               keys.get(L, entry, 5);
               // An entry without `file_mod` falls back to the mod that named the id.
               model.files_mod_id = registration::pop_text(L).value_or(model.mod_id);
               models.push_back(std::move(model));
             });
  return models;
}

// The fallbacks for gain and variance, 1 and 0, are the same ones `register_sound` uses for absent
// fields.
std::vector<vm::Sound> LuaVm::registered_sounds() const {
  lua_State* L = state();
  std::vector<vm::Sound> sounds;
  constexpr std::string_view kNames[] = {"id", "mod_id", "file", "gain", "pitch_variance"};
  walk_texts(L, vm::kSoundsKey, kNames, kNoLimit,
             [&](auto& texts, int entry, const RawKeys& keys) {
               keys.get(L, entry, 3);
               float gain = registration::pop_f32(L).value_or(1.0f);
               keys.get(L, entry, 4);
               float variance = registration::pop_f32(L).value_or(0.0f);
               sounds.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                 gain, variance});
             });
  return sounds;
}

// The limit of 8 repeats `kMaxFonts`. Raising that constant alone would accept fonts that this
// reader then leaves out.
std::vector<vm::Font> LuaVm::registered_fonts() const {
  std::vector<vm::Font> fonts;
  constexpr std::string_view kNames[] = {"id", "mod_id", "file"};
  walk_texts(state(), vm::kFontsKey, kNames, 8, [&](auto& texts, int, const RawKeys&) {
    fonts.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2])});
  });
  return fonts;
}

// The limit of 512 repeats `kMaxPictures`, and the two have to change together.
std::vector<vm::Picture> LuaVm::registered_pictures() const {
  std::vector<vm::Picture> pictures;
  constexpr std::string_view kNames[] = {"id", "mod_id", "file"};
  walk_texts(state(), vm::kPicturesKey, kNames, 512, [&](auto& texts, int, const RawKeys&) {
    pictures.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2])});
  });
  return pictures;
}

// The texts are placed by position, so the order in `kNames` has to follow the member order of
// `CueBinding`.
std::vector<vm::CueBinding> LuaVm::registered_bindings() const {
  std::vector<vm::CueBinding> bindings;
  constexpr std::string_view kNames[] = {"cue", "sound", "mod_id"};
  walk_texts(state(), vm::kBindingsKey, kNames, kNoLimit, [&](auto& texts, int, const RawKeys&) {
    bindings.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2])});
  });
  return bindings;
}

}  // namespace orrvik_core::script
