// Assets in transit on one connection: which content hashes a table wants, the requests
// for those the cache lacks, and the reassembly of the slices the server answers with.
// Runs on the session task only; nothing here is shared.
//
// Bounds, all checked before memory is committed: an asset's declared total is at most
// `kMaxAssetBytes`; a slice decompresses into at most the bytes its asset still lacks;
// only hashes this session asked for and has not finished get a buffer; the partial and
// received assets together hold at most `kMaxHeldBytes`. A completed asset is kept only
// while the material table waits for it: every other one is read back from the cache by
// its offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/cache.h"
#include "core/proto/client.h"
#include "core/proto/records.h"
#include "core/ui/tree.h"

namespace client::net {

using Hash = orrvik_core::proto::Bytes32;

/// The largest asset a server may offer (the cache's own item limit).
inline constexpr std::uint64_t kMaxAssetBytes = cache::kMaxItemBytes;
/// Most hashes in one content request: the server refuses longer ones.
inline constexpr std::size_t kMaxRequestHashes = 1024;
/// The most bytes the partial and received assets of one session hold together. A
/// server sends one asset at a time, so this is eight of the largest at once.
inline constexpr std::uint64_t kMaxHeldBytes = 134'217'728;
/// Most hashes asked for and not yet completed or refused: the tiles of the widest atlas and
/// every other table's assets besides. A server that names fresh assets (a dialog's
/// pictures, updated again and again) and never sends them is asked for no more.
inline constexpr std::size_t kMaxRequested = 131'072;
/// What an entry of the partial or received map counts for besides its bytes.
inline constexpr std::uint64_t kHeldEntryBytes = 128;

/// The server's message that asked for an asset, as refusals name it.
enum class Asker : std::uint8_t { Materials, Sounds, HudScripts, Fonts, Pictures, Models, Dialog };

/// "the server's material table" and the like.
std::string_view asker_text(Asker asker);

/// The session's record of assets in transit.
struct Pending {
  /// The last material table; emptied when the materials are emitted.
  std::vector<orrvik_core::proto::MaterialDef> materials;
  /// Assets being reassembled: the decompressed bytes received so far, in a buffer made
  /// for the declared total at once.
  std::map<Hash, std::vector<std::uint8_t>> partial;
  /// Complete textures of the material table, cached or completed by slices, until the
  /// materials are emitted.
  std::map<Hash, std::vector<std::uint8_t>> received;
  /// Bytes `partial` (by capacity) and `received` hold, each entry counted with
  /// `kHeldEntryBytes` more; kept by the functions below, never over `kMaxHeldBytes`.
  std::uint64_t held = 0;
  /// Hashes asked for and neither completed nor refused yet, with the message that asked
  /// first: a slice of any other hash is dropped before it can claim memory.
  std::map<Hash, Asker> requested;
  /// The distinct missing textures of the material table; the join waits for this set to
  /// empty. Only a texture's own completion or refusal removes it.
  std::set<Hash> awaited_textures;
};

/// Records `missing` as asked for by `asker` (a hash asked for already keeps its first
/// asker) and answers those to ask the server for, in order: the ones recorded now or
/// before, not those past `kMaxRequested`.
std::vector<Hash> note_requested(Pending& pending, std::span<const Hash> missing, Asker asker);

/// The hashes a table or dialog wants, in table order, duplicates kept; definitions
/// without a hash want nothing. Models want their file, then their texture; a dialog
/// wants the distinct pictures its tree shows, in node order.
std::vector<Hash> wanted(std::span<const orrvik_core::proto::MaterialDef> materials);
std::vector<Hash> wanted(std::span<const orrvik_core::proto::SoundDef> sounds);
std::vector<Hash> wanted(std::span<const orrvik_core::proto::HudScriptDef> scripts);
std::vector<Hash> wanted(std::span<const orrvik_core::proto::AssetDef> assets);  // fonts, pictures
std::vector<Hash> wanted(std::span<const orrvik_core::proto::ModelDef> models);
std::vector<Hash> wanted(const orrvik_core::ui::tree::Tree& tree);

/// The requests for `missing` (each hash once, as `ContentCache::missing` gives them), in
/// order, cut into messages of at most `kMaxRequestHashes`; none for an empty list.
std::vector<orrvik_core::proto::client_message::ContentRequest> content_requests(
    std::span<const Hash> missing);

namespace slice {
/// The slice was refused; `text` is the warning for the player. The asset's buffer, if
/// any, is gone and the hash is no longer awaited.
struct Refused {
  std::string text;
  bool operator==(const Refused&) const = default;
};
/// Taken; the asset is not complete yet.
struct Accepted {
  bool operator==(const Accepted&) const = default;
};
/// The asset is complete, stored in the cache and in `Pending::received`.
struct Complete {
  bool operator==(const Complete&) const = default;
};
/// The slice was for a hash this session did not ask for (or has finished); it was
/// dropped unread.
struct Unasked {
  bool operator==(const Unasked&) const = default;
};
}  // namespace slice

using SliceResult = std::variant<slice::Refused, slice::Accepted, slice::Complete, slice::Unasked>;

/// The warning for a slice of a hash this session did not ask for.
inline constexpr std::string_view kUnaskedText =
    "the server sent content this client did not ask for; it was discarded.";

/// The refusal of an asset that `asker` wants when holding it would pass `kMaxHeldBytes`.
std::string over_held_text(Asker asker);

/// Keeps the cached `bytes` of texture `hash` in `pending.received` for the emit,
/// replacing what it held. False, and nothing kept, when that would pass `kMaxHeldBytes`.
bool hold_received(Pending& pending, const Hash& hash, std::vector<std::uint8_t> bytes);

/// Empties `pending.received`, releasing what it held.
void forget_received(Pending& pending);

/// Takes one slice of asset `hash`: checks the declared `total`, decompresses `bytes` (one
/// zstd stream, no dictionary) into at most what the asset still lacks, appends it at
/// `offset` and, once `total` bytes are held, stores the asset in `cache` and, when it is
/// an awaited texture, in `pending.received`. Touches only the partial, received and
/// requested entries of `hash`. Refusals, in the order checked: a total over
/// `kMaxAssetBytes` (nothing read or allocated), a buffer that would pass
/// `kMaxHeldBytes` (`over_held_text`; nothing decompressed), a stream that does not
/// decompress or expands past the total, a slice out of order, a complete asset the cache
/// refuses.
SliceResult accept_slice(Pending& pending, const cache::ContentCache& cache, const Hash& hash,
                         std::uint64_t offset, std::uint64_t total,
                         std::span<const std::uint8_t> bytes);

}  // namespace client::net
