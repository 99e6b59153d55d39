// Mod files for clients: the content hash that names a file's bytes, which files are
// sent, the walk that finds them, and the server's index of every distributable file of
// the loaded mods with a digest per mod.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileio.h"

namespace orrvik_core::content {

/// A content hash or a mod digest.
using ContentHash = std::array<std::uint8_t, 32>;

/// The label in front of a file's bytes in its content hash.
inline constexpr std::string_view kContentLabel = "orrvik:content:v1";
/// The label that starts a mod's digest.
inline constexpr std::string_view kModContentLabel = "orrvik:mod-content:v1";
/// The most bytes one indexed file may hold.
inline constexpr std::uint64_t kMaxFileBytes = 16'777'216;
/// The most bytes all indexed files of one mod may hold together.
inline constexpr std::uint64_t kMaxModBytes = 134'217'728;

namespace content_error {
/// A directory, a file's status or a file's bytes could not be read; the I/O error is the
/// source, not part of the text.
struct Read {
  std::filesystem::path path;
  std::string message() const;
};
/// A file is over `kMaxFileBytes`.
struct FileTooLarge {
  std::filesystem::path path;  // the mod directory joined with the file's relative path
  std::uint64_t size;          // bytes
  std::string message() const;
};
/// A mod's files together are over `kMaxModBytes`.
struct ModTooLarge {
  std::string mod_id;
  std::uint64_t total;  // the running total that went over
  std::string message() const;
};
}  // namespace content_error

struct ContentError
    : ErrorOf<content_error::Read, content_error::FileTooLarge, content_error::ModTooLarge> {
  using ErrorOf::ErrorOf;
};

/// BLAKE3 of `kContentLabel` followed by `bytes`.
ContentHash hash_bytes(std::span<const std::uint8_t> bytes);

/// Whether a file of this name is sent to clients: the last component has an extension
/// (after a dot that does not start the name) that is, lower-cased, one of png, jpg,
/// jpeg, ogg, wav, glb, gltf, ttf, otf, ttc, json, toml.
bool is_distributable(const std::filesystem::path& path);

/// Walks `dir` depth first (links and special files skipped, nothing filtered by name)
/// and appends the path relative to `root` of each distributable regular file.
/// Errors: Read with the directory that could not be listed, or with the entry whose
/// type could not be read.
[[nodiscard]] std::expected<void, ContentError> collect(const std::filesystem::path& root,
                                                        const std::filesystem::path& dir,
                                                        std::vector<std::filesystem::path>& list);

/// A file's relative path as the index names it: lossy UTF-8, components joined by "/",
/// backslashes turned into "/".
std::string path_text(const std::filesystem::path& relative);

/// One distinct content the index holds.
struct ContentItem {
  ContentHash hash{};
  std::string mod_id;               // the mod it was first indexed in
  std::string path;                 // the relative path text it was first indexed under
  fileio::FileBytes bytes;          // the whole file
};

/// The server's index of the loaded mods' files, built once at start-up.
struct ContentIndex {
  /// (mod id, mod digest), one per successful `add_mod_with`, in call order.
  std::vector<std::pair<std::string, ContentHash>> mods;
  /// Each distinct content once, under the first file indexed with it.
  std::map<ContentHash, ContentItem> items;
  /// (mod id, relative path text) to content hash, one entry per indexed file.
  std::map<std::pair<std::string, std::string>, ContentHash> by_path;

  /// Indexes the distributable files of the mod in `dir` and the `extras` (relative paths
  /// of any kind of file, such as HUD scripts; one that is missing, outside the mod or
  /// not a regular file is skipped) and returns the mod's digest. Each file's size is
  /// checked before it is read, and a read stops one byte past the limit.
  /// Errors: Read (the walk, a file's status or bytes), FileTooLarge, ModTooLarge. Files
  /// indexed before the error stay; the mod gets no entry in `mods`.
  [[nodiscard]] std::expected<ContentHash, ContentError> add_mod_with(
      std::string_view mod_id, const std::filesystem::path& dir,
      std::span<const std::string> extras);

  /// The content hash of a mod's file; backslashes in `path` count as "/", nothing else
  /// is normalised. None for an unknown mod or path.
  std::optional<ContentHash> hash_of(std::string_view mod_id, std::string_view path) const;

  /// The bytes of all distinct contents; content held once counts once.
  std::uint64_t total_bytes() const;
};

}  // namespace orrvik_core::content
