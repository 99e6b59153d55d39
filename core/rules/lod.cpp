#include "core/rules/lod.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/little_endian.h"
#include "core/base/fnv.h"
#include "core/base/frame.h"

namespace orrvik_core::lod {

namespace summary_error {

std::string LevelOutOfRange::message() const {
  return fmt::format("level {} is not a summary level ({} to {})", level, kMinLevel, kMaxLevel);
}

std::string UnreadableVersion::message() const {
  return fmt::format("summary format version {} is not one this build can read", version);
}

std::string WrongCellCount::message() const {
  return fmt::format("a level {} summary holds {} cells, not {}", level, expected, found);
}

}  // namespace summary_error

namespace {

// A partial or mixed block a third full or more counts as solid.
constexpr std::uint32_t kSolidCells = 9;
// A block more than half full of fluid shows the fluid.
constexpr std::uint32_t kWetCells = 14;
// Non-air samples of a group of 8 for the coarser sample to be solid.
constexpr std::size_t kSolidGroup = 4;

bool is_level(std::uint8_t level) {
  return level >= kMinLevel && level <= kMaxLevel;
}

// The value standing for a group: the most frequent non-air value, the smallest id among
// equally frequent ones; air when the group holds none. Groups are 8 or 27 values.
// Counted in a short list of the distinct values rather than sorted: a group holds two or
// three values as a rule, and sorting 27 cost more than the rest of a block's sample.
MaterialId representative(std::span<const MaterialId> group) {
  std::array<MaterialId, kCellsPerBlock> values;
  std::array<std::uint8_t, kCellsPerBlock> counts;
  if (group.size() > values.size()) throw std::logic_error("a summary group of more than 27");
  std::size_t distinct = 0;
  for (const MaterialId m : group) {
    if (m == material::kAir) continue;
    std::size_t at = 0;
    while (at < distinct && values[at] != m) ++at;
    if (at == distinct) {
      values[distinct] = m;
      counts[distinct++] = 0;
    }
    ++counts[at];
  }
  MaterialId best = material::kAir;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < distinct; ++i) {
    if (counts[i] > best_count || (counts[i] == best_count && values[i] < best)) {
      best = values[i];
      best_count = counts[i];
    }
  }
  return best;
}

}  // namespace

std::expected<Summary, SummaryError> Summary::from_parts(std::uint8_t level,
                                                         std::vector<MaterialId> samples) {
  if (!is_level(level)) return std::unexpected(summary_error::LevelOutOfRange{level});
  if (samples.size() != cells_of(level)) {
    return std::unexpected(summary_error::WrongCellCount{level, cells_of(level), samples.size()});
  }
  return Summary(level, std::move(samples));
}

namespace {

// The set bits of a cell mask, counted without a table or the library's call (the build
// does not assume a popcount instruction, and a generation worker counts some hundred
// masks a chunk).
std::uint32_t cells_in(std::uint32_t mask) {
  mask -= (mask >> 1) & 0x55555555u;
  mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
  mask = (mask + (mask >> 4)) & 0x0F0F0F0Fu;
  return (mask * 0x01010101u) >> 24;
}

// A block's own sample from its palette entry: a whole block gives its material, a partial
// or mixed one a third full or more the commonest of its materials, else air.
MaterialId slot_sample(const Chunk& chunk, const PaletteEntry& entry) {
  const BlockView view = chunk.view_of(entry.content);
  if (const auto* full = std::get_if<BlockView::Full>(&view.kind)) return full->material;
  // A partial block's only non-air material is the commonest: no cells to expand and count.
  if (const auto* partial = std::get_if<BlockView::Partial>(&view.kind)) {
    const bool solid = partial->material != material::kAir &&
                       cells_in(partial->mask & kAllCells) >= kSolidCells;
    return solid ? partial->material : material::kAir;
  }
  const auto cells = std::get<BlockView::Mixed>(view.kind).cells;
  const auto air = static_cast<std::uint32_t>(std::ranges::count(cells, material::kAir));
  if (kCellsPerBlock - air < kSolidCells) return material::kAir;
  return representative(cells);
}

// The sample of an air block holding fluid word `w`: the fluid's material when more than
// half full of a registered fluid, else air.
MaterialId wet_sample(fluid::Fluid w, const fluid::Fluids& fluids) {
  const std::uint32_t id = fluid::id_bits(w);
  if (fluid::amount_of(w) >= kWetCells && id >= 1 && id <= fluids.registered.size()) {
    return fluids.registered[id - 1].material;
  }
  return material::kAir;
}

}  // namespace

namespace {

// Level 1 of a chunk with its fluid into `out` (4,096 samples), as `of_wet` describes it.
void level_one(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
               const fluid::Fluids& fluids, std::span<MaterialId> out) {
  // A block's own sample depends only on its palette entry: work it out once per live entry,
  // expanding only partial and mixed contents. Kept between calls: a generation worker
  // summarises every chunk it makes.
  const auto palette = chunk.palette();
  thread_local std::vector<MaterialId> by_slot;
  by_slot.assign(palette.size(), material::kAir);
  for (std::size_t slot = 0; slot < palette.size(); ++slot) {
    if (palette[slot].count != 0) by_slot[slot] = slot_sample(chunk, palette[slot]);
  }

  // The slots unpacked all at once (a width-0 array unpacks to slot 0 everywhere), then
  // looked up: reading them one `get` at a time cost more than the rest of the summary.
  chunk.indices().unpack(out);
  const auto* wet = fluid.wet();
  if (wet == nullptr) {
    for (MaterialId& sample : out) sample = by_slot[sample];
    return;
  }
  // One pass: an air block's fluid word is read while its sample is at hand. Words come in
  // runs (a sea's full blocks), so the last word's sample is kept.
  fluid::Fluid last_word = wet->words[0];
  MaterialId last_sample = wet_sample(last_word, fluids);
  for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
    const MaterialId own = by_slot[out[i]];
    if (own != material::kAir) {
      out[i] = own;
      continue;
    }
    const fluid::Fluid w = wet->words[i];
    if (w != last_word) {
      last_word = w;
      last_sample = wet_sample(w, fluids);
    }
    out[i] = last_sample;
  }
}

// The next coarser level of the n³ samples `in` into the (n/2)³ of `out`, as
// `Summary::coarser` describes it.
void coarsen(const MaterialId* in, std::size_t n, MaterialId* out) {
  const std::size_t half = n / 2;
  // Two neighbouring samples of a row as one word: a group is one value when its four
  // words are equal and the first holds one value twice.
  const auto pair_at = [](const MaterialId* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (std::size_t z = 0; z < half; ++z) {
    for (std::size_t y = 0; y < half; ++y) {
      const MaterialId* r00 = in + n * (2 * y) + n * n * (2 * z);
      const MaterialId* r10 = r00 + n;
      const MaterialId* r01 = r00 + n * n;
      const MaterialId* r11 = r01 + n;
      for (std::size_t x = 0; x < half; ++x, ++out) {
        const std::size_t a = 2 * x;
        const std::uint32_t w = pair_at(r00 + a);
        // A group of one value stands for itself (air too): the common case, spared the count.
        if (w == pair_at(r10 + a) && w == pair_at(r01 + a) && w == pair_at(r11 + a) &&
            r00[a] == r00[a + 1]) {
          *out = r00[a];
          continue;
        }
        const std::array<MaterialId, 8> group{r00[a], r00[a + 1], r10[a], r10[a + 1],
                                              r01[a], r01[a + 1], r11[a], r11[a + 1]};
        const auto filled = static_cast<std::size_t>(
            std::ranges::count_if(group, [](MaterialId m) { return m != material::kAir; }));
        *out = filled >= kSolidGroup ? representative(group) : material::kAir;
      }
    }
  }
}

// Where each level starts in `ChainSamples::samples`.
constexpr std::array<std::size_t, kMaxLevel + 1> kLevelStart{0, 0, 4096, 4608, 4672, 4680};
static_assert(kLevelStart[kMaxLevel] + cells_of(kMaxLevel) == ChainSamples::kCells);

}  // namespace

std::span<const MaterialId> ChainSamples::level(std::uint8_t level) const {
  if (!is_level(level)) throw std::logic_error("internal error: a summary level outside 1..5");
  return std::span(samples).subspan(kLevelStart[level], cells_of(level));
}

std::span<MaterialId> ChainSamples::level(std::uint8_t level) {
  if (!is_level(level)) throw std::logic_error("internal error: a summary level outside 1..5");
  return std::span(samples).subspan(kLevelStart[level], cells_of(level));
}

Summary Summary::of_wet(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                        const fluid::Fluids& fluids) {
  std::vector<MaterialId> samples(kChunkBlocks);
  level_one(chunk, fluid, fluids, samples);
  return Summary(kMinLevel, std::move(samples));
}

void Summary::chain_wet_into(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                             const fluid::Fluids& fluids, ChainSamples& out) {
  level_one(chunk, fluid, fluids, out.level(kMinLevel));
  for (std::uint8_t level = kMinLevel; level < kMaxLevel; ++level) {
    coarsen(out.level(level).data(), side_of(level), out.level(level + 1).data());
  }
}

std::optional<MaterialId> Summary::uniform_wet(const Chunk& chunk,
                                               const fluid::layer::FluidLayer& fluid,
                                               const fluid::Fluids& fluids) {
  std::optional<MaterialId> common;
  bool has_air = false;
  for (const PaletteEntry& entry : chunk.palette()) {
    if (entry.count == 0) continue;
    const MaterialId sample = slot_sample(chunk, entry);
    if (common && *common != sample) return std::nullopt;
    common = sample;
    has_air = sample == material::kAir;
  }
  if (!common) return std::nullopt;
  const auto* wet = fluid.wet();
  if (!has_air || wet == nullptr) return common;
  // Air throughout: the fluid decides, block by block unless one word fills the chunk.
  const fluid::Fluid first = wet->words[0];
  const MaterialId sample = wet_sample(first, fluids);
  if (std::ranges::all_of(wet->words, [&](fluid::Fluid w) { return w == first; })) return sample;
  for (const fluid::Fluid w : wet->words) {
    if (wet_sample(w, fluids) != sample) return std::nullopt;
  }
  return sample;
}

Summary Summary::uniform(std::uint8_t level, MaterialId sample) {
  return Summary(level, std::vector<MaterialId>(cells_of(level), sample));
}

std::vector<Summary> Summary::chain_wet(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                                        const fluid::Fluids& fluids) {
  thread_local ChainSamples samples;
  chain_wet_into(chunk, fluid, fluids, samples);
  std::vector<Summary> chain;
  chain.reserve(kMaxLevel);
  for (std::uint8_t level = kMinLevel; level <= kMaxLevel; ++level) {
    const auto s = samples.level(level);
    chain.push_back(Summary(level, std::vector<MaterialId>(s.begin(), s.end())));
  }
  return chain;
}

std::optional<Summary> Summary::coarser() const {
  if (level_ < kMinLevel || level_ >= kMaxLevel) return std::nullopt;
  std::vector<MaterialId> out(cells_of(static_cast<std::uint8_t>(level_ + 1)));
  coarsen(samples_.data(), side_of(level_), out.data());
  return Summary(static_cast<std::uint8_t>(level_ + 1), std::move(out));
}

namespace codec {

namespace {

// Payloads of few samples, or of one sample throughout, that a thread has encoded: the same
// few (a level-5 sample, a level of air or stone, the 8 samples of a level-4 surface) recur
// chunk after chunk, and setting zstd up costs more than compressing such a payload. zstd
// gives one frame for one payload, so a kept payload is the one compressing would give.
class KeptPayloads {
 public:
  // The most samples a kept payload holds when they are not all one.
  static constexpr std::size_t kMostSamples = 8;

  // The kept payload for `level` with `samples`, encoding it first when not kept.
  template <class Encode>
  std::vector<std::uint8_t> find_or_encode(std::uint8_t level, std::span<const MaterialId> samples,
                                           Encode&& encode) {
    Key key{};
    key.level = level;
    if (std::ranges::all_of(samples, [&](MaterialId m) { return m == samples[0]; })) {
      key.uniform = true;
      key.samples[0] = samples[0];
    } else if (samples.size() <= kMostSamples) {
      std::ranges::copy(samples, key.samples.begin());
    } else {
      return encode();
    }
    // FNV-1a over the key's fields picks the slot.
    std::uint64_t h = kFnvBasis;
    const auto mix = [&h](std::uint64_t v) { h = fnv_mix(h, v); };
    mix(key.level);
    mix(key.uniform ? 1 : 0);
    for (const MaterialId m : key.samples) mix(m);
    Entry& slot = entries_[(h ^ (h >> 32)) % kEntries];
    if (slot.key == key) return slot.payload;
    slot.payload = encode();
    slot.key = key;
    return slot.payload;
  }

 private:
  static constexpr std::size_t kEntries = 64;
  struct Key {
    std::uint8_t level = 0;  // 0 in a slot never filled
    bool uniform = false;    // every sample is samples[0] (the rest are 0)
    std::array<MaterialId, kMostSamples> samples{};
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::vector<std::uint8_t> payload;
  };
  std::array<Entry, kEntries> entries_{};
};

// The payload of `samples` at `level`, compressed afresh.
std::vector<std::uint8_t> compress_samples(std::uint8_t level,
                                           std::span<const MaterialId> samples) {
  // Kept between calls: a generation worker encodes five levels for every chunk.
  // A fixed array, not a vector resized from level to level: growing back to level 1 would
  // clear 8 KiB only to overwrite it.
  thread_local std::array<std::uint8_t, 2 * kChunkBlocks> raw;
  thread_local std::vector<std::uint8_t> framed;
  const std::span<std::uint8_t> bytes = std::span(raw).first(samples.size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(samples[i]);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
    }
  }
  const auto frame = persist::compress_frame_into(bytes, {}, framed);
  // Compression into a buffer of zstd's own bound fails only when memory runs out.
  if (!frame) throw std::bad_alloc();
  std::vector<std::uint8_t> out(2 + frame->size());
  out[0] = kFormatVersion;
  out[1] = level;
  std::copy(frame->begin(), frame->end(), out.begin() + 2);
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_samples(std::uint8_t level, std::span<const MaterialId> samples) {
  if (!is_level(level) || samples.size() != cells_of(level)) {
    throw std::logic_error("internal error: summary samples that are no level's");
  }
  thread_local KeptPayloads kept;
  return kept.find_or_encode(level, samples, [&] { return compress_samples(level, samples); });
}

std::vector<std::uint8_t> encode(const Summary& summary) {
  return encode_samples(summary.level(), summary.samples());
}

[[nodiscard]] std::expected<Summary, SummaryError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPayloadBytes) {
    return std::unexpected(summary_error::WrongCellCount{0, kMaxPayloadBytes, bytes.size()});
  }
  if (bytes.size() < 2) return std::unexpected(summary_error::LevelOutOfRange{0});
  if (bytes[0] != kFormatVersion)
    return std::unexpected(summary_error::UnreadableVersion{bytes[0]});
  const std::uint8_t level = bytes[1];
  if (!is_level(level)) return std::unexpected(summary_error::LevelOutOfRange{level});

  const std::size_t expected = 2 * cells_of(level);
  const auto frame = bytes.subspan(2);
  const auto raw = persist::decompress_bounded(frame, expected);
  if (!raw) return std::unexpected(summary_error::WrongCellCount{level, expected, frame.size()});
  if (raw->size() != expected) {
    return std::unexpected(summary_error::WrongCellCount{level, expected, raw->size()});
  }

  std::vector<MaterialId> samples(expected / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = load_le<std::uint16_t>(std::span(*raw).subspan(2 * i));
  }
  return Summary::from_parts(level, std::move(samples));
}

}  // namespace codec

Level Rings::level(std::uint32_t d) const {
  // A width of 0 would divide by zero; it is taken as the narrowest ring instead.
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  if (d <= w) return std::nullopt;
  return static_cast<std::uint8_t>(std::min<int>(kMaxLevel, std::bit_width(d / w)));
}

Level Rings::stable_level(std::optional<Level> previous, std::uint32_t d) const {
  const Level raw = level(d);
  if (!previous || raw == *previous) return raw;
  const std::uint32_t nearer = d > hysteresis ? d - hysteresis : 0;
  const std::uint32_t farther = d > UINT32_MAX - hysteresis ? UINT32_MAX : d + hysteresis;
  if (level(nearer) == raw && level(farther) == raw) return raw;
  return *previous;
}

}  // namespace orrvik_core::lod
