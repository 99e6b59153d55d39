// The content cache: the assets servers send (textures, pictures, models, sounds, fonts,
// HUD scripts), one file each in one folder, named by the hex of their content hash. An
// asset fetched once serves every later world that uses the same bytes, and every read
// hashes the file again, so a damaged or altered file is never handed out.
//
// No state but the folder's path, an optional write limit that a cache's copies share (an
// atomic count, no lock) and an optional size limit of the folder (the bytes it holds and
// the items in use, under a mutex): the network task's threads use one cache at once. Each
// store writes a temporary file of its own ("<hex>.partial.XXXXXX", created exclusively)
// and renames it into place, so readers see a whole item or none.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileio.h"
#include "core/modload/content.h"

namespace client::cache {

using orrvik_core::content::ContentHash;

/// The most bytes one item may hold.
inline constexpr std::uint64_t kMaxItemBytes = 16'777'216;
/// The most bytes one connection may store: what a server sends one connection at most.
inline constexpr std::uint64_t kMaxSessionWriteBytes = 536'870'912;
/// What a trim leaves at most, as a share of the size limit: room for a few items before the
/// folder is listed again.
inline constexpr std::uint64_t kTrimTargetPercent = 90;

namespace cache_error {
/// The folder or a file of it failed; the operating-system error is the source.
struct Io {
  std::filesystem::path path;  // the folder or file concerned
  std::string message() const;
};
/// The bytes offered do not hash to the hash they were stored under.
struct HashMismatch {
  std::string message() const;
};
/// The bytes offered are over `kMaxItemBytes`.
struct TooLarge {
  std::uint64_t len;  // bytes offered
  std::string message() const;
};
/// Storing the bytes would pass the write limit of this cache.
struct OverWriteLimit {
  std::uint64_t limit;  // bytes the cache's copies may store in all
  std::string message() const;
};
}  // namespace cache_error

struct CacheError : orrvik_core::ErrorOf<cache_error::Io, cache_error::HashMismatch,
                                         cache_error::TooLarge, cache_error::OverWriteLimit> {
  using ErrorOf::ErrorOf;
};

class ContentCache {
 public:
  /// Opens the cache in `dir`, creating it and its missing parents.
  /// Errors: Io with `dir`.
  [[nodiscard]] static std::expected<ContentCache, CacheError> open(std::filesystem::path dir);

  /// The item's bytes when its file is there, at most `kMaxItemBytes` long and hashes to
  /// `hash`; nothing otherwise. An oversized file is deleted; a file that does not match
  /// its hash is deleted with a warning.
  std::optional<orrvik_core::fileio::FileBytes> get(const ContentHash& hash) const;

  /// The cache over the same folder, through which (and through its copies) at most
  /// `bytes` are stored in all: one connection's, so a server cannot fill the disk.
  ContentCache with_write_limit(std::uint64_t bytes) const;

  /// The cache over the same folder whose items hold at most about `bytes` in all: a store
  /// that passes it removes the least recently used items (read or stored longest ago)
  /// until at most `kTrimTargetPercent` of it is left, never an item read or stored
  /// through this cache or its copies (those of the connection using them). A write limit
  /// taken later keeps the size limit.
  ContentCache with_size_limit(std::uint64_t bytes) const;

  /// Removes the least recently used items, never one of `keep`, until their bytes are at
  /// most `most` or only kept items are left; answers the bytes left. Files that are not
  /// items (temporary files of stores in progress) are left alone and not counted.
  std::uint64_t trim(std::uint64_t most, const std::set<ContentHash>& keep) const;

  /// Whether item `hash` has a file of at most `kMaxItemBytes`, without reading it: `get`
  /// still checks its bytes.
  bool holds(const ContentHash& hash) const;

  /// Stores `bytes` as the item `hash`, replacing a file already there.
  /// Errors: TooLarge, HashMismatch, OverWriteLimit (nothing is written), Io (with the
  /// temporary file when writing it failed, with the item file when the rename did).
  [[nodiscard]] std::expected<void, CacheError> put(const ContentHash& hash,
                                                    std::span<const std::uint8_t> bytes) const;

  /// The hashes of `hashes` that `get` finds nothing for (a damaged item is deleted and
  /// counts as missing), sorted in byte order, each once.
  std::vector<ContentHash> missing(std::span<const ContentHash> hashes) const;

  const std::filesystem::path& dir() const { return dir_; }
  /// The file of item `hash`.
  std::filesystem::path item_path(const ContentHash& hash) const;

 private:
  explicit ContentCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  /// Marks item `hash` in use and, after a store of `stored` bytes, trims the folder when
  /// its items have passed the size limit.
  void note_use(const ContentHash& hash, std::uint64_t stored) const;

  std::filesystem::path dir_;
  struct WriteLimit {
    std::uint64_t limit;
    std::atomic<std::uint64_t> left;
  };
  std::shared_ptr<WriteLimit> write_limit_;  // none: unlimited
  struct SizeLimit {
    std::uint64_t limit;                // bytes the folder's items may hold
    std::mutex mutex;                   // guards the fields below
    std::optional<std::uint64_t> held;  // the items' bytes, as last listed plus stores since
    std::set<ContentHash> in_use;       // read or stored through this cache: never removed
  };
  std::shared_ptr<SizeLimit> size_limit_;  // none: unlimited
};

}  // namespace client::cache
