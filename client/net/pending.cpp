/*
 * Reassembles the assets a connection asked for from compressed slices and keeps count of the
 * memory they take. `accept_slice` takes only hashes that `note_requested` recorded, so recording
 * comes before the first slice. Accepted slices gather in a buffer in `partial`; the finished
 * asset goes to the cache, and an awaited texture also into `received`. Both maps draw on one
 * budget, `held`, so whatever adds or removes an entry must adjust it by the same amount.
 * Completion and refusal both drop the request, after which further slices of that hash count as
 * unasked until it is recorded again.
 */
#include "client/net/pending.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/base/frame.h"

namespace client::net {

namespace {

namespace proto = orrvik_core::proto;

template <class Def, class Get>
std::vector<Hash> hashes_of(std::span<const Def> defs, Get get) {
  std::vector<Hash> out;
  out.reserve(defs.size());
  for (const Def& def : defs) {
    // Binding to an optional also works for a field that is a plain hash: it converts to a filled
    // temporary that lives until the end of the if.
    if (const std::optional<Hash>& hash = get(def)) out.push_back(*hash);
  }
  return out;
}

/// Lowers `pending.held` by what an entry of `bytes` counted for.
void release(Pending& pending, std::uint64_t bytes) {
  // Clamped at zero because `held` is unsigned: a wrapped value would make `fits` refuse
  // everything from then on.
  pending.held -= std::min(pending.held, bytes + kHeldEntryBytes);
}

/// Forgets `hash` as something in transit: its buffer, its request and its wait.
void finish(Pending& pending, const Hash& hash) {
  // Released by capacity, the figure `accept_slice` counted, and before the erase destroys the
  // buffer it is read from. An asset without a buffer releases nothing.
  if (auto buffer = pending.partial.find(hash); buffer != pending.partial.end()) {
    release(pending, buffer->second.capacity());
    pending.partial.erase(buffer);
  }
  pending.requested.erase(hash);
  pending.awaited_textures.erase(hash);
}

/// Whether `more` bytes in a new entry (or, with `entry` false, in an existing one) fit.
bool fits(const Pending& pending, std::uint64_t more, bool entry) {
  const std::uint64_t cost = more + (entry ? kHeldEntryBytes : 0);
  // The first test keeps the unsigned subtraction from wrapping. With 134,217,600 bytes held, 128
  // are left: a new empty entry just fits, while one byte in a new entry costs 129 and does not.
  return pending.held <= kMaxHeldBytes && cost <= kMaxHeldBytes - pending.held;
}

slice::Refused refuse(Pending& pending, const Hash& hash, std::string text) {
  finish(pending, hash);
  return slice::Refused{std::move(text)};
}

}  // namespace

std::vector<Hash> note_requested(Pending& pending, std::span<const Hash> missing, Asker asker) {
  std::vector<Hash> ask;
  ask.reserve(missing.size());
  for (const Hash& hash : missing) {
    // Skips instead of stopping, because a later hash may be recorded already and is then still
    // asked for at the limit.
    if (pending.requested.size() >= kMaxRequested && !pending.requested.contains(hash)) continue;
    pending.requested.emplace(hash, asker);
    ask.push_back(hash);
  }
  return ask;
}

std::string_view asker_text(Asker asker) {
  switch (asker) {
    case Asker::Materials:
      return "the server's material table";
    case Asker::Sounds:
      return "the server's sound table";
    case Asker::HudScripts:
      return "the server's HUD script table";
    case Asker::Fonts:
      return "the server's font table";
    case Asker::Pictures:
      return "the server's picture table";
    case Asker::Models:
      return "the server's model table";
    case Asker::Dialog:
      return "a dialog of the server";
  }
  return "the server";
}

std::string over_held_text(Asker asker) {
  return fmt::format(
      "an asset of {} was refused: the assets this client holds in transit would pass {} "
      "bytes.",
      asker_text(asker), kMaxHeldBytes);
}

bool hold_received(Pending& pending, const Hash& hash, std::vector<std::uint8_t> bytes) {
  // The earlier entry is let go first, so a replacement does not compete with it for room. If the
  // new bytes then do not fit, the earlier ones are gone as well.
  if (auto earlier = pending.received.find(hash); earlier != pending.received.end()) {
    release(pending, earlier->second.size());
    pending.received.erase(earlier);
  }
  if (!fits(pending, bytes.size(), true)) return false;
  pending.held += bytes.size() + kHeldEntryBytes;
  pending.received.emplace(hash, std::move(bytes));
  return true;
}

void forget_received(Pending& pending) {
  // Released by size, as `hold_received` counted them, not by capacity as partial buffers are.
  for (const auto& [hash, bytes] : pending.received) release(pending, bytes.size());
  pending.received.clear();
}

std::vector<Hash> wanted(std::span<const proto::MaterialDef> materials) {
  return hashes_of(
      materials, [](const auto& d) -> const auto& { return d.texture; });
}
std::vector<Hash> wanted(std::span<const proto::SoundDef> sounds) {
  return hashes_of(
      sounds, [](const auto& d) -> const auto& { return d.hash; });
}
std::vector<Hash> wanted(std::span<const proto::HudScriptDef> scripts) {
  return hashes_of(
      scripts, [](const auto& d) -> const auto& { return d.hash; });
}
std::vector<Hash> wanted(std::span<const proto::AssetDef> assets) {
  return hashes_of(
      assets, [](const auto& d) -> const auto& { return d.hash; });
}
std::vector<Hash> wanted(std::span<const proto::ModelDef> models) {
  std::vector<Hash> out;
  for (const proto::ModelDef& model : models) {
    if (model.model) out.push_back(*model.model);
    if (model.texture) out.push_back(*model.texture);
  }
  return out;
}
std::vector<Hash> wanted(const orrvik_core::ui::tree::Tree& tree) {
  return tree.content();
}

std::vector<proto::client_message::ContentRequest> content_requests(std::span<const Hash> missing) {
  std::vector<proto::client_message::ContentRequest> out;
  // For example, 2500 hashes become messages of 1024, 1024 and 452.
  for (std::size_t at = 0; at < missing.size(); at += kMaxRequestHashes) {
    const auto piece = missing.subspan(at, std::min(kMaxRequestHashes, missing.size() - at));
    out.push_back({std::vector<Hash>(piece.begin(), piece.end())});
  }
  return out;
}

SliceResult accept_slice(Pending& pending, const cache::ContentCache& cache, const Hash& hash,
                         std::uint64_t offset, std::uint64_t total,
                         std::span<const std::uint8_t> bytes) {
  const auto asked = pending.requested.find(hash);
  if (asked == pending.requested.end()) return slice::Unasked{};
  // Copied because `finish` erases the entry `asked` points to, and the last refusal below still
  // needs the asker.
  const Asker asker = asked->second;
  if (total > kMaxAssetBytes) {
    return refuse(pending, hash,
                  fmt::format("the server offered a {}-byte asset, over the {}-byte limit; it "
                              "was refused before anything was allocated for it.",
                              total, kMaxAssetBytes));
  }

  // The buffer is made for the declared total at once (and grows only if a later slice
  // declares more), so what it holds is what was counted; one the session cannot hold is
  // refused before anything is decompressed for it.
  const auto held_at = pending.partial.find(hash);
  const bool fresh = held_at == pending.partial.end();
  const std::uint64_t held = fresh ? 0 : held_at->second.size();
  const std::uint64_t capacity = fresh ? 0 : held_at->second.capacity();
  // Only growth is charged: the first slice of a 1000-byte asset asks for 1000 bytes plus the
  // entry's 128, and later slices with the same total ask for nothing.
  const std::uint64_t grows = total > capacity ? total - capacity : 0;
  if (!fits(pending, grows, fresh)) return refuse(pending, hash, over_held_text(asker));

  // Decompress into at most what the asset still lacks: a slice that would expand past
  // the declared total is refused as it passes that point, never held whole.
  const std::size_t room = total > held ? static_cast<std::size_t>(total - held) : 0;
  auto raw = orrvik_core::persist::decompress_bounded(bytes, room);
  if (!raw) {
    const std::string why = raw.error().message();
    // The cause is told apart by its text, so this must be built from the same `room` that bounded
    // the decompression.
    const std::string reason = why == orrvik_core::persist::over_bound_text(room)
                                   ? "the slice expands past the asset's declared size"
                               : why == orrvik_core::persist::kTruncatedFrameText
                                   ? "incomplete frame"
                                   : why;
    return refuse(pending, hash,
                  "the server sent a content slice that would not decompress: " + reason);
  }

  // Offsets count decompressed bytes: with 600 held only offset 600 continues the asset, and a gap
  // or a repeat discards all of it.
  if (held != offset) {
    return refuse(pending, hash,
                  fmt::format("the server sent content slices out of order (offset {} with {} "
                              "bytes held); that asset was discarded.",
                              offset, held));
  }
  // The entry is made only once the slice has passed its checks, so a refused first slice leaves
  // no uncounted entry behind.
  std::vector<std::uint8_t>& buffer = fresh ? pending.partial[hash] : held_at->second;
  if (grows > 0) buffer.reserve(static_cast<std::size_t>(total));
  // Counts the capacity really allocated, which may exceed `total`. The insert below cannot change
  // it, since `room` keeps the contents within the reserved size.
  pending.held += buffer.capacity() - capacity + (fresh ? kHeldEntryBytes : 0);
  buffer.insert(buffer.end(), raw->begin(), raw->end());
  if (buffer.size() < total) return slice::Accepted{};

  // The move carries the counted allocation over to `asset`. Releasing it and erasing the entry
  // here keeps `finish` from releasing it twice and makes room for `hold_received`.
  std::vector<std::uint8_t> asset = std::move(buffer);
  release(pending, asset.capacity());
  pending.partial.erase(hash);
  if (auto stored = cache.put(hash, asset); !stored) {
    return refuse(pending, hash, "a server-pushed asset was rejected: " + stored.error().message());
  }
  // Only the material table's emit reads completed bytes back from here; every other
  // offer reads the cache.
  const bool texture = pending.awaited_textures.contains(hash);
  // This erases the awaited mark, which is why `texture` is read first. If holding the bytes then
  // fails, the join no longer waits for them.
  finish(pending, hash);
  if (texture && !hold_received(pending, hash, std::move(asset))) {
    return slice::Refused{over_held_text(asker)};
  }
  return slice::Complete{};
}

}  // namespace client::net
