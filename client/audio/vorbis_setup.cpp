#include "client/audio/vorbis_setup.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/base/error.h"

namespace client::audio::ingest::vorbis {
namespace {

// Bounds on a setup header. The Vorbis format allows 256 codebooks of up to 16,777,215
// entries and 65,535 dimensions each. The reference encoder, from 8 to 96 kHz, one to eight
// channels and at every quality, writes at most 47 codebooks of at most 6,561 entries (its
// 3^8 residue books) and 8 dimensions, and its tables come to under 1 MiB by the estimate
// below. The bounds leave several times that room while keeping what one header can make
// the decoder allocate to a few MiB: it keeps a byte per entry and a float per dimension of
// each entry, and sizes stack arrays by a codebook's entries (12 bytes each).
constexpr std::uint32_t kMaxCodebooks = 128;
constexpr std::uint32_t kMaxEntries = 16'384;
constexpr std::uint32_t kMaxDimensions = 16;
constexpr std::uint64_t kMaxTableBytes = 4 << 20;
// Floor 0 turns its line spectral pairs into a curve at a cost of its order per sample and
// channel; encoders that wrote it used orders of about 30 (the current one writes floor 1).
constexpr std::uint32_t kMaxFloor0Order = 64;
// A comment header holds the vendor and a handful of tags; the decoder allocates each.
constexpr std::uint32_t kMaxComments = 1024;

constexpr std::string_view kVorbis = "vorbis";

// The library's ilog: the number of bits needed to write `v` (0 for 0).
std::uint32_t ilog(std::uint32_t v) {
  return static_cast<std::uint32_t>(std::bit_width(v));
}

// Reads a packet as the Vorbis library does: bits low first within each byte. A read past
// the end gives 0 and sets `ended`, which every caller checks before a value steers it.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t read(std::uint32_t count) {
    if (count > left()) {
      ended_ = true;
      at_ = bytes_.size() * 8;
      return 0;
    }
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count;) {
      const std::uint64_t byte = at_ / 8;
      const std::uint32_t shift = at_ % 8;
      const std::uint32_t take = std::min<std::uint32_t>(8 - shift, count - i);
      const std::uint32_t bits = (bytes_[byte] >> shift) & ((1u << take) - 1);
      value |= bits << i;
      i += take;
      at_ += take;
    }
    return value;
  }
  // Skips `count` bits; false when they run past the end.
  bool skip(std::uint64_t count) {
    if (count > left()) {
      ended_ = true;
      return false;
    }
    at_ += count;
    return true;
  }
  std::uint64_t left() const { return bytes_.size() * 8 - at_; }
  bool ended() const { return ended_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 0;
  bool ended_ = false;
};

std::unexpected<Refusal> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// A packet's common start: its type byte and "vorbis".
bool header_of(std::span<const std::uint8_t> packet, std::uint8_t type) {
  return packet.size() >= 7 && packet[0] == type &&
         std::memcmp(packet.data() + 1, kVorbis.data(), kVorbis.size()) == 0;
}

// The greatest v with v^dimensions <= entries: the values per dimension of a lookup type 1
// codebook.
std::uint64_t lattice_values(std::uint32_t entries, std::uint32_t dimensions) {
  std::uint64_t v = 1;
  for (;;) {
    std::uint64_t power = 1;
    for (std::uint32_t d = 0; d < dimensions && power <= entries; ++d) power *= v + 1;
    if (power > entries) return v;
    ++v;
  }
}

struct Codebook {
  std::uint32_t entries = 0;
  std::uint32_t dimensions = 0;
  std::uint32_t lookup = 0;  // 0 none, 1 lattice, 2 listed
};

std::expected<Codebook, Refusal> read_codebook(Bits& bits, std::uint32_t index) {
  if (bits.read(24) != 0x564342)
    return refuse(fmt::format("codebook {} has no sync pattern", index));
  Codebook book;
  book.dimensions = bits.read(16);
  book.entries = bits.read(24);
  if (bits.ended()) return refuse(fmt::format("codebook {} is cut short", index));
  if (book.dimensions == 0 || book.entries == 0) {
    return refuse(fmt::format("codebook {} is empty", index));
  }
  if (book.entries > kMaxEntries) {
    return refuse(fmt::format("codebook {} has {} entries, over the {} this accepts", index,
                              book.entries, kMaxEntries));
  }
  if (book.dimensions > kMaxDimensions) {
    return refuse(fmt::format("codebook {} has {} dimensions, over the {} this accepts", index,
                              book.dimensions, kMaxDimensions));
  }
  // Codeword lengths, listed one an entry or as runs of entries of rising lengths.
  if (bits.read(1) == 0) {
    const bool sparse = bits.read(1) == 1;
    for (std::uint32_t e = 0; e < book.entries && !bits.ended(); ++e) {
      if (!sparse || bits.read(1) == 1) bits.read(5);
    }
  } else {
    std::uint32_t length = bits.read(5) + 1;
    for (std::uint32_t e = 0; e < book.entries && !bits.ended(); ++length) {
      const std::uint32_t run = bits.read(ilog(book.entries - e));
      // The library refuses a run past the entries, a length past 32, and more codewords of
      // one length than it has bits for.
      if (length > 32 || run > book.entries - e || (run > 0 && ((run - 1) >> (length - 1)) > 1)) {
        return refuse(fmt::format("codebook {} has impossible codeword lengths", index));
      }
      e += run;
    }
  }
  book.lookup = bits.read(4);
  if (book.lookup > 2) {
    return refuse(fmt::format("codebook {} has lookup type {}", index, book.lookup));
  }
  if (book.lookup != 0) {
    bits.read(32);  // minimum value
    bits.read(32);  // delta
    const std::uint32_t value_bits = bits.read(4) + 1;
    bits.read(1);  // whether values accumulate
    const std::uint64_t values = book.lookup == 1 ? lattice_values(book.entries, book.dimensions)
                                                  : std::uint64_t{book.entries} * book.dimensions;
    bits.skip(values * value_bits);
  }
  if (bits.ended()) return refuse(fmt::format("codebook {} is cut short", index));
  return book;
}

// What the decoder keeps for a codebook, estimated from above: a length byte and a
// quantised value per entry when reading it, then a codeword, an index, a length and two
// stack words per used entry, a float per dimension of each entry with a lookup, and a
// first-bits table.
std::uint64_t codebook_bytes(const Codebook& book) {
  const std::uint64_t values = book.lookup == 0 ? 0 : std::uint64_t{book.entries} * book.dimensions;
  return std::uint64_t{book.entries} * 25 + values * 8 + 1024;
}

std::expected<void, Refusal> read_floor(Bits& bits, std::uint32_t index,
                                        const std::vector<Codebook>& books) {
  const std::uint32_t type = bits.read(16);
  const auto bad = [&](std::string_view what) {
    return refuse(fmt::format("floor {} {}", index, what));
  };
  if (type == 0) {
    const std::uint32_t order = bits.read(8);
    const std::uint32_t rate = bits.read(16);
    const std::uint32_t bark_map = bits.read(16);
    bits.read(6);  // amplitude bits
    bits.read(8);  // amplitude offset
    const std::uint32_t count = bits.read(4) + 1;
    if (order == 0 || rate == 0 || bark_map == 0) return bad("is empty");
    if (order > kMaxFloor0Order) {
      return refuse(fmt::format("floor {} has order {}, over the {} this accepts", index, order,
                                kMaxFloor0Order));
    }
    for (std::uint32_t b = 0; b < count; ++b) {
      const std::uint32_t book = bits.read(8);
      if (book >= books.size() || books[book].lookup == 0) return bad("names an unusable codebook");
    }
  } else if (type == 1) {
    const std::uint32_t partitions = bits.read(5);
    std::array<std::uint32_t, 32> partition_class{};
    std::uint32_t classes = 0;
    for (std::uint32_t p = 0; p < partitions; ++p) {
      partition_class[p] = bits.read(4);
      classes = std::max(classes, partition_class[p] + 1);
    }
    std::array<std::uint32_t, 16> class_dimensions{};
    for (std::uint32_t c = 0; c < classes; ++c) {
      class_dimensions[c] = bits.read(3) + 1;
      const std::uint32_t subclasses = bits.read(2);
      if (subclasses != 0 && bits.read(8) >= books.size()) return bad("names no codebook");
      for (std::uint32_t s = 0; s < (1u << subclasses); ++s) {
        // Stored plus one; 0 names no codebook.
        if (bits.read(8) > books.size()) return bad("names no codebook");
      }
    }
    bits.read(2);  // multiplier
    const std::uint32_t range_bits = bits.read(4);
    // The X list: two implied ends and a value for every dimension of every partition; the
    // library holds at most 63 listed values, all distinct.
    std::vector<std::uint32_t> xs{0, 1u << range_bits};
    for (std::uint32_t p = 0; p < partitions; ++p) {
      for (std::uint32_t d = 0; d < class_dimensions[partition_class[p]]; ++d) {
        if (xs.size() >= 65) return bad("has more than 63 points");
        xs.push_back(bits.read(range_bits));
      }
    }
    std::sort(xs.begin(), xs.end());
    if (std::adjacent_find(xs.begin(), xs.end()) != xs.end()) return bad("repeats a point");
  } else {
    return refuse(fmt::format("floor {} has type {}", index, type));
  }
  if (bits.ended()) return bad("is cut short");
  return {};
}

std::expected<std::uint64_t, Refusal> read_residue(Bits& bits, std::uint32_t index,
                                                   const std::vector<Codebook>& books) {
  const auto bad = [&](std::string_view what) {
    return refuse(fmt::format("residue {} {}", index, what));
  };
  const std::uint32_t type = bits.read(16);
  if (type > 2) return refuse(fmt::format("residue {} has type {}", index, type));
  bits.read(24);  // begin
  bits.read(24);  // end
  bits.read(24);  // partition size - 1
  const std::uint32_t classifications = bits.read(6) + 1;
  const std::uint32_t class_book = bits.read(8);
  std::uint32_t stage_books = 0;
  for (std::uint32_t c = 0; c < classifications; ++c) {
    std::uint32_t cascade = bits.read(3);
    if (bits.read(1) == 1) cascade |= bits.read(5) << 3;
    stage_books += static_cast<std::uint32_t>(std::popcount(cascade));
  }
  for (std::uint32_t b = 0; b < stage_books; ++b) {
    const std::uint32_t book = bits.read(8);
    if (book >= books.size() || books[book].lookup == 0) return bad("names an unusable codebook");
  }
  if (bits.ended()) return bad("is cut short");
  if (class_book >= books.size()) return bad("names no codebook");
  // The library refuses a classification book too small for every combination of
  // classifications, then keeps a map of that many vectors.
  const Codebook& phrases = books[class_book];
  std::uint64_t combinations = 1;
  for (std::uint32_t d = 0; d < phrases.dimensions; ++d) {
    combinations *= classifications;
    if (combinations > phrases.entries) return bad("has a classification book too small");
  }
  return combinations * (std::uint64_t{phrases.dimensions} * 4 + 32);
}

std::expected<void, Refusal> read_mapping(Bits& bits, std::uint32_t index, std::uint32_t channels,
                                          std::uint32_t floors, std::uint32_t residues) {
  const auto bad = [&](std::string_view what) {
    return refuse(fmt::format("mapping {} {}", index, what));
  };
  const std::uint32_t type = bits.read(16);
  if (type != 0) return refuse(fmt::format("mapping {} has type {}", index, type));
  const std::uint32_t submaps = bits.read(1) == 1 ? bits.read(4) + 1 : 1;
  if (bits.read(1) == 1) {
    const std::uint32_t steps = bits.read(8) + 1;
    // Each step couples two channels at a cost of a block's samples; an encoder couples a
    // channel at most once.
    if (steps > channels) {
      return refuse(
          fmt::format("mapping {} has {} coupling steps for {} channels", index, steps, channels));
    }
    const std::uint32_t width = ilog(channels - 1);
    for (std::uint32_t s = 0; s < steps; ++s) {
      const std::uint32_t magnitude = bits.read(width);
      const std::uint32_t angle = bits.read(width);
      if (magnitude == angle || magnitude >= channels || angle >= channels) {
        return bad("couples a channel with itself or with none");
      }
    }
  }
  if (bits.read(2) != 0) return bad("sets reserved bits");
  if (submaps > 1) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (bits.read(4) >= submaps) return bad("maps a channel to no submap");
    }
  }
  for (std::uint32_t s = 0; s < submaps; ++s) {
    bits.read(8);  // time-domain transform, unused
    if (bits.read(8) >= floors) return bad("names no floor");
    if (bits.read(8) >= residues) return bad("names no residue");
  }
  if (bits.ended()) return bad("is cut short");
  return {};
}

}  // namespace

std::expected<Identity, Refusal> read_identity(std::span<const std::uint8_t> packet) {
  if (!header_of(packet, 1))
    return refuse("the first packet is not a Vorbis identification header");
  Bits bits(packet.subspan(7));
  if (bits.read(32) != 0) return refuse("the Vorbis version is not 0");
  Identity id;
  id.channels = bits.read(8);
  id.hertz = bits.read(32);
  bits.skip(96);  // three bitrates
  const std::uint32_t short_exponent = bits.read(4);
  const std::uint32_t long_exponent = bits.read(4);
  const bool framed = bits.read(1) == 1;
  if (bits.ended() || !framed) return refuse("the identification header is cut short");
  // Blocks of 2^6 to 2^13 samples, the short no longer than the long.
  if (short_exponent < 6 || long_exponent > 13 || short_exponent > long_exponent) {
    return refuse(fmt::format("block sizes 2^{} and 2^{} are outside 2^6..2^13", short_exponent,
                              long_exponent));
  }
  id.short_block = 1u << short_exponent;
  id.long_block = 1u << long_exponent;
  return id;
}

std::expected<void, Refusal> read_comments(std::span<const std::uint8_t> packet) {
  if (!header_of(packet, 3)) return refuse("the second packet is not a Vorbis comment header");
  if (packet.size() > kMaxCommentBytes) {
    return refuse(fmt::format("the comment header is over {} bytes", kMaxCommentBytes));
  }
  Bits bits(packet.subspan(7));
  const std::uint32_t vendor = bits.read(32);
  bits.skip(std::uint64_t{vendor} * 8);
  const std::uint32_t count = bits.read(32);
  if (count > kMaxComments) {
    return refuse(fmt::format("the comment header holds {} comments, over the {} this accepts",
                              count, kMaxComments));
  }
  for (std::uint32_t c = 0; c < count && !bits.ended(); ++c)
    bits.skip(std::uint64_t{bits.read(32)} * 8);
  if (bits.read(1) != 1 || bits.ended()) return refuse("the comment header is cut short");
  return {};
}

std::expected<Setup, Refusal> read_setup(std::span<const std::uint8_t> packet,
                                         std::uint32_t channels) {
  if (!header_of(packet, 5)) return refuse("the third packet is not a Vorbis setup header");
  if (packet.size() > kMaxSetupBytes) {
    return refuse(fmt::format("the setup header is over {} bytes", kMaxSetupBytes));
  }
  Bits bits(packet.subspan(7));
  Setup setup;
  Figures& figures = setup.figures;

  figures.codebooks = bits.read(8) + 1;
  if (figures.codebooks > kMaxCodebooks) {
    return refuse(fmt::format("the setup header declares {} codebooks, over the {} this accepts",
                              figures.codebooks, kMaxCodebooks));
  }
  std::vector<Codebook> books;
  for (std::uint32_t b = 0; b < figures.codebooks; ++b) {
    books.push_back(ORRVIK_TRY(read_codebook(bits, b)));
    figures.max_entries = std::max(figures.max_entries, books.back().entries);
    figures.max_dimensions = std::max(figures.max_dimensions, books.back().dimensions);
    figures.table_bytes += codebook_bytes(books.back());
    if (figures.table_bytes > kMaxTableBytes) {
      return refuse(fmt::format("the codebooks would take over {} bytes", kMaxTableBytes));
    }
  }

  const std::uint32_t transforms = bits.read(6) + 1;
  for (std::uint32_t t = 0; t < transforms; ++t) {
    if (bits.read(16) != 0) return refuse("a time-domain transform is not the empty one");
  }

  figures.floors = bits.read(6) + 1;
  for (std::uint32_t f = 0; f < figures.floors; ++f) ORRVIK_TRY(read_floor(bits, f, books));

  figures.residues = bits.read(6) + 1;
  for (std::uint32_t r = 0; r < figures.residues; ++r) {
    figures.table_bytes += ORRVIK_TRY(read_residue(bits, r, books));
    if (figures.table_bytes > kMaxTableBytes) {
      return refuse(fmt::format("the residues would take over {} bytes", kMaxTableBytes));
    }
  }

  figures.mappings = bits.read(6) + 1;
  for (std::uint32_t m = 0; m < figures.mappings; ++m) {
    ORRVIK_TRY(read_mapping(bits, m, channels, figures.floors, figures.residues));
  }

  figures.modes = bits.read(6) + 1;
  for (std::uint32_t m = 0; m < figures.modes; ++m) {
    setup.long_modes.push_back(bits.read(1) == 1);
    const std::uint32_t window = bits.read(16);
    const std::uint32_t transform = bits.read(16);
    if (window != 0 || transform != 0)
      return refuse(fmt::format("mode {} has an unknown window or transform", m));
    if (bits.read(8) >= figures.mappings) return refuse(fmt::format("mode {} names no mapping", m));
  }
  if (bits.read(1) != 1 || bits.ended()) return refuse("the setup header is cut short");
  return setup;
}

std::uint32_t packet_frames(std::uint8_t first, const Setup& setup, const Identity& identity) {
  if ((first & 1) != 0) return 0;  // not an audio packet
  // At most 64 modes: the mode number fits in the rest of the first byte.
  const std::uint32_t width = ilog(static_cast<std::uint32_t>(setup.long_modes.size()) - 1);
  const std::uint32_t mode = (first >> 1) & ((1u << width) - 1);
  if (mode >= setup.long_modes.size()) return 0;
  return (setup.long_modes[mode] ? identity.long_block : identity.short_block) / 2;
}

}  // namespace client::audio::ingest::vorbis
