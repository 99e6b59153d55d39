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
    if (const std::optional<Hash>& hash = get(def)) out.push_back(*hash);
  }
  return out;
}

/// Forgets `hash` as something in transit: its buffer, its request and its wait.
void finish(Pending& pending, const Hash& hash) {
  pending.partial.erase(hash);
  pending.requested.erase(hash);
  pending.awaited_textures.erase(hash);
}

slice::Refused refuse(Pending& pending, const Hash& hash, std::string text) {
  finish(pending, hash);
  return slice::Refused{std::move(text)};
}

}  // namespace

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
  for (std::size_t at = 0; at < missing.size(); at += kMaxRequestHashes) {
    const auto piece = missing.subspan(at, std::min(kMaxRequestHashes, missing.size() - at));
    out.push_back({std::vector<Hash>(piece.begin(), piece.end())});
  }
  return out;
}

SliceResult accept_slice(Pending& pending, const cache::ContentCache& cache, const Hash& hash,
                         std::uint64_t offset, std::uint64_t total,
                         std::span<const std::uint8_t> bytes) {
  if (!pending.requested.contains(hash)) return slice::Unasked{};
  if (total > kMaxAssetBytes) {
    return refuse(pending, hash,
                  fmt::format("the server offered a {}-byte asset, over the {}-byte limit; it "
                              "was refused before anything was allocated for it.",
                              total, kMaxAssetBytes));
  }

  // Decompress into at most what the asset still lacks: a slice that would expand past
  // the declared total is refused as it passes that point, never held whole.
  const auto held_at = pending.partial.find(hash);
  const std::uint64_t held = held_at == pending.partial.end() ? 0 : held_at->second.size();
  const std::size_t room = total > held ? static_cast<std::size_t>(total - held) : 0;
  auto raw = orrvik_core::persist::decompress_bounded(bytes, room);
  if (!raw) {
    const std::string why = raw.error().message();
    const std::string reason = why == orrvik_core::persist::over_bound_text(room)
                                   ? "the slice expands past the asset's declared size"
                               : why == orrvik_core::persist::kTruncatedFrameText
                                   ? "incomplete frame"
                                   : why;
    return refuse(pending, hash,
                  "the server sent a content slice that would not decompress: " + reason);
  }

  std::vector<std::uint8_t>& buffer = pending.partial[hash];
  if (buffer.size() != offset) {
    return refuse(pending, hash,
                  fmt::format("the server sent content slices out of order (offset {} with {} "
                              "bytes held); that asset was discarded.",
                              offset, buffer.size()));
  }
  buffer.insert(buffer.end(), raw->begin(), raw->end());
  if (buffer.size() < total) return slice::Accepted{};

  std::vector<std::uint8_t> asset = std::move(buffer);
  if (auto stored = cache.put(hash, asset); !stored) {
    return refuse(pending, hash, "a server-pushed asset was rejected: " + stored.error().message());
  }
  finish(pending, hash);
  pending.received.insert_or_assign(hash, std::move(asset));
  return slice::Complete{};
}

}  // namespace client::net
