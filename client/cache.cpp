/*
 * Keeps content items as files in one folder, each named by the hex of its hash. put checks size
 * and hash before writing, and get checks both again on reading, removing an item that fails. Two
 * optional limits sit behind shared pointers: put spends the write limit, while note_use keeps the
 * size limit's running total and set of used hashes, calling trim when a new total is needed. The
 * methods can be const because what they change lives in the files and in those shared limits.
 */
#include "client/cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "client/trust.h"
#include "core/base/log.h"
#include "core/base/os_error.h"
#include "core/base/unicode.h"
#include "core/release/manifest.h"

namespace client::cache {
namespace {

namespace log = orrvik_core::log;
using orrvik_core::make_source;
using orrvik_core::OsError;

CacheError io_error(std::filesystem::path path, std::error_code code) {
  return CacheError(cache_error::Io{std::move(path)}, make_source(OsError(code)));
}

/// The hash an item file's name stands for: 64 lower-case hex digits, nothing else.
std::optional<ContentHash> item_hash(std::string_view name) {
  // Writing the hash back as hex and comparing refuses any spelling other than the one item_path
  // produces, so trim neither counts nor removes other files in the folder.
  auto hash = orrvik_core::release::hex_to_array<32>(name);
  if (!hash || trust::to_hex(*hash) != name) return std::nullopt;
  return hash;
}

// A failed removal is ignored: get already reports the item as absent, and checks it again next
// time.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

namespace cache_error {
std::string Io::message() const {
  return fmt::format("content cache at `{}` is unusable", orrvik_core::unicode::display_path(path));
}
std::string HashMismatch::message() const {
  return "content did not match the hash it was requested by. This is the one part of a "
         "server's claim a client can check for itself, so it is refused rather than decoded.";
}
std::string TooLarge::message() const {
  return fmt::format("cached item is {} bytes, over the {}-byte limit", len, kMaxItemBytes);
}
std::string OverWriteLimit::message() const {
  return fmt::format(
      "this connection has stored the {} bytes one connection may put into the content cache",
      limit);
}
}  // namespace cache_error

std::expected<ContentCache, CacheError> ContentCache::open(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(std::move(dir), ec));
  return ContentCache(std::move(dir));
}

// The new limit starts with all its bytes left, while the size limit is carried over as the same
// object, so both caches add to one total.
ContentCache ContentCache::with_write_limit(std::uint64_t bytes) const {
  ContentCache limited(dir_);
  limited.write_limit_ = std::make_shared<WriteLimit>(bytes, bytes);
  limited.size_limit_ = size_limit_;
  return limited;
}

ContentCache ContentCache::with_size_limit(std::uint64_t bytes) const {
  ContentCache limited(dir_);
  limited.write_limit_ = write_limit_;
  limited.size_limit_ = std::make_shared<SizeLimit>(bytes);
  return limited;
}

// Returns the bytes still held. That can exceed most, because items in keep are counted but never
// removed.
std::uint64_t ContentCache::trim(std::uint64_t most, const std::set<ContentHash>& keep) const {
  struct Item {
    std::filesystem::file_time_type used;
    std::filesystem::path path;
    std::uint64_t bytes;
  };
  std::vector<Item> items;
  std::uint64_t held = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::optional<ContentHash> hash = item_hash(path.filename().native());
    std::error_code entry_ec;
    if (!hash || !it->is_regular_file(entry_ec)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    // Counted before the keep test and the time lookup, so the total also covers items that cannot
    // be candidates for removal.
    held += size;
    if (keep.contains(*hash)) continue;
    const auto used = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    items.push_back({used, path, size});
  }
  if (held <= most) return held;
  // Oldest use first; ties by name, so that a trim removes the same items on every run.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.used != b.used ? a.used < b.used : a.path < b.path;
  });
  for (const Item& item : items) {
    if (held <= most) break;
    std::error_code remove_ec;
    // Subtracts only when a file was really removed; one that is already gone or cannot be removed
    // stays in the total.
    if (std::filesystem::remove(item.path, remove_ec)) held -= item.bytes;
  }
  return held;
}

// Records a use, with stored as 0 for a read. The hash joins in_use before any trim, so an item
// used under this limit is not removed by that trim or by later ones.
void ContentCache::note_use(const ContentHash& hash, std::uint64_t stored) const {
  if (!size_limit_) return;
  // Held through trim as well, so two threads cannot list the folder and set the total at the same
  // time.
  const std::lock_guard lock(size_limit_->mutex);
  size_limit_->in_use.insert(hash);
  if (stored == 0 && size_limit_->held) return;
  if (size_limit_->held && *size_limit_->held + stored <= size_limit_->limit) {
    *size_limit_->held += stored;
    return;
  }
  // The first use lists the folder; after that only a store past the limit does.
  const std::uint64_t most =
      size_limit_->held ? size_limit_->limit / 100 * kTrimTargetPercent : size_limit_->limit;
  // stored is not added, because put has already written the file and the listing counts it.
  // Dividing by 100 first rounds down, so a limit under 100 bytes gives a target of 0.
  size_limit_->held = trim(most, size_limit_->in_use);
}

std::filesystem::path ContentCache::item_path(const ContentHash& hash) const {
  return dir_ / trust::to_hex(hash);
}

// Every failure returns nullopt, so a caller cannot tell a missing item from a discarded one.
std::optional<orrvik_core::fileio::FileBytes> ContentCache::get(const ContentHash& hash) const {
  const std::filesystem::path path = item_path(hash);
  auto file = orrvik_core::fileio::InputFile::open(path);
  if (!file) return std::nullopt;
  if (file->size() > kMaxItemBytes) {
    remove_quietly(path);
    return std::nullopt;
  }
  // One byte past the limit shows a file that grew after its status was read.
  auto bytes = file->read_up_to(kMaxItemBytes + 1);
  if (!bytes) return std::nullopt;
  if (bytes->size() > kMaxItemBytes) {
    remove_quietly(path);
    return std::nullopt;
  }
  if (orrvik_core::content::hash_bytes(*bytes) != hash) {
    log::warn(log::Target{"client::cache"},
              "a cached asset does not match its own hash and has been discarded",
              {{"path", orrvik_core::unicode::display_path(path)}});
    remove_quietly(path);
    return std::nullopt;
  }
  if (size_limit_) {
    // The time of the last use is the file's: the least recently used go first.
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
    note_use(hash, 0);
  }
  return std::move(*bytes);
}

// Looks only at existence and size, without reading or hashing, so get may still reject the item.
// It does not count as a use.
bool ContentCache::holds(const ContentHash& hash) const {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(item_path(hash), ec);
  return !ec && size <= kMaxItemBytes;
}

std::expected<void, CacheError> ContentCache::put(const ContentHash& hash,
                                                  std::span<const std::uint8_t> bytes) const {
  if (bytes.size() > kMaxItemBytes) {
    return std::unexpected(CacheError(cache_error::TooLarge{bytes.size()}));
  }
  if (orrvik_core::content::hash_bytes(bytes) != hash) {
    return std::unexpected(CacheError(cache_error::HashMismatch{}));
  }
  if (write_limit_) {
    // Taken before the write, so copies writing at once cannot pass the limit together.
    std::uint64_t left = write_limit_->left.load();
    // A failed exchange reloads left, so the size is tested again. With 100 bytes left and two
    // puts of 60, one leaves 40 and the other then sees 40 and is refused.
    do {
      if (bytes.size() > left) {
        return std::unexpected(CacheError(cache_error::OverWriteLimit{write_limit_->limit}));
      }
    } while (!write_limit_->left.compare_exchange_weak(left, left - bytes.size()));
  }
  // Every read checks the hash, so the bytes need not reach the disk before the rename: a
  // crash leaves at worst an item that fails its check and is fetched again.
  auto written = orrvik_core::fileio::replace_file(item_path(hash), bytes,
                                                   {.infix = ".partial.", .sync = false});
  if (!written) return std::unexpected(io_error(written.error().path, written.error().code));
  // Must follow the write, since a trim started here has to find the finished file in the folder.
  note_use(hash, bytes.size());
  return {};
}

// The result is sorted and free of duplicates, not in the caller's order: asking for b, a, b with
// only a cached gives just b.
std::vector<ContentHash> ContentCache::missing(std::span<const ContentHash> hashes) const {
  std::vector<ContentHash> wanted(hashes.begin(), hashes.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Uses get and not holds, so a damaged item is discarded and reported as missing. The cost is
  // reading and hashing each item present, and under a size limit each one found counts as used.
  std::erase_if(wanted, [&](const ContentHash& hash) { return get(hash).has_value(); });
  return wanted;
}

}  // namespace client::cache
