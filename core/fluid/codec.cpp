/*
 * Turns a fluid layer into a tagged run-length payload and back. Encoding takes the layer's words
 * as they are, while decoding checks each run before writing it into a full-size word array. That
 * array then goes through `from_blocks`, which recounts the wet words, so the payload carries no
 * count of its own.
 */
#include "core/fluid/codec.h"

#include <fmt/format.h>
#include <algorithm>

#include "core/base/word_runs.h"

namespace orrvik_core::fluid::codec {

std::string fluid_decode_error::UnknownTag::message() const {
  return fmt::format("unknown fluid encoding {}", tag);
}

std::string fluid_decode_error::WrongLength::message() const {
  return fmt::format("fluid runs cover {} blocks; a chunk has {}", covered, expected);
}

std::string fluid_decode_error::NotAState::message() const {
  return fmt::format("fluid word {} is not a state a block can be in", value);
}

using word_runs::get_u16;

std::vector<std::uint8_t> encode(const layer::FluidLayer& layer) {
  const auto* wet = layer.wet();
  if (wet == nullptr) return {kTagDry};
  std::vector<std::uint8_t> out{kTagRuns};
  word_runs::append(out, wet->words);
  return out;
}

[[nodiscard]] std::expected<layer::FluidLayer, FluidDecodeError> decode(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(fluid_decode_error::Empty{});
  const std::uint8_t tag = bytes[0];
  auto rest = bytes.subspan(1);
  if (tag == kTagDry) {
    if (rest.empty()) return layer::FluidLayer{};
    return std::unexpected(fluid_decode_error::WrongLength{kChunkBlocks + rest.size()});
  }
  if (tag != kTagRuns) return std::unexpected(fluid_decode_error::UnknownTag{tag});

  std::vector<Fluid> words(kChunkBlocks, 0);
  std::size_t covered = 0;
  while (!rest.empty()) {
    // Four bytes must remain before the two `get_u16` calls below read the run.
    if (rest.size() < 4) return std::unexpected(fluid_decode_error::Truncated{});
    const std::size_t length = get_u16(rest);
    if (length == 0) return std::unexpected(fluid_decode_error::EmptyRun{});
    const Fluid word = get_u16(rest.subspan(2));
    if (!is_valid(word)) return std::unexpected(fluid_decode_error::NotAState{word});
    // Tested before the fill so that a run cannot write past the array: with 4000 blocks covered,
    // a run of 100 is refused and reported as 4100.
    if (covered + length > kChunkBlocks) {
      return std::unexpected(fluid_decode_error::WrongLength{covered + length});
    }
    std::fill_n(words.begin() + static_cast<std::ptrdiff_t>(covered), length, word);
    covered += length;
    rest = rest.subspan(4);
  }
  if (covered != kChunkBlocks) return std::unexpected(fluid_decode_error::WrongLength{covered});
  // One run of 4096 zero words becomes dry here, so encoding it again gives just the dry tag.
  return layer::FluidLayer::from_blocks(words);
}

}  // namespace orrvik_core::fluid::codec
