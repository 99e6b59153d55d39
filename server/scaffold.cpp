/*
 * Writes a new mod directory from the built-in template, and separately checks one mod in a
 * temporary copy. `create` validates the id and the text fields before it touches the disk, claims
 * the directory with `mkdir`, then fills and writes the template files one by one, stopping at the
 * first failure. `check_alone` takes the mod's name from its path, has `scratch_dir` make the
 * temporary directory, fills it with `copy_tree`, runs the check and removes the copy. Neither
 * path calls the other.
 */
#include "server/scaffold.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>

#include "core/modload/manifest.h"
#include "core/base/unicode.h"

namespace orrvik_server::scaffold {
namespace {

namespace fs = std::filesystem;
using orrvik_core::unicode::append_utf8;
using orrvik_core::unicode::decode_at;

/// The upper case of one code point as text. Upper-casing that gives several characters
/// is listed here; the rest is the C.UTF-8 locale's simple mapping.
std::string upper_of(char32_t c) {
  // These cases need a table because `towupper_l` gives one code point for one, while U+00DF must
  // become the two letters "SS". `title_of` may run before the id is validated, so characters
  // outside ASCII can reach this.
  switch (c) {
    case U'\u00DF':
      return "SS";
    case U'\u0149':
      return "\u02BCN";
    case U'\uFB00':
      return "FF";
    case U'\uFB01':
      return "FI";
    case U'\uFB02':
      return "FL";
    case U'\uFB03':
      return "FFI";
    case U'\uFB04':
      return "FFL";
    case U'\uFB05':
    case U'\uFB06':
      return "ST";
    default:
      break;
  }
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return out;
  }
  char32_t upper = c;
  // The locale object belongs to this call, so the process's own locale plays no part. If it
  // cannot be made, the character stays as it is.
  if (locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}); utf8 != locale_t{}) {
    upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    freelocale(utf8);
  }
  append_utf8(out, upper);
  return out;
}

/// One line of text, not blank, and nothing that would end or escape the TOML and Lua
/// strings it is written into.
bool is_safe_field(std::string_view text) {
  if (orrvik_core::unicode::trim_white_space(text).empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto d = decode_at(text, at);
    const char32_t c = d.code_point;
    // Whole code points are tested, not bytes. U+00C9 is stored as C3 89, and 89 taken as a byte
    // would fall in the refused range 7F to 9F.
    if (c == U'"' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    at += d.length;
  }
  return true;
}

void replace_in_template(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. With the licence "MIT" the replacement equals the
  // text searched for, and resuming at `at` would find it again forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

/// The text of a filled template entry for `mod`.
std::string template_text(const TemplateFile& file, const NewMod& mod) {
  std::string text = orrvik_core::unicode::lossy_utf8(
      {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()});
  replace_in_template(text, "\r\n", "\n");
  replace_in_template(text, "{{MOD_ID}}", mod.id);
  replace_in_template(text, "{{MOD_NAME}}", mod.name);
  replace_in_template(text, "{{LICENSE}}", mod.license);
  replace_in_template(text, "SPDX-FileCopyrightText: Quorvane",
                      "SPDX-FileCopyrightText: " + mod.copyright);
  replace_in_template(text, "SPDX-License-Identifier: MIT",
                      "SPDX-License-Identifier: " + mod.license);
  return text;
}

/// Writes `bytes` to a new file at `path`; never opens something already there.
std::error_code write_new(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  // `write` may take only part of the bytes, so `done` moves on by what it took and the rest is
  // offered again. An empty text skips the loop and leaves the empty file that `open` made.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = {errno, std::generic_category()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  return error;
}

/// `dir` without trailing separators, so that "mods/abc/" names abc.
fs::path without_trailing_separators(const fs::path& dir) {
  // With the slash left on, `filename()` of "mods/abc/" would be empty. A lone "/" is kept, and
  // `check_alone` then refuses it because it has no name.
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

namespace scaffold_error {
std::string BadId::message() const {
  return fmt::format(
      "`{}` is not a mod id: lowercase letters, digits and underscores, starting with a letter",
      id);
}
std::string BadField::message() const {
  return fmt::format("the {} must be one line, not empty, with no double quote in it", field);
}
std::string Exists::message() const {
  return fmt::format("`{}` already exists; a template never overwrites",
                     orrvik_core::unicode::display_path(path));
}
std::string Write::message() const {
  return fmt::format("cannot write `{}`: {}", orrvik_core::unicode::display_path(path),
                     error.message());
}
}  // namespace scaffold_error

std::string title_of(std::string_view id) {
  std::string title;
  std::size_t start = 0;
  // For "my_mod" the pieces run from 0 to 2 and from 3 to 6; then `start` is 7 and the loop ends.
  // Doubled or outer underscores give empty pieces, which add no space: "_a__b" becomes "A B".
  while (start <= id.size()) {
    std::size_t end = id.find('_', start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view piece = id.substr(start, end - start);
    if (!piece.empty()) {
      if (!title.empty()) title += ' ';
      const auto first = decode_at(piece, 0);
      if (first.valid)
        title += upper_of(first.code_point);
      else
        title += piece.substr(0, first.length);
      title += piece.substr(first.length);
    }
    start = end + 1;
  }
  return title;
}

NewMod NewMod::with_defaults(std::string id, std::optional<std::string> name,
                             std::optional<std::string> license,
                             std::optional<std::string> copyright) {
  NewMod mod;
  // The order matters: the name is made before `id` is moved away, and the holder from the
  // finished name. "sky_farm" alone gives "Sky Farm" and "Sky Farm authors". An empty string
  // passed in counts as given, and `create` refuses it later.
  mod.name = name ? std::move(*name) : title_of(id);
  mod.copyright = copyright ? std::move(*copyright) : mod.name + " authors";
  mod.license = license ? std::move(*license) : "MIT";
  mod.id = std::move(id);
  return mod;
}

std::expected<fs::path, ScaffoldError> create(const NewMod& mod, const fs::path& into) {
  if (!orrvik_core::modload::manifest::is_valid_id(mod.id))
    return std::unexpected(scaffold_error::BadId{mod.id});
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"name", &mod.name}, {"licence", &mod.license}, {"copyright holder", &mod.copyright}};
  for (const auto& [field, value] : fields)
    if (!is_safe_field(*value))
      return std::unexpected(scaffold_error::BadField{std::string(field)});

  const fs::path dir = into / mod.id;
  struct stat seen {};
  // `lstat` does not follow links, so a dangling one counts as existing. Looking before `into` is
  // made means a refusal here leaves no new directories behind. If `lstat` fails for whatever
  // reason, the `mkdir` below decides.
  if (::lstat(dir.c_str(), &seen) == 0) return std::unexpected(scaffold_error::Exists{dir});
  std::error_code ec;
  if (fs::create_directories(into, ec); ec) return std::unexpected(scaffold_error::Write{into, ec});
  // Made here and nowhere else: whatever appears at the path in the meantime is refused,
  // never written through.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(scaffold_error::Exists{dir});
    return std::unexpected(scaffold_error::Write{dir, {errno, std::generic_category()}});
  }
  for (const TemplateFile& file : template_files()) {
    const fs::path path = dir / file.path;
    if (fs::create_directories(path.parent_path(), ec); ec)
      return std::unexpected(scaffold_error::Write{path.parent_path(), ec});
    const std::string text =
        file.filled
            ? template_text(file, mod)
            : std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    if (auto error = write_new(path, text))
      return std::unexpected(scaffold_error::Write{path, error});
  }
  return dir;
}

std::expected<void, std::error_code> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator entries(src, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::path target = dst / entries->path().filename();
    // The link itself is examined, so a link to a directory is not descended into. It goes to
    // `copy_file`, which refuses anything that does not lead to a regular file, and the whole copy
    // fails.
    const auto kind = entries->symlink_status(ec).type();
    if (ec) return std::unexpected(ec);
    if (kind == fs::file_type::directory) {
      if (auto copied = copy_tree(entries->path(), target); !copied) return copied;
    } else if (fs::copy_file(entries->path(), target, ec); ec) {
      return std::unexpected(ec);
    }
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops as if
  // finished; this test tells the two apart.
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<fs::path, std::string> scratch_dir(const fs::path& name) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot make a scratch directory: {}", ec.message()));
  // mkdtemp makes a new directory of our own (mode 0700, unique name): nothing already
  // there is ever removed or written through, and no other user can reach into it.
  std::string pattern = (temp / fmt::format("orrvik-create-mod-{}-{}-XXXXXX",
                                            orrvik_core::unicode::display_path(name), ::getpid()))
                            .native();
  // `mkdtemp` replaces the six X's in place, so `pattern` must be writable and afterwards holds
  // the real path.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("cannot make a scratch directory: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  return fs::path(pattern);
}

std::expected<checkmods::CheckReport, std::string> check_alone(const fs::path& dir) {
  const fs::path name = without_trailing_separators(dir).filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(
        fmt::format("`{}` has no name to check under", orrvik_core::unicode::display_path(dir)));
  const fs::path sandbox = ORRVIK_TRY(scratch_dir(name));
  // The lambda gathers a failed copy and the check's answer into one result, so the removal below
  // runs after either.
  auto result = [&]() -> std::expected<checkmods::CheckReport, std::string> {
    // The mod keeps its name one level down, because the check is given the directory that holds
    // it, where it is the only entry.
    if (auto copied = copy_tree(dir, sandbox / name); !copied)
      return std::unexpected(
          fmt::format("cannot copy the mod out to check it: {}", copied.error().message()));
    return checkmods::check(sandbox);
  }();
  std::error_code ec;
  fs::remove_all(sandbox, ec);  // ours alone, made above
  return result;
}

}  // namespace orrvik_server::scaffold
