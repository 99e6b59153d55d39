/*
 * Turns a chunk's light layer into a tagged byte payload and back. Encoding first asks whether one
 * word fills the layer, whichever form it is held in, and writes runs only when the answer is no.
 * Decoding reads the tag, checks each length before the bytes or blocks it covers are touched, and
 * builds a layer only once every check has passed.
 */
#include "core/light/codec.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/base/word_runs.h"

namespace orrvik_core::light::codec {

namespace light_decode_error {
std::string Empty::message() const {
  return "a light payload needs at least a tag byte";
}
std::string UnknownTag::message() const {
  return fmt::format("unknown light encoding {}", tag);
}
std::string Truncated::message() const {
  return "a light payload ended in the middle of a run";
}
std::string EmptyRun::message() const {
  return "a light run covers no blocks";
}
std::string WrongLength::message() const {
  return fmt::format("light runs cover {} blocks; a chunk has {}", covered, expected);
}
}  // namespace light_decode_error

namespace {

constexpr std::uint8_t kTagUniform = 0;
constexpr std::uint8_t kTagRuns = 1;

/// The one word of a full layer whose words are all equal, else nothing.
std::optional<Light> single_word(const LightLayer::Full& full) {
  // front() needs a non-empty vector, which holds because a full layer has exactly kChunkBlocks
  // words.
  const Light first = full.words.front();
  if (std::all_of(full.words.begin(), full.words.end(), [&](Light w) { return w == first; })) {
    return first;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode(const LightLayer& layer) {
  std::vector<std::uint8_t> out;
  const auto* full = std::get_if<LightLayer::Full>(&layer.kind());
  const std::optional<Light> uniform =
      full == nullptr ? std::optional(std::get<LightLayer::Uniform>(layer.kind()).word)
                      : single_word(*full);
  if (uniform) {
    out.push_back(kTagUniform);
    word_runs::put_u16(out, *uniform);
    return out;
  }
  // Getting here means `uniform` is empty, which only a full layer can cause, so `full` is not
  // null below.
  out.push_back(kTagRuns);
  word_runs::append(out, full->words);
  return out;
}

[[nodiscard]] std::expected<LightLayer, LightDecodeError> decode(
    std::span<const std::uint8_t> bytes) {
  using E = LightDecodeError;
  if (bytes.empty()) return std::unexpected(E(E::Empty{}));
  const std::uint8_t tag = bytes[0];
  if (tag == kTagUniform) {
    if (bytes.size() != 3) return std::unexpected(E(E::Truncated{}));
    return LightLayer(LightLayer::Uniform{word_runs::get_u16(bytes.subspan(1))});
  }
  if (tag != kTagRuns) return std::unexpected(E(E::UnknownTag{tag}));

  // The runs fill the words directly; a layer whose runs all carry one word comes back
  // uniform, as writing them one by one into a uniform layer would leave it.
  std::vector<Light> words(kChunkBlocks);
  bool one_word = true;
  std::size_t covered = 0;
  std::size_t at = 1;
  while (at < bytes.size()) {
    // A run takes 4 bytes, so this check covers both the read at `at` and the one at `at + 2`.
    if (bytes.size() - at < 4) return std::unexpected(E(E::Truncated{}));
    const std::size_t length = word_runs::get_u16(bytes.subspan(at));
    if (length == 0) return std::unexpected(E(E::EmptyRun{}));
    // Checked before the fill, which would otherwise write past `words`: 4000 blocks covered and a
    // run of 100 reports 4100.
    if (covered + length > kChunkBlocks) {
      return std::unexpected(E(E::WrongLength{covered + length, kChunkBlocks}));
    }
    const Light word = word_runs::get_u16(bytes.subspan(at + 2));
    std::fill_n(words.begin() + static_cast<std::ptrdiff_t>(covered), length, word);
    one_word = one_word && word == words.front();
    covered += length;
    at += 4;
  }
  // A payload of the tag alone skips the loop and is refused here with 0 blocks covered.
  if (covered != kChunkBlocks) {
    return std::unexpected(E(E::WrongLength{covered, kChunkBlocks}));
  }
  if (one_word) return LightLayer(LightLayer::Uniform{words.front()});
  return LightLayer(LightLayer::Full{std::move(words)});
}

}  // namespace orrvik_core::light::codec
