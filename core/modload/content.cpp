#include "core/modload/content.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <system_error>

#include "core/base/fileio.h"
#include "core/base/hash.h"
#include "core/base/processors.h"
#include "core/base/unicode.h"

namespace orrvik_core::content {
namespace {

namespace fs = std::filesystem;

ContentError read_error(fs::path path, std::error_code code) {
  return ContentError(content_error::Read{std::move(path)},
                      make_source(TextError(code.message())));
}

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

/// The last component of a path the way the path's parts are read: empty parts and "."
/// parts are passed over, so "a/b.png/." ends in "b.png". None when nothing is left or
/// the path ends in "..".
std::optional<std::string_view> last_name(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

/// True when `path` lies strictly below `root`, comparing component by component.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

/// The relative path of an extra the mod names, or none when it is missing, outside the
/// mod or not a regular file.
std::optional<fs::path> extra_file(const fs::path& dir, std::string_view extra) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = fs::canonical(root / slashes(extra), ec);
  if (ec || !inside(root, path)) return std::nullopt;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path.lexically_relative(root);
}

/// One file of a mod, read and hashed, or the reason it could not be.
struct LoadedFile {
  std::optional<ContentError> error;
  fileio::FileBytes bytes;
  ContentHash hash{};
};

/// A file the status pass let through: where it is and room for its bytes.
struct PendingFile {
  fs::path path;
  fileio::FileBytes room;
};

LoadedFile load_file(PendingFile& pending) {
  LoadedFile out;
  auto file = fileio::InputFile::open(pending.path);
  if (!file) {
    out.error = read_error(pending.path, file.error());
    return out;
  }
  // One byte past the limit is enough to see a file that grew after its status.
  auto read = file->read_into(pending.room, kMaxFileBytes + 1);
  if (!read) {
    out.error = read_error(pending.path, read.error());
  } else if (pending.room.size() > kMaxFileBytes) {
    const std::uint64_t size = std::max<std::uint64_t>(file->current_size(), pending.room.size());
    out.error = ContentError(content_error::FileTooLarge{pending.path, size});
  } else {
    out.hash = hash_bytes(pending.room);
    out.bytes = std::move(pending.room);
  }
  return out;
}

/// From this many bytes a mod's files are read and hashed on several threads.
constexpr std::uint64_t kParallelBytes = 8 << 20;
/// The most threads (the caller's included) that read one mod.
constexpr std::size_t kMaxReaders = 4;

/// Reads and hashes the files; with much to read, on up to `kMaxReaders` threads that take
/// the next file in turn. An exception on a helper thread is rethrown here.
std::vector<LoadedFile> load_files(std::vector<PendingFile>& files, std::uint64_t total) {
  std::vector<LoadedFile> loaded(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) loaded[i] = load_file(files[i]);
  };
  std::size_t readers = 1;
  if (total >= kParallelBytes) {
    readers = std::min({kMaxReaders, files.size(), orrvik_core::processors::available()});
  }
  std::vector<std::exception_ptr> failures(readers);
  {
    std::vector<std::jthread> helpers;
    for (std::size_t h = 1; h < readers; ++h) {
      try {
        helpers.emplace_back([&, h] {
          try {
            work();
          } catch (...) {
            failures[h] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others, and this one, do the work
      }
    }
    try {
      work();
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return loaded;
}

}  // namespace

namespace content_error {

std::string Read::message() const {
  return fmt::format("could not read `{}`", unicode::display_path(path));
}
std::string FileTooLarge::message() const {
  return fmt::format(
      "`{}` is {} bytes, over the {}-byte per-file limit. Shipping it would make every joining "
      "player download it before they could play.",
      unicode::display_path(path), size, kMaxFileBytes);
}
std::string ModTooLarge::message() const {
  return fmt::format("mod `{}` has {} bytes of content, over the {}-byte limit", mod_id, total,
                     kMaxModBytes);
}

}  // namespace content_error

ContentHash hash_bytes(std::span<const std::uint8_t> bytes) {
  return identity::labelled_hash(kContentLabel, bytes);
}

bool is_distributable(const fs::path& path) {
  static constexpr std::string_view kExtensions[] = {"png", "jpg", "jpeg", "ogg",
                                                     "wav", "glb", "gltf", "ttf",
                                                     "otf", "ttc", "json", "toml"};
  const auto name = last_name(path.native());
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name->substr(dot + 1));
  if (unicode::first_invalid_utf8(extension)) return false;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) !=
         std::end(kExtensions);
}

std::expected<void, ContentError> collect(const fs::path& root, const fs::path& dir,
                                          std::vector<fs::path>& list) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(read_error(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(read_error(dir, ec));
    const fs::path path = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(read_error(path, ec));
    if (fs::is_directory(status)) {
      ORRVIK_TRY(collect(root, path, list));
    } else if (fs::is_regular_file(status) && is_distributable(path)) {
      fs::path relative = path.lexically_relative(root);
      if (!relative.empty() && *relative.begin() != "..") list.push_back(std::move(relative));
    }
  }
  if (ec) return std::unexpected(read_error(dir, ec));
  return {};
}

std::string path_text(const fs::path& relative) {
  return slashes(unicode::lossy_utf8(relative.generic_string()));
}

std::expected<ContentHash, ContentError> ContentIndex::add_mod_with(
    std::string_view mod_id, const fs::path& dir, std::span<const std::string> extras) {
  std::vector<fs::path> files;
  ORRVIK_TRY(collect(dir, dir, files));
  for (const std::string& extra : extras) {
    auto relative = extra_file(dir, extra);
    if (relative && std::find(files.begin(), files.end(), *relative) == files.end()) {
      files.push_back(std::move(*relative));
    }
  }
  // Component by component, each name bytewise: independent of the listing's order. The
  // paths are distinct, so no order among equals is left to keep.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });

  // Every size is checked from the file's status before any byte is read; the files up
  // to the first refusal are then read. Their memory is set aside here, on this thread:
  // mapping calls made while other threads fault pages in stall them all.
  std::vector<PendingFile> pending;
  std::optional<ContentError> refused;
  std::uint64_t total = 0;
  for (const fs::path& relative : files) {
    fs::path path = dir / relative;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) {
      refused = read_error(path, ec);
      break;
    }
    if (size > kMaxFileBytes) {
      refused = ContentError(content_error::FileTooLarge{path, size});
      break;
    }
    total += size;
    if (total > kMaxModBytes) {
      refused = ContentError(content_error::ModTooLarge{std::string(mod_id), total});
      break;
    }
    // The size plus one byte: room to see a file that grew.
    pending.push_back({std::move(path), fileio::FileBytes::with_room(static_cast<std::size_t>(
                                            std::min(size, kMaxFileBytes) + 1))});
  }
  std::vector<LoadedFile> loaded = load_files(pending, total);

  std::vector<std::uint8_t> digest_input(mod_id.begin(), mod_id.end());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    // A file that failed to read ends the mod where reading one after another would.
    if (loaded[i].error) return std::unexpected(std::move(*loaded[i].error));
    const ContentHash& hash = loaded[i].hash;
    std::string text = path_text(files[i]);
    digest_input.insert(digest_input.end(), text.begin(), text.end());
    digest_input.insert(digest_input.end(), hash.begin(), hash.end());
    by_path.insert_or_assign(std::pair(std::string(mod_id), text), hash);
    if (!items.contains(hash)) {
      items.emplace(hash, ContentItem{hash, std::string(mod_id), std::move(text),
                                      std::move(loaded[i].bytes)});
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  const ContentHash digest = identity::labelled_hash(kModContentLabel, digest_input);
  mods.emplace_back(std::string(mod_id), digest);
  return digest;
}

std::optional<ContentHash> ContentIndex::hash_of(std::string_view mod_id,
                                                 std::string_view path) const {
  const auto found = by_path.find(std::pair(std::string(mod_id), slashes(path)));
  if (found == by_path.end()) return std::nullopt;
  return found->second;
}

std::uint64_t ContentIndex::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [hash, item] : items) total += item.bytes.size();
  return total;
}

}  // namespace orrvik_core::content
