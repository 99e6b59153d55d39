#include "core/rules/lod.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/little_endian.h"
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

// A block's own sample from its palette entry: a whole block gives its material, a partial
// or mixed one a third full or more the commonest of its materials, else air.
MaterialId slot_sample(const Chunk& chunk, const PaletteEntry& entry) {
  const BlockView view = chunk.view_of(entry.content);
  if (const auto* full = std::get_if<BlockView::Full>(&view.kind)) return full->material;
  CellMaterials cells = view.cells();
  return view.filled_cells() >= kSolidCells ? representative(cells) : material::kAir;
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

Summary Summary::of_wet(const Chunk& chunk, const fluid::layer::FluidLayer& fluid,
                        const fluid::Fluids& fluids) {
  // A block's own sample depends only on its palette entry: work it out once per live entry,
  // expanding only partial and mixed contents.
  const auto palette = chunk.palette();
  std::vector<MaterialId> by_slot(palette.size(), material::kAir);
  for (std::size_t slot = 0; slot < palette.size(); ++slot) {
    if (palette[slot].count != 0) by_slot[slot] = slot_sample(chunk, palette[slot]);
  }

  // The slots unpacked all at once (a width-0 array unpacks to slot 0 everywhere), then
  // looked up: reading them one `get` at a time cost more than the rest of the summary.
  std::vector<MaterialId> samples(kChunkBlocks);
  chunk.indices().unpack(samples);
  for (MaterialId& sample : samples) sample = by_slot[sample];
  if (const auto* wet = fluid.wet()) {
    for (std::uint32_t i = 0; i < kChunkBlocks; ++i) {
      if (samples[i] == material::kAir) samples[i] = wet_sample(wet->words[i], fluids);
    }
  }
  return Summary(kMinLevel, std::move(samples));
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
  std::vector<Summary> chain;
  chain.reserve(kMaxLevel);
  chain.push_back(of_wet(chunk, fluid, fluids));
  while (auto next = chain.back().coarser()) chain.push_back(std::move(*next));
  return chain;
}

std::optional<Summary> Summary::coarser() const {
  if (level_ < kMinLevel || level_ >= kMaxLevel) return std::nullopt;
  const std::size_t n = side_of(level_);
  const std::size_t half = n / 2;
  std::vector<MaterialId> out(half * half * half);
  std::size_t index = 0;
  for (std::size_t z = 0; z < half; ++z) {
    for (std::size_t y = 0; y < half; ++y) {
      for (std::size_t x = 0; x < half; ++x) {
        std::array<MaterialId, 8> group{};
        std::size_t filled = 0;
        std::size_t k = 0;
        for (std::size_t c = 0; c < 2; ++c) {
          for (std::size_t b = 0; b < 2; ++b) {
            for (std::size_t a = 0; a < 2; ++a) {
              const MaterialId m = samples_[(2 * x + a) + n * (2 * y + b) + n * n * (2 * z + c)];
              group[k++] = m;
              filled += m != material::kAir ? 1 : 0;
            }
          }
        }
        // A group of one value stands for itself (air too): the common case, spared the sort.
        const bool same = std::ranges::all_of(group, [&](MaterialId m) { return m == group[0]; });
        if (same) {
          out[index++] = group[0];
          continue;
        }
        out[index++] = filled >= kSolidGroup ? representative(group) : material::kAir;
      }
    }
  }
  return Summary(static_cast<std::uint8_t>(level_ + 1), std::move(out));
}

namespace codec {

std::vector<std::uint8_t> encode(const Summary& summary) {
  const auto samples = summary.samples();
  // Kept between calls: a generation worker encodes five levels for every chunk.
  thread_local std::vector<std::uint8_t> raw;
  raw.resize(samples.size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(raw.data(), samples.data(), raw.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      raw[2 * i] = static_cast<std::uint8_t>(samples[i]);
      raw[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
    }
  }
  auto frame = persist::compress_frame(raw);
  // Compression into a buffer of zstd's own bound fails only when memory runs out.
  if (!frame) throw std::bad_alloc();
  std::vector<std::uint8_t> out(2 + frame->size());
  out[0] = kFormatVersion;
  out[1] = summary.level();
  std::copy(frame->begin(), frame->end(), out.begin() + 2);
  return out;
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
